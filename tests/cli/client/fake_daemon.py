#!/usr/bin/python3
"""A fake of the daemon's local gRPC API in python3-grpcio, for the command line's tests.

Every method is answered from a script file that the test rewrites before each case
(read anew at every call): {"/pkg.Service/Method": {"responses": [hex, ...], "code": n,
"message": text, "hold": bool, "stream": bool}}. Requests and answers travel as the
bytes of their messages, so the test decodes and encodes them with the schema; every
request is appended to the call log as one JSON line {"method", "request" (hex), "time"}.
Usage: fake_daemon.py SCRIPT LOG PORTFILE
"""

import json
import os
import signal
import sys
import threading
import time
from concurrent import futures

import grpc

SCRIPT, LOG, PORTFILE = sys.argv[1:4]
log_lock = threading.Lock()


def record(method, request):
    line = json.dumps({"method": method, "request": request.hex(), "time": time.time()})
    with log_lock, open(LOG, "a") as f:
        f.write(line + "\n")
        f.flush()


def answer_of(method):
    try:
        with open(SCRIPT) as f:
            return json.load(f).get(method)
    except (OSError, ValueError):
        return None


def finish(context, answer):
    if answer["code"] != 0:
        code = next(c for c in grpc.StatusCode if c.value[0] == answer["code"])
        context.abort(code, answer["message"])


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        answer = answer_of(method)
        streaming = bool(answer and answer.get("stream"))

        def unary(request, context):
            record(method, request)
            a = answer_of(method)
            if a is None:
                context.abort(grpc.StatusCode.UNIMPLEMENTED, "no answer scripted for " + method)
            finish(context, a)
            return bytes.fromhex(a["responses"][0]) if a["responses"] else b""

        def stream(request, context):
            record(method, request)
            a = answer_of(method)
            if a is None:
                context.abort(grpc.StatusCode.UNIMPLEMENTED, "no answer scripted for " + method)
            for r in a["responses"]:
                yield bytes.fromhex(r)
            if a.get("hold"):
                while context.is_active():
                    time.sleep(0.02)
                return
            finish(context, a)

        if streaming:
            return grpc.unary_stream_rpc_method_handler(stream)
        return grpc.unary_unary_rpc_method_handler(unary)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Handler()])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    tmp = PORTFILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, PORTFILE)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    server.stop(1).wait()


main()
