#!/usr/bin/python3
"""Clients of the daemon's device listing over plain sockets (HTTP/1.1), for the tests of
peers that go away in the middle of an answer.

  listing_client.py --base http://127.0.0.1:8080 token LOGIN PASSWORD SECRET
      registers the home (site "Home") unless it is, and prints an access token of the owner;
  listing_client.py --base URL --token T reset N
      N clients, 10 at a time, each asking for the listing with a small receive buffer,
      reading part of the body and then resetting the connection (SO_LINGER 0); then one
      whole listing; prints "reset N whole BYTES";
  listing_client.py --base URL --token T load SECONDS
      8 keep-alive clients asking for the listing for SECONDS; prints "answers N errors E".
Exit status 1 when the whole listing at the end is not a 200.
"""
import argparse
import base64
import json
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

PATH = "/api/v1/sites/1/devices"


def token(args):
    def post(path, body, headers):
        req = urllib.request.Request(args.base + path, data=body, headers=headers)
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read()

    try:
        post("/register", json.dumps({"site": "Home", "login": args.login,
                                      "password": args.password}).encode(),
             {"Content-Type": "application/json"})
    except urllib.error.HTTPError:
        pass  # registered before

    basic = base64.b64encode(f"mobile:{args.secret}".encode()).decode()
    form = urllib.parse.urlencode({"grant_type": "password", "username": args.login,
                                   "password": args.password}).encode()
    answer = post("/oauth/token", form, {"Authorization": "Basic " + basic,
                                         "Content-Type": "application/x-www-form-urlencoded"})
    print(json.loads(answer)["access_token"])
    return 0


def request(args):
    host = urllib.parse.urlsplit(args.base).netloc
    return (f"GET {PATH} HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {args.token}\r\n\r\n").encode()


def connect(args, rcvbuf=0):
    u = urllib.parse.urlsplit(args.base)
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.connect((u.hostname, u.port))
    return s


def whole(args, s):
    """One listing on the connection: its status and body length."""
    s.sendall(request(args))
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return status, len(body)


def reset_one(args):
    s = connect(args, rcvbuf=4096)
    try:
        s.sendall(request(args))
        got = 0
        while got < 16384:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += len(chunk)
    finally:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def reset(args):
    left = list(range(args.n))
    lock = threading.Lock()
    failures = []

    def worker():
        while True:
            with lock:
                if not left:
                    return
                left.pop()
            try:
                reset_one(args)
            except OSError as e:
                failures.append(str(e))

    threads = [threading.Thread(target=worker) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with connect(args) as s:
        status, n = whole(args, s)
    print(f"reset {args.n} whole {n} status {status} connect-errors {len(failures)}")
    return 0 if status == 200 else 1


def load(args):
    stop_at = time.monotonic() + args.seconds
    counts = {"answers": 0, "errors": 0}
    lock = threading.Lock()

    def worker():
        s = None
        while time.monotonic() < stop_at:
            try:
                if s is None:
                    s = connect(args)
                status, _ = whole(args, s)
                key = "answers" if status == 200 else "errors"
            except OSError:
                key = "errors"
                if s is not None:
                    s.close()
                s = None
            with lock:
                counts[key] += 1
        if s is not None:
            s.close()

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with connect(args) as s:
        status, n = whole(args, s)
    print(f"answers {counts['answers']} errors {counts['errors']} whole {n} status {status}")
    return 0 if status == 200 else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--base", required=True)
    p.add_argument("--token", default="")
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("token")
    t.add_argument("login")
    t.add_argument("password")
    t.add_argument("secret")
    r = sub.add_parser("reset")
    r.add_argument("n", type=int)
    lo = sub.add_parser("load")
    lo.add_argument("seconds", type=float)
    args = p.parse_args()
    return {"token": token, "reset": reset, "load": load}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
