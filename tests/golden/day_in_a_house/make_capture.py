#!/usr/bin/env python3
"""Writes capture.txt: one day of a house's bus traffic, as mosquitto_sub -v -F '%U %t %p'
records it, with the hub core frames of two house mode switches. Rerun after changing the day;
then regenerate expected.jsonl with amber-kite-replay --stable and read the difference."""

import json
import random
from datetime import datetime, timezone

START = datetime(2026, 12, 14, 6, 0, tzinfo=timezone.utc).timestamp()
rng = random.Random(7)
lines = []
uid = 0


def at(hh, mm=0, ss=0.0):
    return (hh - 6) * 3600 + mm * 60 + ss if hh >= 6 else (hh + 18) * 3600 + mm * 60 + ss


def kora(serv, typ, val_t, val, props=None):
    global uid
    uid += 1
    return json.dumps({"serv": serv, "type": typ, "val_t": val_t, "val": val,
                       "props": props or {}, "tags": [], "src": "zwave-ad",
                       "ctime": "2026-12-14T06:00:00Z", "uid": "day-%04d" % uid},
                      separators=(",", ":"))


def bus(t, topic, payload):
    lines.append((t, topic, payload))


def dev(adapter, serv, addr):
    return "pt:j1/mt:evt/rt:dev/rn:%s/ad:1/sv:%s/ad:%s" % (adapter, serv, addr)


def alarm(t, serv, addr, event, status):
    bus(t, dev("zwave", serv, addr),
        kora(serv, "evt.alarm.report", "str_map", {"event": event, "status": status}))


CLOUD = "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1"


def cloud(t, state):
    bus(t, CLOUD, kora("clbridge", "evt.state.report", "string", state))


def mode(t, m):
    lines.append((t, "hubcore", '!patch {"house":{"mode":"%s"}}' % m))
    lines.append((t + 0.5, "hubcore", json.dumps(
        {"ver": "quillMarten", "msg": {"type": "notify", "src": "tessel", "dst": "app", "data": {
            "cmd": "set", "component": "house", "param": {"house": {"mode": m}}}}},
        separators=(",", ":"))))


# Temperatures all day: the living room every 10 minutes along a curve that is warm in the
# afternoon (above High and briefly CriticalHigh), the garden every 15 minutes (outdoor).
for i in range(24 * 6):
    t = i * 600 + 17.0
    hour = 6 + i / 6
    base = 20.5 + (9.5 if 14.5 <= hour < 15.5 else 7.0 if 13.5 <= hour < 17 else 0.0)
    bus(t, dev("zigbee", "sensor_temp", "15_1"),
        kora("sensor_temp", "evt.sensor.report", "float", round(base + rng.uniform(-0.3, 0.3), 1),
             {"unit": "C"}))
for i in range(24 * 4):
    bus(i * 900 + 40.0, dev("zigbee", "sensor_temp", "16_1"),
        kora("sensor_temp", "evt.sensor.report", "float", round(2 + 4 * rng.random(), 1),
             {"unit": "C"}))
# Battery levels twice a day (reported by the rules only when low).
for h in (7, 19):
    for addr in ("12_0", "13_0", "14_0", "17_0", "18_0"):
        bus(at(h, 2), dev("zwave", "battery", addr),
            kora("battery", "evt.lvl.report", "int", rng.randint(40, 95), {"state": "ok"}))
    bus(at(h, 3), dev("zwave", "battery", "17_0"),
        kora("battery", "evt.alarm.report", "str_map", {"event": "low_battery", "status": "activ"}))

cloud(at(6, 0, 1), "connected")                      # the hub was online already
alarm(at(7, 15), "alarm_fire", "12_0", "smoke_test", "activ")
alarm(at(7, 15, 20), "alarm_fire", "12_0", "smoke_test", "inactiv")
mode(at(8, 30), "away")
bus(at(8, 31), dev("zwave", "door_lock", "14_0"),
    kora("door_lock", "evt.lock.report", "bool_map", {"is_doorman": False, "is_secured": True}))
bus(at(8, 31, 5), dev("zwave", "door_lock", "14_0"),
    kora("door_lock", "evt.lock.report", "bool_map", {"is_doorman": False, "is_secured": True}))
# A leak while nobody is home: detected, repeated within the window and after it, cleared.
alarm(at(9, 40), "alarm_water", "17_0", "leak", "activ")
alarm(at(9, 40, 30), "alarm_water", "17_0", "leak", "activ")
alarm(at(10, 5), "alarm_water", "17_0", "leak", "activ")
alarm(at(10, 20), "alarm_water", "17_0", "leak", "inactiv")
alarm(at(10, 21), "alarm_water", "17_0", "leak", "inactiv")
# The hub's internet goes for two hours (reported after the delay), then blinks (not reported).
cloud(at(11, 0), "disconnected")
cloud(at(13, 0), "connected")
cloud(at(13, 30), "disconnected")
cloud(at(13, 30, 0.4), "connected")
alarm(at(12, 10), "alarm_gas", "18_0", "CO", "activ")
alarm(at(12, 10, 45), "alarm_gas", "18_0", "CO", "activ")
alarm(at(12, 25), "alarm_gas", "18_0", "CO", "inactiv")
mode(at(17, 45), "home")
bus(at(17, 46), dev("zwave", "door_lock", "14_0"),
    kora("door_lock", "evt.lock.report", "bool_map", {"is_doorman": False, "is_secured": False}))
bus(at(17, 47), dev("zwave", "door_lock", "14_0"), kora("door_lock", "evt.open.report", "bool", True))
# Fire on the landing at night, repeated, cleared; a heat alarm the hub data has no device for.
alarm(at(2, 12), "alarm_fire", "13_0", "smoke", "activ")
alarm(at(2, 12, 20), "alarm_fire", "13_0", "smoke", "activ")
alarm(at(2, 30), "alarm_fire", "13_0", "smoke", "inactiv")
alarm(at(3, 0), "alarm_heat", "55_0", "overheat", "activ")
# What a real recording also holds: the service's own reports, a service it does not handle,
# and a payload that is not a message.
bus(at(7, 15, 0.2), "pt:j1/mt:evt/rt:app/rn:cloud_bridge/ad:1",
    kora("amber_kite", "evt.notification.report", "str_map", {"EventName": "smoke_test"}))
bus(at(20, 0), dev("zigbee", "sensor_lumin", "15_1"),
    kora("sensor_lumin", "evt.sensor.report", "float", 120.0, {"unit": "Lux"}))
bus(at(21, 0), dev("zigbee", "sensor_temp", "15_1"), "{not a message")

lines.sort(key=lambda l: l[0])
with open("capture.txt", "w") as out:
    for t, topic, payload in lines:
        out.write("%.9f %s %s\n" % (START + t, topic, payload))
