#!/usr/bin/python3
"""A client that is not ours (python3-grpcio, stubs from grpc_python_plugin) against the
local API. Each check exits 0 when it holds and prints what differs otherwise.

  table:     the unary methods of one table, request -> response fields or status code
  reflect:   the served services, exactly
  users:     serverpb.UserService/List and SetPassword (expects --code for every call)
  unary:     one call, --service --method --request (text format) --code
  streams:   holds a report subscription and a followed log open until the server ends
             them; prints "open" once both are open"""
import argparse
import importlib
import sys
import threading

import grpc
from google.protobuf import symbol_database, text_format

from hwtest import reflection_pb2, reflection_pb2_grpc
from agentpb import user_pb2, user_pb2_grpc

TIMEOUT = 60
failures = []

# (service module, service, method, request in text format, code, response text or
# message prefix). The server's fake backend is set up by the C++ test to match.
TABLE = [
    ("switch", "Switch", "SwitchOn", "metadata { zwave { node_id: 5 endpoint_id: 1 } }", 0, ""),
    ("switch", "Switch", "SwitchOff", "metadata { zigbee { } }", 2, "unsupported device metadata"),
    ("level", "Level", "LevelGet", "metadata { zwave { node_id: 5 } }", 0, "value: 42"),
    ("level", "Level", "LevelSet", "metadata { zwave { node_id: 5 } } value: 300", 3,
     "invalid level 300"),
    ("level", "Level", "LevelSet", "metadata { zwave { node_id: 5 } } value: 200", 0, ""),
    ("roller_shutter", "RollerShutter", "RollerShutterSet",
     "metadata { zwave { node_id: 5 } } level: 101", 3, "level 101 out of range"),
    ("remote", "RemoteService", "KeyUp", "metadata { zwave { node_id: 5 } } key: 70000", 3,
     "key 70000 out of range"),
    ("configuration", "Configuration", "ConfigurationGet",
     "metadata { zwave { node_id: 5 } } index: 300", 3, "index 300 out of range"),
    ("thermostat", "Thermostat", "ThermostatSetpointSet", "metadata { zwave { node_id: 5 } }", 3,
     "setpoint required"),
    ("color", "Color", "ColorSet",
     "metadata { zwave { node_id: 5 } } values { component: COLOR_RED value: 256 }", 3,
     "invalid color value 256"),
    ("meter", "Meter", "MeterGet", "metadata { zwave { node_id: 5 } } unit: KWH", 0,
     "unit: WATT value: 3.5"),
    ("temperature", "Temperature", "TemperatureGet", "metadata { zwave { node_id: 5 } }", 0,
     "unit: CELSIUS value: 21.5"),
    ("battery", "Battery", "BatteryGet", "metadata { zwave { node_id: 5 } }", 0, "level: 100"),
    ("zwave", "ZWave", "ZWaveHeal", "node_id { value: 3 }", 2, "deprecated"),
    ("zwave", "ZWave", "ZWaveTest", "", 2, "deprecated"),
    ("zwave", "ZWave", "ZWaveReplaceFailed", "node_id: 3", 2, "deprecated"),
    ("zwave", "ZWave", "ZWaveRemoveFailed", "node_id: 70000", 3, "node_id 70000 out of range"),
    ("zwave", "ZWave", "ZWaveAddEntry", "dsk: \"1\" info { granted_keys: 391 }", 3,
     "granted_keys 391 out of range"),
    ("info", "Info", "Info", "", 0,
     "common_name: \"AA:BB:CC:DD:EE:FF\" version: \"1.2.3\" git_commit: \"abc1234\" "
     "build_time: \"2026-12-01T10:00:00Z\" firmware_version: \"10.3.2\""),
    ("addon", "Addon", "AddonList", "", 2, "driver not found"),
    ("zigbee", "Zigbee", "ZigbeeGetNodes", "", 2, "driver not found"),
    ("firmware", "FirmwareService", "FirmwareLatestVersion", "", 0, "version: \"10.3.3\""),
    ("wifi", "WiFi", "WiFiConnect", "ssid: \"home\" psk: \"secret\"", 0, ""),
    ("ble", "BLEService", "EnableAdvertising", "", 0, ""),
    ("gateway", "Gateway", "Restart", "name: \"sshd\"", 0, ""),
    ("status", "StatusService", "StatusCheck", "", 12, ""),
    ("gate", "GateService", "GateOpen", "", 12, ""),
]


def module(name):
    return (importlib.import_module("ostrelpb.%s_pb2" % name),
            importlib.import_module("ostrelpb.%s_pb2_grpc" % name))


def call(channel, mod, service, method, request_text):
    pb2, pb2_grpc = module(mod)
    stub = getattr(pb2_grpc, service + "Stub")(channel)
    rpc = getattr(stub, method)
    # The request type from the service descriptor.
    desc = pb2.DESCRIPTOR.services_by_name[service].methods_by_name[method]
    req_cls = symbol_database.Default().GetSymbol(desc.input_type.full_name)
    req = text_format.Parse(request_text, req_cls())
    return rpc(req, timeout=TIMEOUT)


def code_of(err):
    c = err.code()
    return c.value[0] if c is not None else -1


def check_table(channel, args):
    for mod, service, method, req, code, want in TABLE:
        what = "%s/%s(%s)" % (service, method, req)
        try:
            resp = call(channel, mod, service, method, req)
            if code != 0:
                failures.append("%s: succeeded with %s, wanted %d" % (what, resp, code))
                continue
            got = text_format.MessageToString(resp, as_one_line=True).strip()
            if got != want:
                failures.append("%s: %r, wanted %r" % (what, got, want))
        except grpc.RpcError as e:
            if code_of(e) != code or not (e.details() or "").startswith(want):
                failures.append("%s: %s %r, wanted %d %r" % (what, e.code(), e.details(), code, want))


def check_reflect(channel, args):
    stub = reflection_pb2_grpc.ServerReflectionStub(channel)
    [resp] = list(stub.ServerReflectionInfo(
        iter([reflection_pb2.ServerReflectionRequest(list_services="")]), timeout=TIMEOUT))
    got = sorted(s.name for s in resp.list_services_response.service)
    api = [s for s in got if s.startswith("ostrelpb.")]
    if len(api) != 27:
        failures.append("%d ostrelpb services: %s" % (len(api), api))
    rest = sorted(set(got) - set(api))
    want = ["grpc.reflection.v1alpha.ServerReflection", "serverpb.UserService",
            "serverpb.ZWaveService"]
    if rest != want:
        failures.append("other services: %s, wanted %s" % (rest, want))
    for absent in ("ostrelpb.StatusService", "ostrelpb.GateService"):
        if absent in got:
            failures.append(absent + " is served")


def check_unary(channel, args):
    try:
        resp = call(channel, args.module, args.service, args.method, args.request)
        if args.code != 0:
            failures.append("succeeded: %s" % resp)
    except grpc.RpcError as e:
        if code_of(e) != args.code or not (e.details() or "").startswith(args.message):
            failures.append("%s %r, wanted %d %r" % (e.code(), e.details(), args.code, args.message))


def check_users(channel, args):
    users = user_pb2_grpc.UserServiceStub(channel)
    calls = [
        lambda: users.List(user_pb2.UserListRequest(), timeout=TIMEOUT),
        lambda: users.SetPassword(user_pb2.UserSetPasswordRequest(login=args.login,
                                                                  password="n3w-secret"),
                                  timeout=TIMEOUT),
        lambda: users.SetLogin(user_pb2.UserSetLoginRequest(login="nobody", new_login="x"),
                               timeout=TIMEOUT),
    ]
    want = [args.code, args.code, args.code if args.code else 2]
    for i, (fn, code) in enumerate(zip(calls, want)):
        try:
            fn()
            if code != 0:
                failures.append("call %d succeeded, wanted %d" % (i, code))
        except grpc.RpcError as e:
            if code_of(e) != code:
                failures.append("call %d: %s, wanted %d" % (i, e.code(), code))


def check_streams(channel, args):
    from ostrelpb import reports_pb2, reports_pb2_grpc, admin_pb2, admin_pb2_grpc
    sub = reports_pb2_grpc.ReportsStub(channel).Subscribe(reports_pb2.ReportRequest())
    logs = admin_pb2_grpc.AdminStub(channel).FollowLogs(admin_pb2.LogsRequest(filter="", count=5))
    ended = {}

    def drain(name, it):
        try:
            for _ in it:
                if name == "logs" and "first" not in ended:
                    ended["first"] = True
                    print("open", flush=True)
            ended[name] = "OK"
        except grpc.RpcError as e:
            ended[name] = str(e.code())
    threads = [threading.Thread(target=drain, args=(n, it)) for n, it in (("sub", sub), ("logs", logs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    if any(t.is_alive() for t in threads):
        failures.append("a call did not end: %s" % ended)
    print("ended %s" % sorted((k, v) for k, v in ended.items() if k != "first"), flush=True)


CHECKS = {"table": check_table, "reflect": check_reflect, "unary": check_unary,
          "users": check_users, "streams": check_streams}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--module", default="")
    ap.add_argument("--service", default="")
    ap.add_argument("--method", default="")
    ap.add_argument("--request", default="")
    ap.add_argument("--code", type=int, default=0)
    ap.add_argument("--message", default="")
    ap.add_argument("--login", default="admin")
    ap.add_argument("check", choices=sorted(CHECKS))
    args = ap.parse_args()
    with grpc.insecure_channel(args.target) as channel:
        CHECKS[args.check](channel, args)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
