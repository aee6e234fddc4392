#!/usr/bin/python3
"""Stand-ins for the local HTTP server behind the tunnels.

  local_server.py http PORTFILE RECORDFILE
      a raw HTTP/1.1 server: every request's bytes are appended to RECORDFILE (each
      preceded by a line "=== <length>"); the answer depends on the path: /secret 401,
      /boom 500, /redir 302 to /devices, /chunked a chunked 200, else 200 with a JSON body.
  local_server.py ws PORTFILE RECORDFILE
      a websocket server (python3-websockets): each connection's path is recorded; it sends
      "hello" (text) and b"\\x00\\x01" (binary), then waits for the client to go.
"""
import socket
import sys
import threading


def http_main(portfile, record):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    open(portfile, "w").write(str(s.getsockname()[1]))
    lock = threading.Lock()

    def serve(c):
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(65536)
            if not d:
                return
            buf += d
        head, rest = buf.split(b"\r\n\r\n", 1)
        n = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                n = int(v.strip())
        while len(rest) < n:
            rest += c.recv(65536)
        raw = head + b"\r\n\r\n" + rest[:n]
        with lock:
            with open(record, "ab") as f:
                f.write(b"=== %d\n" % len(raw) + raw + b"\n")
        path = head.split(b" ")[1]
        if path.startswith(b"/secret"):
            resp = b"HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Bearer\r\nContent-Length: 12\r\n\r\nunauthorized"
        elif path.startswith(b"/boom"):
            resp = b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nboom"
        elif path.startswith(b"/redir"):
            resp = b"HTTP/1.1 302 Found\r\nLocation: /devices?from=redir\r\nContent-Length: 0\r\n\r\n"
        elif path.startswith(b"/loop"):
            resp = b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"
        elif path.startswith(b"/chunked"):
            resp = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        else:
            body = b'{"devices":[]}'
            resp = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Order: a\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        c.sendall(resp)
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def ws_main(portfile, record):
    import asyncio
    import websockets

    async def handler(ws, path=None):
        p = path if path is not None else ws.path
        with open(record, "a") as f:
            f.write(p + "\n")
        await ws.send("hello")
        await ws.send(b"\x00\x01")
        try:
            await ws.wait_closed()
        except Exception:
            pass

    async def main():
        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            open(portfile, "w").write(str(port))
            await asyncio.Future()

    asyncio.run(main())


if __name__ == "__main__":
    (http_main if sys.argv[1] == "http" else ws_main)(sys.argv[2], sys.argv[3])
