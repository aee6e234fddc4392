#!/usr/bin/python3
"""Event websocket client for the tests (python3-websockets).

ws_client.py URL OUT [--origin O] [--count N] [--stall SECONDS] [--stall-until PATH] [--cafile CA]

Connects to URL and writes to OUT a JSON object:
  {"status": <HTTP status of a refused upgrade>}                     when refused
  {"frames": [<raw text of each message>...], "binary": <count>}     otherwise
With --count it reads that many messages, then closes normally (a close frame).
With --stall it reads nothing at all for that long (a tiny receive buffer and a queue of
one message), then writes {"closed": <whether the server had closed the socket>}.
With --stall-until it stalls the same way until PATH exists (at most 300 s).
"""
import argparse
import asyncio
import json
import os
import socket
import sys
from urllib.parse import urlparse

import websockets


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("out")
    ap.add_argument("--origin")
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--stall", type=float, default=0)
    ap.add_argument("--stall-until")
    ap.add_argument("--cafile")
    args = ap.parse_args()
    u = urlparse(args.url)
    out = {}
    kw = {"compression": None, "open_timeout": 30, "close_timeout": 10, "max_size": None}
    if args.origin:
        kw["origin"] = args.origin
    if args.cafile:
        import ssl
        kw["ssl"] = ssl.create_default_context(cafile=args.cafile)
    stalling = args.stall or args.stall_until
    if stalling:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((u.hostname, u.port))
        kw.update(sock=s, max_queue=1, read_limit=1024, ping_interval=None)
    try:
        async with websockets.connect(args.url, **kw) as ws:
            if stalling:
                # Not a single read: the library stops reading once its queue of one is full.
                await asyncio.sleep(args.stall)
                if args.stall_until:
                    for _ in range(6000):
                        if os.path.exists(args.stall_until):
                            break
                        await asyncio.sleep(0.05)
                out["closed"] = ws.closed or ws.transport.is_closing()
                if not out["closed"]:
                    try:
                        while True:
                            await asyncio.wait_for(ws.recv(), 10)
                    except websockets.exceptions.ConnectionClosed:
                        out["closed"] = True
                    except asyncio.TimeoutError:
                        out["closed"] = False
            else:
                frames, binary = [], 0
                for _ in range(args.count):
                    msg = await asyncio.wait_for(ws.recv(), 60)
                    if isinstance(msg, bytes):
                        binary += 1
                        msg = msg.decode("utf-8", "replace")
                    frames.append(msg)
                out["frames"] = frames
                out["binary"] = binary
    except websockets.exceptions.InvalidStatusCode as e:
        out["status"] = e.status_code
    with open(args.out, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
