#!/usr/bin/python3
"""A client that is not ours (python3-grpcio, stubs from grpc_python_plugin) driving the
daemon's local API in the end-to-end test of the Z-Wave driver.

  switch:  subscribes to the reports, switches --node on, and prints every report of that
           node until a switch and a level report came (the switch-on is repeated every
           5 s until then, since the subscription may not be registered when the first
           report is built); exits 0 then, 1 after 60 s
  lock:    the same with a lock set to secured, until a lock report came
  keys:    KeyDown of --key on --node, KeyUp one second later
  toggle:  --count switch commands on --node, off and on in turn, each at least 1.2 s after
           the last answer, each with a 20 s deadline; prints each one's answer time;
           exits 0 when every one was answered
  include: a classic inclusion through the ZWaveInclude stream; prints every status and
           exits 0 when the stream ended after an added status, 1 otherwise
  health:  the network health check through the ZWaveHealthCheck stream (started again
           while the library answers ErrorCodeLastOpNotDone before any status, for up to
           60 s); prints every status, then "end" when the stream ended; exits 0 when it
           ended after a completed status, 1 otherwise"""
import argparse
import queue
import sys
import threading
import time

import grpc
from google.protobuf import text_format

from ostrelpb import lock_pb2, lock_pb2_grpc, metadata_pb2, remote_pb2, remote_pb2_grpc
from ostrelpb import reports_pb2, reports_pb2_grpc, switch_pb2, switch_pb2_grpc
from ostrelpb import zwave_pb2, zwave_pb2_grpc


def address(node):
    m = metadata_pb2.DeviceMetadata()
    m.zwave.node_id = node
    return m


def check_switch(channel, args):
    stub = switch_pb2_grpc.SwitchStub(channel)
    return set_and_watch(channel, args, {"switch", "level"},
                         lambda: stub.SwitchOn(switch_pb2.SwitchRequest(metadata=address(args.node)),
                                               timeout=30))


def check_lock(channel, args):
    stub = lock_pb2_grpc.LockStub(channel)
    return set_and_watch(channel, args, {"lock"},
                         lambda: stub.LockSet(lock_pb2.LockSetRequest(metadata=address(args.node),
                                                                      mode=lock_pb2.LOCK_SEC),
                                              timeout=30))


def set_and_watch(channel, args, want, command):
    got = queue.Queue()
    sub = reports_pb2_grpc.ReportsStub(channel).Subscribe(reports_pb2.ReportRequest())

    def drain():
        try:
            for r in sub:
                got.put(r)
        except grpc.RpcError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    cases = set()
    deadline = time.monotonic() + 60
    next_on = 0.0
    while time.monotonic() < deadline and not want <= cases:
        if time.monotonic() >= next_on:
            command()
            print("sent", flush=True)
            next_on = time.monotonic() + 5
        try:
            r = got.get(timeout=0.5)
        except queue.Empty:
            continue
        if r.metadata.zwave.node_id != args.node:
            continue
        case = r.WhichOneof("report")
        cases.add(case)
        print("report " + text_format.MessageToString(r, as_one_line=True), flush=True)
    sub.cancel()
    return 0 if want <= cases else 1


def check_keys(channel, args):
    stub = remote_pb2_grpc.RemoteServiceStub(channel)
    req = remote_pb2.RemoteRequest(metadata=address(args.node), key=args.key)
    stub.KeyDown(req, timeout=30)
    time.sleep(1)
    stub.KeyUp(req, timeout=30)
    print("keys sent", flush=True)
    return 0


def check_toggle(channel, args):
    stub = switch_pb2_grpc.SwitchStub(channel)
    failed = 0
    for i in range(args.count):
        call = stub.SwitchOff if i % 2 == 0 else stub.SwitchOn
        started = time.monotonic()
        try:
            call(switch_pb2.SwitchRequest(metadata=address(args.node)), timeout=20)
            print("answered %d in %.3f s" % (i, time.monotonic() - started), flush=True)
        except grpc.RpcError as e:
            failed += 1
            print("failed %d after %.3f s: %s" % (i, time.monotonic() - started, e.code()), flush=True)
        time.sleep(1.2)
    return 0 if failed == 0 else 1


def check_include(channel, args):
    stub = zwave_pb2_grpc.ZWaveStub(channel)
    added = False
    for s in stub.ZWaveInclude(zwave_pb2.ZWaveIncludeRequest(secure=False), timeout=120):
        print("status " + text_format.MessageToString(s, as_one_line=True), flush=True)
        added = added or s.HasField("added")
    return 0 if added else 1


def check_health(channel, args):
    stub = zwave_pb2_grpc.ZWaveStub(channel)
    deadline = time.monotonic() + 60
    while True:
        got = 0
        completed = False
        try:
            for s in stub.ZWaveHealthCheck(zwave_pb2.ZWaveHealthCheckRequest(), timeout=600):
                got += 1
                print("status " + text_format.MessageToString(s, as_one_line=True), flush=True)
                completed = completed or s.HasField("completed")
        except grpc.RpcError as e:
            # The library may still be busy with the start-up's own work: start again.
            if got == 0 and "LastOpNotDone" in (e.details() or "") and time.monotonic() < deadline:
                time.sleep(0.5)
                continue
            print("error " + (e.details() or ""), flush=True)
            return 1
        print("end", flush=True)
        return 0 if completed else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("check", choices=["switch", "lock", "keys", "toggle", "include", "health"])
    p.add_argument("--target", required=True)
    p.add_argument("--node", type=int, default=0)
    p.add_argument("--key", type=int, default=0)
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    with grpc.insecure_channel(args.target) as channel:
        grpc.channel_ready_future(channel).result(timeout=60)
        return {"switch": check_switch, "lock": check_lock, "keys": check_keys, "toggle": check_toggle,
                "include": check_include, "health": check_health}[args.check](channel, args)


if __name__ == "__main__":
    sys.exit(main())
