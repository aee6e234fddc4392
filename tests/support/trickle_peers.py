#!/usr/bin/python3
"""Clients that hold a server's slots with request heads that trickle in, and a local client
that asks meanwhile (python sockets and http.client).

trickle_peers.py PORT PATH [--addresses 8] [--per 8] [--asks 10] [--timeout 10]

From each of ADDRESSES addresses (127.0.0.20, 127.0.0.21, ...) PER connections send a
request head for PATH a byte a second, never its end; one the server closes is dialled
again at once. Two seconds after they started, a client from 127.0.0.1 asks GET PATH ASKS
times, one after the other, each with TIMEOUT seconds for the whole answer. Prints
"answered N of ASKS [first errors] reconnects R" (N: answers below 500).
"""
import argparse
import http.client
import socket
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--addresses", type=int, default=8)
    ap.add_argument("--per", type=int, default=8)
    ap.add_argument("--asks", type=int, default=10)
    ap.add_argument("--timeout", type=float, default=10)
    a = ap.parse_args()
    head = f"GET {a.path} HTTP/1.1\r\nHost: localhost\r\nX-Slow: ".encode() + b"a" * 4096
    socks, stop, dialled = {}, [False], [0]

    def dial(addr):
        s = socket.socket()
        s.bind((addr, 0))
        try:
            s.connect(("127.0.0.1", a.port))
        except OSError:
            s.close()
            return
        s.setblocking(False)
        socks[s] = [addr, 0]

    for i in range(a.addresses):
        for _ in range(a.per):
            dial(f"127.0.0.{20 + i}")

    def trickle():
        while not stop[0]:
            for s, st in list(socks.items()):
                try:
                    s.send(head[st[1] : st[1] + 1])
                    st[1] += 1
                    if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    del socks[s]
                    s.close()
                    dial(st[0])
                    dialled[0] += 1
            time.sleep(1)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(2)
    ok, bad = 0, []
    for _ in range(a.asks):
        try:
            c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=a.timeout)
            c.request("GET", a.path)
            got = c.getresponse()
            got.read()
            c.close()
            ok += got.status < 500
            if got.status >= 500:
                bad.append(got.status)
        except Exception as e:  # noqa: BLE001 - the kind of failure is the answer
            bad.append(repr(e))
    stop[0] = True
    t.join()
    for s in socks:
        s.close()
    print("answered", ok, "of", a.asks, bad[:3], "reconnects", dialled[0], flush=True)


if __name__ == "__main__":
    main()
