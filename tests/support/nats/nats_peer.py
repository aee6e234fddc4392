#!/usr/bin/python3
"""The cloud's side of the NATS link for tests: the NATS text protocol over a plain socket.

  nats_peer.py request URL SUBJECT HEX COUNT TIMEOUT
      publishes the bytes with a reply inbox and prints each of the first COUNT replies as
      one hexadecimal line (fewer when TIMEOUT seconds pass first).
  nats_peer.py requests URL SUBJECT HEX N TIMEOUT
      publishes the bytes N times at once, each with a reply inbox of its own, and prints
      each reply (the first of each inbox) as one hexadecimal line, as they come (fewer
      when TIMEOUT seconds pass first).
  nats_peer.py sub URL SUBJECT COUNT TIMEOUT READYFILE
      subscribes (the subject may hold wildcards), creates READYFILE once the server has
      the subscription, and prints "<subject> <hex>" for each of the first COUNT messages.
  nats_peer.py pub URL SUBJECT HEX [N]
      publishes N times (once by default), each with a reply inbox nobody reads, and waits
      for the server's answer to a PING.
URL is host:port. A server that asks for TLS gets it, with the client certificate, key and
CA file named by HW_NATS_TLS_CERT, HW_NATS_TLS_KEY and HW_NATS_TLS_CA.
"""
import json
import os
import ssl
import socket
import sys
import time


class Conn:
    def __init__(self, url):
        host, port = url.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=30)
        self.buf = b""
        line = self.line()
        if not line.startswith(b"INFO"):
            raise SystemExit("no INFO: %r" % line)
        info = json.loads(line[5:])
        if info.get("tls_required"):
            ctx = ssl.create_default_context(cafile=os.environ["HW_NATS_TLS_CA"])
            ctx.load_cert_chain(os.environ["HW_NATS_TLS_CERT"], os.environ["HW_NATS_TLS_KEY"])
            self.s = ctx.wrap_socket(self.s, server_hostname=host)
        self.send(b'CONNECT {"verbose":false,"pedantic":false,"lang":"python3","version":"0","protocol":1}\r\n')
        self.ping()

    def send(self, b):
        self.s.sendall(b)

    def fill(self):
        chunk = self.s.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n + 2:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def ping(self):
        self.send(b"PING\r\n")
        while True:
            line = self.line()
            if line == b"PONG":
                return
            if line.startswith(b"-ERR"):
                raise SystemExit(line.decode())

    def next_msg(self, deadline):
        while True:
            self.s.settimeout(max(0.01, deadline - time.time()))
            line = self.line()
            if line == b"PING":
                self.send(b"PONG\r\n")
                continue
            if line.startswith(b"MSG "):
                parts = line.split()
                data = self.exact(int(parts[-1]))
                return parts[1].decode(), data
            if line.startswith(b"-ERR"):
                raise SystemExit(line.decode())


def collect(c, count, timeout, show_subject):
    deadline = time.time() + timeout
    got = 0
    while got < count:
        try:
            subj, data = c.next_msg(deadline)
        except (socket.timeout, TimeoutError):
            break
        print(("%s %s" % (subj, data.hex())) if show_subject else data.hex(), flush=True)
        got += 1


def main():
    mode, url = sys.argv[1], sys.argv[2]
    c = Conn(url)
    if mode == "request":
        subject, data, count, timeout = sys.argv[3], bytes.fromhex(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
        inbox = "_INBOX.peer%d" % int(time.time() * 1e6)
        c.send(b"SUB %s 1\r\n" % inbox.encode())
        c.send(b"PUB %s %s %d\r\n" % (subject.encode(), inbox.encode(), len(data)) + data + b"\r\n")
        c.ping()
        collect(c, count, timeout, False)
    elif mode == "requests":
        subject, data, n, timeout = sys.argv[3], bytes.fromhex(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
        inbox = "_INBOX.peer%d" % int(time.time() * 1e6)
        c.send(b"SUB %s.* 1\r\n" % inbox.encode())
        c.send(b"".join(b"PUB %s %s.%d %d\r\n" % (subject.encode(), inbox.encode(), i, len(data)) + data + b"\r\n"
                        for i in range(n)))
        c.ping()
        collect(c, n, timeout, False)
    elif mode == "sub":
        subject, count, timeout, ready = sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
        c.send(b"SUB %s 1\r\n" % subject.encode())
        c.ping()
        open(ready, "w").close()
        collect(c, count, timeout, True)
    elif mode == "pub":
        subject, data = sys.argv[3], bytes.fromhex(sys.argv[4])
        n = int(sys.argv[5]) if len(sys.argv) > 5 else 1
        one = b"PUB %s _INBOX.unread %d\r\n" % (subject.encode(), len(data)) + data + b"\r\n"
        c.send(one * n)
        c.ping()
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
