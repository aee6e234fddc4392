# A stand-in of the gist API on 127.0.0.1: records each request (method, path, headers,
# body) as one JSON line and answers with the status given on the command line (555: with
# a body nested 100000 levels deep).
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

record, status, port_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    def do_PATCH(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with open(record, "a") as f:
            f.write(json.dumps({"method": "PATCH", "path": self.path,
                                "auth": self.headers.get("Authorization"),
                                "agent": self.headers.get("User-Agent"),
                                "body": body.decode("utf-8", "strict"),
                                "length": n}) + "\n")
        answer = b'{"id":"x"}' if status < 300 else b'{"message":"Bad credentials"}'
        if status == 555:  # an answer nested far too deeply
            answer = b'{"message":' + b"[" * 100000 + b"]" * 100000 + b"}"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
