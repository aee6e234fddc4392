#!/usr/bin/python3
"""A phone app's macro flow against a running server (python3-requests, python3-websockets).

macro_flow.py BASE TOKEN SITE DEVICE USER READY OUT

Opens the event websocket, creates a scene by JSON and one by form, a macro with a motion
trigger on DEVICE, an action running the JSON scene and a notification for USER, then
touches READY and waits for "motion" and "macroExecuted" on the site's channel; then reads
the macro's log. Writes {"events", "channels", "macroExecuted", "logs"} to OUT.
"""
import asyncio
import json
import sys

import requests
import websockets


def main():
    base, token, site, device, user, ready, out = sys.argv[1:8]
    auth = {"Authorization": "Bearer " + token}
    api = f"{base}/api/v1/sites/{site}"

    def check(r, status):
        if r.status_code != status:
            raise SystemExit(f"{r.request.method} {r.url}: {r.status_code} {r.text}")
        return r

    async def flow():
        ws_url = base.replace("http://", "ws://") + "/app/phone"
        async with websockets.connect(ws_url, compression=None, open_timeout=30) as ws:
            events, channels, executed = [], [], None
            first = json.loads(await asyncio.wait_for(ws.recv(), 60))
            events.append(first["event"])
            channels.append(first["channel"])
            scene = check(requests.post(f"{api}/scenes", headers=auth, timeout=60,
                                        json={"name": "Lights", "components": [{"deviceId": device, "fn": "switchOn"}]}), 201).json()
            check(requests.post(f"{api}/scenes", headers=auth, timeout=60, data={"name": "Empty"}), 201)
            macro = check(requests.post(f"{api}/macros", headers=auth, timeout=60, json={
                "name": "Motion", "active": True,
                "triggers": [{"event": "motion", "predicate": "eq", "value": "true", "deviceId": device}],
                "actions": [{"sceneId": scene["id"]}],
                "notifications": [{"userId": user, "message": "someone moved", "alert": True}],
            }), 201).json()
            listed = check(requests.get(f"{api}/scenes", headers=auth, timeout=60), 200).json()
            if [s["name"] for s in listed] != ["Lights", "Empty"]:
                raise SystemExit(f"scenes: {listed}")
            open(ready, "w").close()
            while executed is None:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 60))
                if not isinstance(msg["data"], str):
                    raise SystemExit(f"data is not a string: {msg}")
                data = json.loads(msg["data"])
                events.append(msg["event"])
                channels.append(msg["channel"])
                if msg["event"] == "macroExecuted":
                    executed = data["value"]
            logs = check(requests.get(f"{api}/macros/{macro['id']}/logs", headers=auth, timeout=60), 200).json()
            return {"events": events, "channels": channels, "macroExecuted": executed,
                    "logs": [e["msg"] for e in logs]}

    result = asyncio.run(flow())
    with open(out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
