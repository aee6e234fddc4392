#!/usr/bin/python3
"""A table of a client's mistakes over every route of the API, from outside.

    bad_inputs.py BASE TOKEN ROUTES OUT

ROUTES is a JSON file: {"routes": [[method, path], ...], "ids": {param: hex id}} where ids
names a record of the caller's home for a path parameter (siteId, deviceId, ...). Each
route is called with the owner's token under every case below: path parameters that do not
parse, that name nothing, and the home's own records with bodies and queries that are wrong
(malformed JSON, JSON of the wrong shape or types, form values that do not parse, a body of
another content type). OUT receives one JSON line per answer of 500 or above, or of any
status with the database's own text:
{"method", "route", "case", "status", "body"}.
"""
import json
import sys

import requests

BAD_FORM = {
    k: "zz"
    for k in (
        "id", "name", "login", "role", "userId", "siteId", "deviceId", "locationId", "sceneId",
        "placeId", "macroId", "level", "value", "r", "g", "b", "lat", "lon", "radius",
        "sequence", "duration", "type", "days", "startHour", "startMinute", "endHour",
        "endMinute", "start", "end", "offset", "tracking", "notifications", "setpoint",
        "mode", "fanMode", "unit", "sensitivity", "capability", "version", "uid", "event",
        "predicate", "channels", "assistantId", "message", "price", "currency", "from", "to",
        "range", "interval", "page", "size", "embed", "lang", "tag", "color", "fn",
        "password", "newPassword", "oldPassword", "repeatPassword", "token", "uuid", "os",
        "address", "icon", "intensity", "time", "date", "minor", "major",
    )
}
BAD_JSON = {
    "id": "zz", "name": 5, "siteId": "zz", "site": {"id": "zz"}, "location": {"id": "zz"},
    "device": {"id": "zz"}, "triggers": [{"id": "zz", "type": 7}], "actions": "x",
    "components": [{"device": {"id": "zz"}, "value": "zz"}], "schedule": {"days": "x"},
    "latitude": "zz", "longitude": {}, "radius": "zz", "start": "zz", "end": [],
    "value": {"x": 1}, "tracking": "zz", "notifications": 3,
}
QUERY = {"range": "zz", "page": "-1", "size": "zz", "siteId": "zz", "interval": "zz",
         "from": "zz", "to": "zz", "embed": "devices", "lang": "zz", "unit": "zz"}


def fill(path, ids, value):
    out = []
    for seg in path.split("/"):
        if seg.startswith(":"):
            name = seg[1:]
            v = value(name)
            out.append(v if v is not None else ids.get(name, "1"))
        elif seg == "*":
            out.append("x")
        else:
            out.append(seg)
    return "/".join(out)


def cases(path, ids):
    """(case name, path, keyword arguments of requests) for one route."""
    own = lambda name: ids.get(name, "1")
    yield "no body", fill(path, ids, own), {}
    yield "path not hex", fill(path, ids, lambda n: "zz"), {}
    yield "path overflows", fill(path, ids, lambda n: "fffffffffffffffffff"), {}
    yield "path names nothing", fill(path, ids, lambda n: None if n == "siteId" else "7fffff"), {}
    yield "other ids not hex", fill(path, ids, lambda n: None if n in ("siteId", "id") else "zz"), {}
    p = fill(path, ids, own)
    yield "bad query", p, {"params": QUERY}
    yield "bad form", p, {"data": BAD_FORM}
    yield "bad multipart", p, {"files": {"file": ("a.bin", b"\0\1")}, "data": BAD_FORM}
    yield "malformed json", p, {"data": b"{\"a\":", "headers": {"Content-Type": "application/json"}}
    yield "json of wrong types", p, {"json": BAD_JSON}
    yield "json list", p, {"json": [1, "x", None]}
    yield "json text", p, {"json": "x"}
    yield "plain text", p, {"data": b"name=x", "headers": {"Content-Type": "text/plain"}}
    yield "empty login", p, {"data": {"login": "", "name": "", "password": ""}}
    for key, bad in (("range", "fortnight"), ("unit", "kelvin"), ("interval", "-5"),
                     ("lang", "xx-"), ("level", "3.5"), ("color", "1,2"), ("value", "x")):
        good = {"capability": "temperature", "c": "temperature", "range": "day"}
        yield "bad " + key, p, {"params": {**good, key: bad}, "data": {key: bad}}


def main():
    base, token, routes_file, out_file = sys.argv[1:5]
    with open(routes_file) as f:
        spec = json.load(f)
    ids = spec["ids"]
    s = requests.Session()
    s.headers["Authorization"] = "Bearer " + token
    found = []
    for method, path in spec["routes"]:
        if path.startswith("/app/"):
            continue  # the event websocket
        for name, p, kw in cases(path, ids):
            r = s.request(method or "POST", base + p, timeout=60, allow_redirects=False, **kw)
            text = r.text.lower()
            if r.status_code >= 500 or "constraint failed" in text or "sqlite" in text:
                found.append({"method": method or "any", "route": path, "case": name,
                              "status": r.status_code, "body": r.text[:200]})
    with open(out_file, "w") as f:
        for x in found:
            f.write(json.dumps(x) + "\n")


if __name__ == "__main__":
    main()
