"""Self-tests of the Moonraker double: it answers like the recorded Moonraker, and its controls work.

Run: /usr/bin/python3 -m pytest -q tests/e2e/test_moonraker_double.py
The recordings are read from tests/fixtures/moonraker (or $QUORVEL_MOONRAKER_FIXTURES).
"""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import re
import socket
import threading
import time

import aiohttp
import pytest

from doubles.moonraker_double import MoonrakerDouble, MoonrakerDoubleProcess

FIXTURES = os.environ.get(
    "QUORVEL_MOONRAKER_FIXTURES",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "moonraker"))
FAST = {"restart_seconds": 0.3, "shutdown_delay": 0.05, "print_seconds": 0.6,
        "print_update_interval": 0.1, "heat_rate": 400.0, "temperature_sampling": False}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as handle:
        return json.load(handle)


def transcript(name="ws-transcript.jsonl"):
    with open(os.path.join(FIXTURES, name)) as handle:
        return [json.loads(line)["frame"] for line in handle]


def masked(value, keys):
    """`value` with the members named in `keys` replaced, at any depth."""
    if isinstance(value, dict):
        return {k: ("<masked>" if k in keys else masked(v, keys)) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v, keys) for v in value]
    return value


def key_paths(value, prefix=""):
    """Every member path in document order: the shape of a JSON value."""
    paths = []
    if isinstance(value, dict):
        for key, item in value.items():
            paths.append(prefix + "/" + key)
            paths += key_paths(item, prefix + "/" + key)
    elif isinstance(value, list) and value:
        paths += key_paths(value[0], prefix + "[]")
    return paths


@pytest.fixture(scope="module")
def mr():
    with MoonrakerDouble() as double:
        yield double


@pytest.fixture(autouse=True)
def clean(mr):
    mr.control("POST", "/_double/reset")
    mr.control("POST", "/_double/settings", FAST)
    yield


class Http:
    def __init__(self, mr):
        self.port = mr.port

    def request(self, method, path, body=None, headers=None, timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            elif isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def json(self, method, path, body=None):
        status, headers, raw = self.request(method, path, body)
        return status, json.loads(raw)


@pytest.fixture
def web(mr):
    return Http(mr)


class Rpc:
    """A JSON-RPC client on the double's WebSocket."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.frames = []

    async def send(self, method, params=None):
        self.next_id += 1
        frame = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            frame["params"] = params
        frame["id"] = self.next_id
        await self.ws.send_str(json.dumps(frame))
        return self.next_id

    async def frame(self, timeout=3.0):
        msg = await asyncio.wait_for(self.ws.receive(), timeout)
        assert msg.type == aiohttp.WSMsgType.TEXT, msg
        value = json.loads(msg.data)
        self.frames.append(value)
        return value

    async def until(self, predicate, timeout=3.0):
        """Frames up to and including the first one that `predicate` accepts."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            value = await self.frame(max(deadline - time.monotonic(), 0.01))
            seen.append(value)
            if predicate(value):
                return seen

    async def call(self, method, params=None, timeout=3.0):
        request_id = await self.send(method, params)
        seen = await self.until(lambda f: f.get("id") == request_id, timeout)
        return seen[-1], seen[:-1]

    async def quiet(self, seconds=0.3):
        """Asserts that nothing arrives for `seconds`."""
        with pytest.raises(asyncio.TimeoutError):
            await self.frame(seconds)


def with_ws(mr, body, **ws_args):
    async def run():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(mr.ws_url, **ws_args) as ws:
                return await body(Rpc(ws))
    return asyncio.run(run())


def notification(method):
    return lambda frame: frame.get("method") == method


def klippy_state(web):
    """Klippy's state as /printer/info tells it; "disconnected" when it answers 503."""
    status, body = web.json("GET", "/printer/info")
    if status == 503:
        assert body["error"]["message"] == "Klippy Host not connected"
        return "disconnected"
    return body["result"]["state"]


def wait_for(condition, timeout=3.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("condition not met in time")


# ---------------------------------------------------------------------- recorded HTTP answers


@pytest.mark.parametrize("name", [
    "01-printer-info.json", "02-printer-objects-list.json", "04-server-info.json",
    "05-printer-gcode-help.json", "13-server-files-list-gcodes.json",
    "18-job-queue-status-empty.json", "35-spoolman-status.json",
])
def test_idle_answers_are_byte_exact(web, name):
    rec = fixture(name)
    query = "?" + rec["request"]["query"] if rec["request"]["query"] else ""
    status, headers, body = web.request("GET", rec["request"]["path"] + query)
    assert status == rec["status"]
    assert headers["Content-Type"] == "application/json; charset=UTF-8"
    assert body == compact(rec["body"])
    assert headers["Etag"] == '"%s"' % hashlib.sha1(body).hexdigest()
    assert int(headers["Content-Length"]) == len(body)


def test_configuration_settings_and_query_shapes(web):
    rec = fixture("03-printer-objects-query-configfile-settings.json")
    status, body = web.json("GET", "/printer/objects/query?configfile=settings")
    assert status == 200
    assert masked(body, {"eventtime"}) == masked(rec["body"], {"eventtime"})
    assert isinstance(body["result"]["eventtime"], float)
    status, body = web.json("POST", "/printer/objects/query",
                            {"objects": {"toolhead": ["position", "extruder", "nope"], "no_such_object": None}})
    # A query answers unknown fields of a known object with null (recorded).
    assert body["result"]["status"] == {"toolhead": {"position": [0.0, 0.0, 0.0, 0.0], "extruder": "extruder",
                                                     "nope": None},
                                        "no_such_object": {}}
    rec = fixture("56-printer-objects-query-unknown-fields.json")
    status, body = web.json("GET", "/printer/objects/query?" + rec["request"]["query"])
    assert masked(body, {"eventtime", "temperature"}) == masked(rec["body"], {"eventtime", "temperature"})


def test_an_extra_axis_lengthens_every_position_as_recorded(mr, web):
    rec = fixture("62-printer-objects-query-extra-axis.json")
    query = "/printer/objects/query?" + rec["request"]["query"]

    async def body(rpc):
        await rpc.call("printer.objects.subscribe", {"objects": {"toolhead": ["position"],
                                                                 "motion_report": ["live_position"]}})
        assert mr.control("POST", "/_double/extra_axis")["changed"]["toolhead"]["position"] == [0.0] * 5
        update = await rpc.frame()
        assert update["params"][0] == {"toolhead": {"position": [0.0] * 5},
                                       "motion_report": {"live_position": [0.0] * 5}}
    with_ws(mr, body)
    status, answer = web.json("GET", query)
    assert status == 200
    assert masked(answer, {"eventtime"}) == masked(rec["body"], {"eventtime"})
    assert "manual_stepper aux_axis" in web.json("GET", "/printer/objects/list")[1]["result"]["objects"]
    for again in ({}, {"stepper": "other", "axis": "A"}, {"stepper": "other", "axis": "E"}):
        with pytest.raises(RuntimeError):
            mr.control("POST", "/_double/extra_axis", again)

    # Moves take the new axis; X, Y, Z and E keep their places.
    assert web.json("POST", "/printer/gcode/script", {"script": "G28\nG1 X5 A12.5"})[0] == 200
    status, answer = web.json("GET", query)
    assert answer["result"]["status"]["gcode_move"]["gcode_position"] == [5.0, 0.0, 0.0, 0.0, 12.5]
    assert answer["result"]["status"]["motion_report"]["live_position"] == [5.0, 0.0, 0.0, 0.0, 12.5]
    assert web.json("POST", "/printer/gcode/script", {"script": "M114"})[0] == 200

    mr.control("POST", "/_double/reset")
    status, answer = web.json("GET", query)
    assert answer["result"]["status"]["toolhead"] == {"position": [0.0] * 4, "extra_axes": None}


def test_config_listing_download_and_missing_file(web):
    listing = fixture("15-server-files-list-config.json")["body"]["result"]
    status, body = web.json("GET", "/server/files/list?root=config")
    assert status == 200
    assert [e["path"] for e in body["result"]] == [e["path"] for e in listing]
    assert [list(e) for e in body["result"]] == [list(e) for e in listing]
    variables = next(e for e in body["result"] if e["path"] == "variables.cfg")
    assert variables == next(e for e in listing if e["path"] == "variables.cfg")

    rec = fixture("16-files-config-printer-cfg.json")
    status, headers, raw = web.request("GET", "/server/files/config/printer.cfg")
    assert status == 200 and raw.decode() == rec["body"]
    for header in ("Content-Type", "Content-Disposition", "Accept-Ranges"):
        assert headers[header] == rec["headers"][header]

    rec = fixture("17-files-config-missing-cfg.json")
    status, headers, raw = web.request("GET", "/server/files/config/missing.cfg")
    assert status == 404
    error = json.loads(raw)["error"]
    assert (error["code"], error["message"]) == (404, rec["body"]["error"]["message"])
    assert isinstance(error["traceback"], str)


@pytest.mark.parametrize("name", ["06-gcode-script-m115.json", "07-gcode-script-unknown-command.json",
                                  "08-gcode-script-error.json"])
def test_gcode_script_results(web, name):
    rec = fixture(name)
    status, headers, raw = web.request("POST", "/printer/gcode/script", rec["request"]["body"],
                                       {"Content-Type": "application/json"})
    assert status == rec["status"]
    body = json.loads(raw)
    if status == 200:
        assert raw == compact(rec["body"])
    else:
        assert masked(body, {"traceback"}) == masked(rec["body"], {"traceback"})


def test_gcode_store_after_recorded_commands(web):
    rec = fixture("09-server-gcode-store.json")
    for entry in rec["body"]["result"]["gcode_store"]:
        if entry["type"] == "command":
            web.request("POST", "/printer/gcode/script", {"script": entry["message"]})
    status, body = web.json("GET", "/server/gcode_store?count=100")
    assert status == 200
    got = [(e["message"], e["type"]) for e in body["result"]["gcode_store"]]
    assert got == [(e["message"], e["type"]) for e in rec["body"]["result"]["gcode_store"]]
    assert [list(e) for e in body["result"]["gcode_store"]][0] == ["message", "time", "type"]
    # the macros' effects are visible as status
    _, query = web.json("GET", "/printer/objects/query?output_pin%20caselight&fan_generic%20aux=speed")
    assert query["result"]["status"] == {"output_pin caselight": {"value": 0.25},
                                         "fan_generic aux": {"speed": 0.3}}


def test_recorded_uploads_listing_metadata_and_deletes(mr, web):
    mr.control("DELETE", "/_double/files/gcodes")
    for name in ("10-files-upload-gcode-prusa.json", "11-files-upload-gcode-orca.json",
                 "12-files-upload-gcode-cura.json", "39-files-upload-config-sub.json"):
        rec = fixture(name)
        status, headers, raw = web.request("POST", "/server/files/upload", rec["request"]["body"],
                                           rec["request"]["headers"])
        assert status == 201, raw
        body = json.loads(raw)
        assert masked(body, {"modified"}) == masked(rec["body"], {"modified"})
        assert headers["Location"].endswith(rec["headers"]["Location"].split(":7125", 1)[1])
    status, body = web.json("GET", "/server/files/list?root=gcodes")
    rec = fixture("13-server-files-list-gcodes.json")
    assert masked(body, {"modified"}) == masked(rec["body"], {"modified"})

    status, body = web.json("GET", "/server/files/metadata?filename=cube_prusa.gcode")
    rec = fixture("14-server-files-metadata.json")
    assert masked(body, {"modified", "uuid"}) == masked(rec["body"], {"modified", "uuid"})

    for name in ("37-files-delete-gcode.json", "40-files-delete-config-sub.json",
                 "38-files-delete-gcode-missing.json"):
        rec = fixture(name)
        status, headers, raw = web.request("DELETE", rec["request"]["path"])
        assert status == rec["status"]
        assert masked(json.loads(raw), {"traceback"}) == masked(rec["body"], {"traceback"})
    assert "benchy_cura.gcode" not in [f["path"] for f in mr.control("GET", "/_double/files?root=gcodes")["files"]]


def test_upload_rules(mr, web):
    def upload(fields, filename="x.gcode", content=b"G28\n"):
        boundary = "b0undary"
        parts = []
        for key, value in fields.items():
            parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (boundary, key, value))
        body = "".join(parts).encode()
        body += ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
                 'Content-Type: application/octet-stream\r\n\r\n' % (boundary, filename)).encode()
        body += content + ("\r\n--%s--\r\n" % boundary).encode()
        return web.request("POST", "/server/files/upload", body,
                           {"Content-Type": "multipart/form-data; boundary=" + boundary})

    cases = [
        ({"root": "logs"}, "x.gcode", 403),
        ({"root": "nope"}, "x.gcode", 400),
        ({"root": "config", "path": "../.."}, "escape.cfg", 403),
        ({"root": "config", "path": "a/b"}, "deep.cfg", 201),
        ({"root": "config", "checksum": "00" * 32}, "sum.cfg", 422),
        ({"root": "config", "checksum": hashlib.sha256(b"G28\n").hexdigest()}, "sum.cfg", 201),
    ]
    for fields, filename, expected in cases:
        status, _, raw = upload(fields, filename)
        assert status == expected, (fields, raw)
    files = {f["path"] for f in mr.control("GET", "/_double/files?root=config")["files"]}
    assert {"a/b/deep.cfg", "sum.cfg"} <= files and "escape.cfg" not in files
    status, headers, raw = web.request("POST", "/server/files/upload", b"not multipart",
                                       {"Content-Type": "multipart/form-data; boundary=zz"})
    assert status == 400


def test_recorded_job_queue_sequence(mr, web):
    rec = fixture("19-job-queue-post-job.json")
    status, body = web.json("POST", "/server/job_queue/job", json.loads(rec["request"]["body"]))
    assert status == 200
    assert key_paths(body) == key_paths(rec["body"])
    jobs = body["result"]["queued_jobs"]
    assert [j["filename"] for j in jobs] == ["bracket_orca.gcode", "benchy_cura.gcode"]
    assert all(re.fullmatch(r"[0-9A-F]{16}", j["job_id"]) for j in jobs)
    assert web.json("POST", "/server/job_queue/pause", {})[1]["result"]["queue_state"] == "paused"
    status, body = web.json("POST", "/server/job_queue/jump", {"job_id": jobs[1]["job_id"]})
    assert [j["filename"] for j in body["result"]["queued_jobs"]] == ["benchy_cura.gcode", "bracket_orca.gcode"]
    status, body = web.json("POST", "/server/job_queue/start", {})
    assert body["result"]["queue_state"] == "loading" and len(body["result"]["queued_jobs"]) == 2
    wait_for(lambda: mr.control("GET", "/_double/state")["print"]["filename"] == "benchy_cura.gcode")
    wait_for(lambda: not mr.control("GET", "/_double/state")["print"]["active"])
    status, body = web.json("GET", "/server/job_queue/status")
    assert body["result"]["queue_state"] == "paused"
    assert [j["filename"] for j in body["result"]["queued_jobs"]] == ["bracket_orca.gcode"]
    status, body = web.json("DELETE", "/server/job_queue/job", {"job_ids": [jobs[0]["job_id"]]})
    assert compact(body) == compact(fixture("25-job-queue-delete-job-ids.json")["body"])
    web.json("POST", "/server/job_queue/job?filenames=bracket_orca.gcode,cube_prusa.gcode")
    status, body = web.json("DELETE", "/server/job_queue/job", {"all": True})
    assert compact(body) == compact(fixture("26-job-queue-delete-all.json")["body"])
    assert web.json("POST", "/server/job_queue/job", {"filenames": ["missing.gcode"]})[0] == 400
    assert web.json("POST", "/server/job_queue/jump", {"job_id": "0000000000000000"})[0] == 400


def test_prints_history_and_totals(mr, web):
    assert web.json("POST", "/printer/print/start", {"filename": "benchy_cura.gcode"}) == (200, {"result": "ok"})
    wait_for(lambda: not mr.control("GET", "/_double/state")["print"]["active"])
    mr.control("POST", "/_double/print", {"print_seconds": None})
    assert web.json("POST", "/printer/print/start", {"filename": "bracket_orca.gcode"})[0] == 200
    assert web.json("POST", "/printer/print/start", {"filename": "bracket_orca.gcode"})[0] == 400  # busy
    assert compact(web.json("POST", "/printer/print/cancel", {})[1]) == compact(fixture("28-print-cancel.json")["body"])
    rec = fixture("29-print-start-missing-file.json")
    status, body = web.json("POST", "/printer/print/start", {"filename": "does_not_exist.gcode"})
    assert status == 400 and body["error"]["message"] == rec["body"]["error"]["message"]

    rec = fixture("30-server-history-list.json")
    status, body = web.json("GET", "/server/history/list?start=0&limit=11&order=desc")
    assert masked(body, {"start_time", "end_time", "print_duration", "total_duration"}) == \
        masked(rec["body"], {"start_time", "end_time", "print_duration", "total_duration"})
    status, body = web.json("GET", "/server/history/totals")
    rec = fixture("31-server-history-totals.json")
    assert key_paths(body) == key_paths(rec["body"])
    assert body["result"]["job_totals"]["total_jobs"] == 2.0
    assert isinstance(body["result"]["job_totals"]["total_jobs"], float)
    # deleting the file is reported through "exists"; the page count is the page's length
    web.request("DELETE", "/server/files/gcodes/benchy_cura.gcode")
    status, body = web.json("GET", "/server/history/list?limit=1")
    assert body["result"]["count"] == 1 and body["result"]["jobs"][0]["filename"] == "bracket_orca.gcode"
    status, body = web.json("GET", "/server/history/list?order=asc")
    assert [j["exists"] for j in body["result"]["jobs"]] == [False, True]
    assert web.json("GET", "/server/history/list?order=sideways")[0] == 400


def test_print_pause_resume_and_interruptions(mr, web):
    mr.control("POST", "/_double/print", {"print_seconds": None})

    def print_state():
        return web.json("GET", "/printer/objects/query?print_stats=state&pause_resume")[1]["result"]["status"]

    def last_job():
        return web.json("GET", "/server/history/list?limit=1")[1]["result"]["jobs"][0]

    web.json("POST", "/printer/print/start", {"filename": "cube_prusa.gcode"})
    wait_for(lambda: print_state()["print_stats"]["state"] == "printing")
    assert web.json("POST", "/printer/print/pause", {})[0] == 200
    assert print_state() == {"print_stats": {"state": "paused"}, "pause_resume": {"is_paused": True}}
    assert web.json("POST", "/printer/print/resume", {})[0] == 200
    assert print_state()["print_stats"]["state"] == "printing"
    assert last_job()["status"] == "in_progress"
    status, body = web.json("DELETE", "/server/files/gcodes/cube_prusa.gcode")
    assert status == 403  # the file being printed stays
    web.json("POST", "/printer/emergency_stop", {})
    wait_for(lambda: last_job()["status"] == "klippy_shutdown")
    assert print_state()["print_stats"]["state"] == "error"

    web.json("POST", "/printer/firmware_restart", {})
    wait_for(lambda: klippy_state(web) == "disconnected")
    wait_for(lambda: klippy_state(web) == "ready")
    assert print_state()["print_stats"]["state"] == "standby"  # Klipper came back fresh
    web.json("POST", "/printer/print/start", {"filename": "bracket_orca.gcode"})
    wait_for(lambda: print_state()["print_stats"]["state"] == "printing")
    web.json("POST", "/printer/gcode/script", {"script": "FIRMWARE_RESTART"})
    wait_for(lambda: last_job()["status"] == "klippy_disconnect")

    uid = last_job()["job_id"]
    assert web.json("DELETE", "/server/history/job?uid=" + uid)[1] == {"result": {"deleted_jobs": [uid]}}
    assert web.json("GET", "/server/history/job?uid=" + uid)[0] == 404


def test_upload_with_print(mr, web):
    def upload(name):
        body = ('--b\r\nContent-Disposition: form-data; name="print"\r\n\r\ntrue\r\n'
                '--b\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n\r\nG28\n\r\n--b--\r\n' % name)
        status, _, raw = web.request("POST", "/server/files/upload", body,
                                     {"Content-Type": "multipart/form-data; boundary=b"})
        assert status == 201
        return json.loads(raw)

    mr.control("POST", "/_double/print", {"print_seconds": None})
    first = upload("first.gcode")
    assert (first["print_started"], first["print_queued"]) == (True, False)
    second = upload("second.gcode")
    assert (second["print_started"], second["print_queued"]) == (False, True)
    queue = web.json("GET", "/server/job_queue/status")[1]["result"]["queued_jobs"]
    assert [j["filename"] for j in queue] == ["second.gcode"]
    metadata = web.json("GET", "/server/files/metadata?filename=first.gcode")[1]["result"]
    assert (metadata["slicer"], metadata["size"], metadata["filename"]) == ("Unknown", 4, "first.gcode")
    assert re.fullmatch(r"0{5}[0-9A-F]", metadata["job_id"])


def test_emergency_stop_and_firmware_restart_over_http(mr, web):
    assert web.request("POST", "/printer/emergency_stop", {})[2] == compact(fixture("41-emergency-stop.json")["body"])
    wait_for(lambda: klippy_state(web) == "shutdown")
    for name in ("42-printer-info-shutdown.json", "43-server-info-shutdown.json"):
        rec = fixture(name)
        assert web.request("GET", rec["request"]["path"])[2] == compact(rec["body"])
    rec = fixture("44-printer-objects-query-webhooks-shutdown.json")
    status, body = web.json("GET", "/printer/objects/query?webhooks&print_stats=state")
    assert masked(body, {"eventtime"}) == masked(rec["body"], {"eventtime"})
    assert web.request("POST", "/printer/gcode/script", {"script": "M115"})[2] == compact(fixture("45-gcode-script-while-shutdown.json")["body"])
    status, body = web.json("POST", "/printer/gcode/script", {"script": "G28"})
    assert status == 400 and body["error"]["message"].startswith("Shutdown due to webhooks request")
    assert web.request("POST", "/printer/firmware_restart", {})[2] == compact(fixture("46-firmware-restart.json")["body"])
    wait_for(lambda: klippy_state(web) == "disconnected")
    states = {klippy_state(web)}
    wait_for(lambda: states.add(klippy_state(web)) or "ready" in states)
    assert "startup" in states
    assert web.request("GET", "/printer/info")[2] == compact(fixture("47-printer-info-after-restart.json")["body"])


def test_klippy_not_connected_answers_as_recorded(mr, web):
    """503 while Klippy is down, for requests made meanwhile and for one in flight."""
    mr.control("POST", "/_double/klippy", {"state": "disconnected"})
    rec = fixture("50-printer-info-klippy-disconnected.json")
    status, headers, raw = web.request("GET", "/printer/info")
    assert status == rec["status"] == 503
    assert masked(json.loads(raw), {"traceback"}) == masked(rec["body"], {"traceback"})
    rec = fixture("51-server-info-klippy-disconnected.json")
    status, body = web.json("GET", "/server/info")
    assert status == 200
    assert (body["result"]["klippy_connected"], body["result"]["klippy_state"]) == (False, "disconnected")
    assert list(body["result"]) == list(rec["body"]["result"])

    # A request held in flight while Klippy's connection closes: "Klippy Disconnected".
    mr.control("POST", "/_double/klippy", {"state": "ready"})
    mr.control("POST", "/_double/faults/http", {"path": "/printer/info", "count": 1, "action": "hold"})
    results = []

    def held_request():
        results.append(web.request("GET", "/printer/info"))

    since = mr.control("GET", "/_double/log?since=1000000000")["next"]
    thread = threading.Thread(target=held_request)
    thread.start()
    mr.control("POST", "/_double/log/wait", {"kind": "http", "path": "/printer/info", "since": since, "timeout": 5})
    assert web.request("POST", "/printer/firmware_restart", {})[0] == 200
    wait_for(lambda: klippy_state(web) in ("disconnected", "startup"))
    mr.control("POST", "/_double/faults/http/release")
    thread.join(5)
    rec = fixture("53-printer-info-restart-inflight-klippy-disconnected.json")
    status, headers, raw = results[0]
    assert status == 503 and headers.get("Content-Type") == "application/json; charset=UTF-8"
    assert masked(json.loads(raw), {"traceback"}) == masked(rec["body"], {"traceback"})
    wait_for(lambda: klippy_state(web) == "ready")


def test_websocket_klippy_restart_and_shutdown_as_recorded(mr):
    frames = transcript("ws-transcript-klippy-restart.jsonl")
    mr.control("POST", "/_double/settings", {"restart_seconds": 0.6, "heat_rate": 5.0})
    temperatures = {"temperature", "eventtime"}

    async def body(rpc):
        await rpc.call("server.connection.identify", frames[0]["params"])
        # Unknown fields: null in a query, left out of a subscription.
        answer, _ = await rpc.call("printer.objects.query", frames[2]["params"])
        assert masked(answer["result"], temperatures) == masked(frames[3]["result"], temperatures)
        answer, _ = await rpc.call("printer.objects.subscribe", frames[4]["params"])
        assert masked(answer["result"], temperatures) == masked(frames[6]["result"], temperatures)
        answer, _ = await rpc.call("printer.objects.subscribe", frames[11]["params"])
        assert key_paths(answer["result"]) == key_paths(frames[12]["result"])

        # FIRMWARE_RESTART: "ok", then the disconnect; Klippy requests answer 503
        # until Klippy is back, first starting up, then ready.
        answer, _ = await rpc.call("printer.gcode.script", frames[17]["params"])
        assert answer["result"] == "ok"
        seen = await rpc.until(notification("notify_klippy_disconnected"))
        assert seen[-2:] == [frames[23], frames[24]]
        answer, _ = await rpc.call("printer.info", {})
        assert answer == dict(frames[26], id=answer["id"])
        states = []
        notified = []
        while "ready" not in states:
            answer, before = await rpc.call("printer.info", {})
            notified += [f.get("method") for f in before]
            states.append(answer["result"]["state"] if "result" in answer else "disconnected")
            if states[-1] == "startup":
                assert answer["result"]["state_message"] == frames[34]["result"]["state_message"]
            await asyncio.sleep(0.05)
        assert "startup" in states
        if "notify_klippy_ready" not in notified:
            await rpc.until(notification("notify_klippy_ready"))
        # The subscription was lost with Klippy's connection: nothing arrives until
        # the client subscribes again.
        mr.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 28.0}}})
        await rpc.quiet(0.3)
        answer, _ = await rpc.call("printer.objects.subscribe", frames[45]["params"])
        assert key_paths(answer["result"]) == key_paths(frames[46]["result"])

        # An emergency stop with the stream open: the console line, the answer, the
        # shutdown status and notification; then the heaters cool with their power
        # off and their targets kept, and the updates keep coming.
        await rpc.call("printer.gcode.script", frames[53]["params"])
        await rpc.call("printer.gcode.script", frames[55]["params"])
        mr.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 37.2},
                                                          "heater_bed": {"temperature": 33.0}}})
        mr.control("POST", "/_double/periodic", {"interval": 0.1, "heaters": True})
        await rpc.until(lambda f: f.get("method") == "notify_status_update" and
                        f["params"][0].get("heater_bed", {}).get("power") == 1.0)
        answer, before = await rpc.call("printer.gcode.script", frames[73]["params"])
        assert before[-1] == frames[74] and answer["result"] == "ok"
        seen = await rpc.until(notification("notify_klippy_shutdown"))
        assert seen[-2]["params"][0] == frames[76]["params"][0] and seen[-1] == frames[77]
        updates = []
        while len(updates) < 4:
            frame = await rpc.frame()
            if frame.get("method") == "notify_status_update":
                updates.append(frame["params"][0])
        mr.control("POST", "/_double/periodic", {"interval": None})
        bed = [u["heater_bed"] for u in updates if "heater_bed" in u]
        assert bed and bed[0]["power"] == 0.0
        assert all("target" not in u for u in bed)
        assert [b["temperature"] for b in bed] == sorted((b["temperature"] for b in bed), reverse=True)
    with_ws(mr, body)


def test_spoolman_modes(mr, web):
    for name in ("33-spoolman-proxy-not-running-v2.json", "34-spoolman-proxy-not-running-v1.json"):
        rec = fixture(name)
        status, headers, raw = web.request("POST", "/server/spoolman/proxy", rec["request"]["body"],
                                           {"Content-Type": "application/json"})
        assert status == rec["status"]
        assert masked(json.loads(raw), {"traceback"}) == masked(rec["body"], {"traceback"})

    mr.control("POST", "/_double/spoolman", {"mode": "running"})
    status, body = web.json("POST", "/server/spoolman/proxy",
                            {"request_method": "GET", "path": "/v1/spool", "use_v2_response": True})
    assert body["result"]["error"] is None
    assert [s["id"] for s in body["result"]["response"]] == [1, 2]  # the archived spool is left out
    status, body = web.json("POST", "/server/spoolman/proxy", {"request_method": "GET", "path": "/v1/spool/9"})
    assert status == 404 and body["error"]["message"] == "No spool with ID 9 found."
    mr.control("POST", "/_double/spoolman", {"proxy_responses": {"/v1/spool": {"status": 200, "body": {"not": "a list"}}}})
    status, body = web.json("POST", "/server/spoolman/proxy",
                            {"request_method": "GET", "path": "/v1/spool", "use_v2_response": True})
    assert body["result"] == {"response": {"not": "a list"}, "error": None}
    assert web.json("GET", "/server/spoolman/status")[1]["result"]["spoolman_connected"] is True

    async def notifications(rpc):
        mr.control("POST", "/_double/spoolman", {"mode": "not_running"})
        assert (await rpc.frame())["params"] == [{"spoolman_connected": False}]
        answer, _ = await rpc.call("server.spoolman.post_spool_id", {"spool_id": 2})
        assert answer["result"] == {"spool_id": 2}
        assert await rpc.frame() == {"jsonrpc": "2.0", "method": "notify_active_spool_set",
                                     "params": [{"spool_id": 2}]}
        answer, _ = await rpc.call("server.spoolman.status")
        assert answer["result"] == {"spoolman_connected": False, "pending_reports": [], "spool_id": 2}
        mr.control("POST", "/_double/history", {"jobs": [{"filename": "cube_prusa.gcode"}], "notify": True})
        finished = (await rpc.frame())["params"][0]
        assert finished["action"] == "finished" and finished["job"]["job_id"] == "000001"
        assert finished["job"]["auxiliary_data"][0]["value"] == [2]
    with_ws(mr, notifications)

    mr.control("POST", "/_double/spoolman", {"mode": "not_configured"})
    rec = fixture("36-spoolman-proxy-not-configured.json")
    status, headers, raw = web.request("POST", "/server/spoolman/proxy", rec["request"]["body"],
                                       {"Content-Type": "application/json"})
    assert status == 404 and json.loads(raw)["error"]["message"] == "Not Found"
    assert "spoolman" not in web.json("GET", "/server/info")[1]["result"]["components"]


def test_temperature_store_shape_follows_the_recording(mr, web):
    rec = fixture("32-server-temperature-store.json")
    mr.control("POST", "/_double/settings", {"temperature_sampling": True})
    wait_for(lambda: web.json("GET", "/server/temperature_store?include_monitors=true")[1]["result"], 3)
    status, body = web.json("GET", "/server/temperature_store?include_monitors=true")
    assert [(name, list(series)) for name, series in body["result"].items()] == \
        [(name, list(series)) for name, series in rec["body"]["result"].items()]
    store = {"extruder": {"temperatures": [1.0, 2.0], "targets": [0.0, 0.0], "powers": [0.0, 0.0]}}
    mr.control("POST", "/_double/settings", {"temperature_sampling": False})
    mr.control("POST", "/_double/temperature_store", {"store": store})
    assert web.json("GET", "/server/temperature_store")[1] == {"result": store}


def test_components_can_be_removed(mr, web):
    mr.control("POST", "/_double/settings", {"components": ["file_manager", "history"]})
    assert web.json("GET", "/server/info")[1]["result"]["components"] == ["file_manager", "history"]
    assert web.request("GET", "/server/job_queue/status")[0] == 404
    assert web.request("GET", "/server/history/totals")[0] == 200

    async def body(rpc):
        answer, _ = await rpc.call("server.job_queue.status")
        assert answer["error"] == {"code": -32601, "message": "Method not found"}
    with_ws(mr, body)


# ---------------------------------------------------------------------- recorded WebSocket exchanges


def test_websocket_error_frames_and_subscription_shapes(mr):
    frames = transcript()

    async def body(rpc):
        answer, _ = await rpc.call("server.connection.identify", frames[0]["params"])
        assert isinstance(answer["result"]["connection_id"], int)
        answer, _ = await rpc.call("printer.no_such_method", {})
        assert compact(answer) == compact(frames[3])
        answer, _ = await rpc.call("printer.objects.subscribe", {"objects": {"no_such_object": None}})
        assert answer["result"]["status"] == frames[5]["result"]["status"]
        answer, _ = await rpc.call("printer.objects.subscribe", {"objects": "webhooks"})
        assert compact(answer) == compact(dict(frames[9], id=rpc.next_id))
        answer, _ = await rpc.call("printer.objects.subscribe", frames[10]["params"])
        temperatures = {"temperature"}
        assert masked(answer["result"]["status"], temperatures) == masked(frames[12]["result"]["status"], temperatures)
        answer, _ = await rpc.call("printer.objects.query", frames[13]["params"])
        assert masked(answer["result"]["status"], temperatures) == masked(frames[14]["result"]["status"], temperatures)
        answer, before = await rpc.call("printer.gcode.script", {"script": "GREET NAME=websocket"})
        assert before == [frames[16]] and answer["result"] == "ok"
        answer, _ = await rpc.call("server.connection.identify", frames[0]["params"])
        assert answer["error"]["code"] == 400
    with_ws(mr, body)


def test_websocket_emergency_stop_and_restart_sequence(mr):
    frames = transcript()

    async def body(rpc):
        await rpc.call("printer.objects.subscribe", {"objects": {"webhooks": None, "extruder": ["target"]}})
        answer, before = await rpc.call("printer.emergency_stop")
        assert before == [frames[19]] and answer["result"] == "ok"
        seen = await rpc.until(notification("notify_klippy_shutdown"))
        assert [f["method"] for f in seen] == ["notify_status_update", "notify_klippy_shutdown"]
        assert seen[0]["params"][0] == {"webhooks": frames[21]["params"][0]["webhooks"]}
        assert compact(seen[1]) == compact(frames[22])
        answer, _ = await rpc.call("printer.info")
        assert answer["result"] == frames[26]["result"]
        answer, _ = await rpc.call("printer.firmware_restart")
        assert answer["result"] == "ok"
        seen = await rpc.until(notification("notify_klippy_ready"))
        assert seen == [frames[29], frames[30], frames[33]]
        # Moonraker drops subscriptions on a Klippy disconnect
        mr.control("POST", "/_double/status", {"status": {"extruder": {"target": 42.0}}})
        await rpc.quiet(0.3)
        await rpc.call("printer.objects.subscribe", {"objects": {"extruder": ["target"]}})
        mr.control("POST", "/_double/status", {"status": {"extruder": {"target": 43.0}}})
        update = await rpc.frame()
        assert update["method"] == "notify_status_update"
        assert update["params"][0] == {"extruder": {"target": 43.0}}
    with_ws(mr, body)


def test_websocket_print_with_queue_and_exclude_object(mr):
    frames = transcript()
    mr.control("POST", "/_double/print", {"print_seconds": None})

    async def body(rpc):
        await rpc.call("printer.objects.subscribe", frames[37]["params"])
        await rpc.call("printer.gcode.script", {"script": "M104 S180"})
        await asyncio.sleep(0.1)
        mr.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 180.0}}})
        answer, before = await rpc.call("printer.print.start", {"filename": "cube_prusa.gcode"})
        assert [f["params"][0] for f in before if f.get("method") == "notify_gcode_response"] == \
            [frames[164]["params"][0], frames[165]["params"][0]]
        seen = await rpc.until(notification("notify_history_changed"))
        status = [f for f in seen if f.get("method") == "notify_status_update"][0]["params"][0]
        assert status["print_stats"]["state"] == "printing"
        assert status["exclude_object"]["objects"] == frames[168]["params"][0]["exclude_object"]["objects"]
        added = seen[-1]["params"][0]
        assert added["action"] == "added"
        assert list(added["job"]) == list(frames[169]["params"][0]["job"])
        assert added["job"]["metadata"] == frames[169]["params"][0]["job"]["metadata"]

        answer, _ = await rpc.call("server.job_queue.post_job", frames[175]["params"])
        queued = await rpc.until(notification("notify_job_queue_changed"))
        assert key_paths(queued[-1]) == key_paths(frames[177])
        answer, before = await rpc.call("printer.gcode.script", frames[190]["params"])
        assert frames[192] in before
        excluded = await rpc.until(lambda f: "excluded_objects" in
                                   f.get("params", [{}])[0].get("exclude_object", {}) if f.get("method") == "notify_status_update" else False)
        assert excluded[-1]["params"][0]["exclude_object"]["excluded_objects"] == ["CUBE_2_ID_1_COPY_0"]

        mr.control("POST", "/_double/print/finish", {"status": "completed"})
        seen = await rpc.until(notification("notify_history_changed"))
        assert frames[227] in seen
        finished = seen[-1]["params"][0]
        assert finished["action"] == "finished" and finished["job"]["status"] == "completed"
        assert list(finished["job"]) == list(frames[229]["params"][0]["job"])
        answer, _ = await rpc.call("server.history.list", {"start": 0, "limit": 1, "order": "desc"})
        assert answer["result"]["count"] == 1
        assert list(answer["result"]["jobs"][0]) == list(frames[241]["result"]["jobs"][0])
        answer, _ = await rpc.call("server.job_queue.delete_job", {"all": True})
        assert answer == dict(frames[238], id=answer["id"])
        removed = await rpc.until(notification("notify_job_queue_changed"))
        assert compact(removed[-1]) == compact(frames[244])
    with_ws(mr, body)


def test_heating_waits_report_temperatures(mr):
    async def body(rpc):
        await rpc.call("printer.objects.subscribe", {"objects": {"extruder": ["target", "can_extrude"]}})
        mr.control("POST", "/_double/settings", {"heat_rate": 100.0})
        answer, before = await rpc.call("printer.gcode.script", {"script": "M109 S180"}, timeout=5)
        assert answer["result"] == "ok"
        reports = [f["params"][0] for f in before if f.get("method") == "notify_gcode_response"]
        assert reports and all(re.fullmatch(r"B:[0-9.]+ /[0-9.]+ C:[0-9.]+ /[0-9.]+ T0:[0-9.]+ /180\.0", r) for r in reports)
        updates = [f["params"][0]["extruder"] for f in before if f.get("method") == "notify_status_update"]
        assert updates[0] == {"target": 180.0} and {"can_extrude": True} in updates
        answer, _ = await rpc.call("printer.gcode.script", {"script": "M83\nG1 E5 F300"})
        assert answer["result"] == "ok"
        await rpc.call("printer.gcode.script", {"script": "TURN_OFF_HEATERS"})
        mr.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 30.0}}})
        answer, _ = await rpc.call("printer.gcode.script", {"script": "G1 E5"})
        assert answer["error"] == {"code": 400, "message": "Extrude below minimum temp\n"
                                   "See the 'min_extrude_temp' config option for details"}
    with_ws(mr, body)


def test_saved_gcode_state_round_trip(web):
    script = "SAVE_GCODE_STATE NAME=jog_1\nG91\nG0 X10 F3000\nRESTORE_GCODE_STATE NAME=jog_1 MOVE=0"
    assert web.json("POST", "/printer/gcode/script", {"script": script}) == (200, {"result": "ok"})
    status, body = web.json("GET", "/printer/objects/query?gcode_move=absolute_coordinates,gcode_position")
    assert body["result"]["status"]["gcode_move"] == {"absolute_coordinates": True,
                                                      "gcode_position": [10.0, 0.0, 0.0, 0.0]}
    status, body = web.json("POST", "/printer/gcode/script", {"script": "RESTORE_GCODE_STATE NAME=nope"})
    assert status == 400 and body["error"]["message"] == "Unknown g-code state: nope"


# ---------------------------------------------------------------------- controls


def test_klippy_states_over_time(mr, web):
    mr.control("POST", "/_double/klippy", {"sequence": [{"state": "startup", "after": 0},
                                                         {"state": "ready", "after": 0.3}]})
    wait_for(lambda: klippy_state(web) == "startup")
    info = web.json("GET", "/printer/info")[1]["result"]
    assert info["state_message"] == fixture("54-printer-info-startup.json")["body"]["result"]["state_message"]
    assert web.json("POST", "/printer/gcode/script", {"script": "G28"})[0] == 400
    wait_for(lambda: klippy_state(web) == "ready")
    mr.control("POST", "/_double/klippy", {"state": "error", "message": "Config error\n"})
    assert web.json("GET", "/printer/info")[1]["result"]["state_message"] == "Config error\n"
    assert web.json("GET", "/server/info")[1]["result"]["klippy_state"] == "error"
    mr.control("POST", "/_double/klippy", {"state": "disconnected"})
    info = web.json("GET", "/server/info")[1]["result"]
    assert (info["klippy_connected"], info["klippy_state"]) == (False, "disconnected")
    assert web.request("GET", "/printer/objects/list")[0] == 503
    with pytest.raises(RuntimeError):
        mr.control("POST", "/_double/klippy", {"state": "sleeping"})


def test_status_pushes_follow_each_subscription(mr):
    async def body(rpc):
        await rpc.call("printer.objects.subscribe", {"objects": {"extruder": ["target"], "fan": None}})
        mr.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 99.0, "target": 200.0},
                                                          "heater_bed": {"target": 60.0},
                                                          "fan": {"speed": 0.5}}})
        update = await rpc.frame()
        assert update["params"][0] == {"extruder": {"target": 200.0}, "fan": {"speed": 0.5}}
        assert isinstance(update["params"][1], float)
        mr.control("POST", "/_double/status", {"status": {"extruder": {"target": 200.0}}})
        await rpc.quiet(0.2)
        mr.control("POST", "/_double/status", {"status": {"extruder": {"target": 200.0}}, "force": True,
                                               "eventtime": 12.5})
        assert (await rpc.frame())["params"] == [{"extruder": {"target": 200.0}}, 12.5]
        mr.control("POST", "/_double/status", {"status": {"extruder": {"target": 1.0}}, "notify": False})
        await rpc.quiet(0.2)
        mr.control("POST", "/_double/notify", {"method": "notify_active_spool_set", "params": [{"spool_id": 4}]})
        assert await rpc.frame() == {"jsonrpc": "2.0", "method": "notify_active_spool_set", "params": [{"spool_id": 4}]}
        mr.control("POST", "/_double/notify", {"method": "notify_klippy_ready"})
        assert await rpc.frame() == {"jsonrpc": "2.0", "method": "notify_klippy_ready"}
        mr.control("POST", "/_double/console", {"lines": ["// one", "echo: two"]})
        assert [(await rpc.frame())["params"], (await rpc.frame())["params"]] == [["// one"], ["echo: two"]]
        mr.control("POST", "/_double/periodic", {"interval": 0.05, "heaters": False,
                                                 "updates": [{"fan": {"speed": 0.1}}, {"fan": {"speed": 0.2}}]})
        speeds = [(await rpc.frame())["params"][0]["fan"]["speed"] for _ in range(3)]
        mr.control("POST", "/_double/periodic", {"interval": None})
        assert speeds == [0.1, 0.2, 0.1]
    with_ws(mr, body)

    objects = mr.control("POST", "/_double/objects", {"add": {"led chamber": {"color_data": [[0, 0, 0, 0]]}},
                                                      "remove": ["fan"]})["objects"]
    assert "led chamber" in objects and "fan" not in objects
    status, body = Http(mr).json("POST", "/printer/gcode/script", {"script": "SET_LED LED=chamber RED=1"})
    assert status == 200
    query = Http(mr).json("GET", "/printer/objects/query?led%20chamber&fan")[1]["result"]["status"]
    assert query == {"led chamber": {"color_data": [[1.0, 0.0, 0.0, 0.0]]}, "fan": {}}


def test_gcode_rules(mr, web):
    mr.control("POST", "/_double/gcode/rules", {"match": "g28", "result": "error", "message": "Must home axis first",
                                                "code": 400, "responses": ["// probing"], "count": 1})
    status, body = web.json("POST", "/printer/gcode/script", {"script": "G90\nG28 X"})
    assert status == 400 and body["error"]["message"] == "Must home axis first"
    assert web.json("POST", "/printer/gcode/script", {"script": "G28"})[0] == 200  # count used up
    store = [e["message"] for e in web.json("GET", "/server/gcode_store")[1]["result"]["gcode_store"]]
    assert store[-4:] == ["G90\nG28 X", "// probing", "!! Must home axis first", "G28"]

    mr.control("POST", "/_double/gcode/rules", {"match": "SLOW", "delay": 0.5})
    mr.control("POST", "/_double/gcode/rules", {"match": "WAIT_HERE", "result": "hold"})
    mr.control("POST", "/_double/gcode/rules", {"match": "LOSE_IT", "result": "disconnect"})

    async def body_fn(rpc):
        slow = await rpc.send("printer.gcode.script", {"script": "SLOW"})
        held = await rpc.send("printer.gcode.script", {"script": "WAIT_HERE"})
        answer, _ = await rpc.call("printer.gcode.script", {"script": "M115"})
        assert answer["result"] == "ok"  # neither the slow nor the held script blocks others
        started = time.monotonic()
        seen = await rpc.until(lambda f: f.get("id") == slow)
        assert seen[-1]["result"] == "ok"
        assert mr.control("POST", "/_double/gcode/release")["released"] == 1
        seen = await rpc.until(lambda f: f.get("id") == held)
        assert seen[-1]["result"] == "ok" and time.monotonic() - started < 1.0
    with_ws(mr, body_fn)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        web.request("POST", "/printer/gcode/script", {"script": "LOSE_IT"})
    with pytest.raises(RuntimeError):
        mr.control("POST", "/_double/gcode/rules", {"match": "X", "result": "maybe"})


def test_http_faults(mr, web):
    def fault(rule):
        mr.control("DELETE", "/_double/faults/http")
        mr.control("POST", "/_double/faults/http", rule)

    fault({"path": "/printer/info", "status": 500})
    status, body = web.json("GET", "/printer/info")
    assert status == 500 and body["error"]["message"] == "Internal Server Error"

    fault({"path": "/printer/info", "content_type": "text/html"})
    status, headers, raw = web.request("GET", "/printer/info")
    assert headers["Content-Type"] == "text/html" and json.loads(raw)["result"]["state"] == "ready"

    fault({"path": "/printer/info", "content_type": ""})
    status, headers, raw = web.request("GET", "/printer/info")
    assert "Content-Type" not in headers and json.loads(raw)["result"]["state"] == "ready"

    fault({"path": "/server/job_queue/status", "chunked": True, "chunk_size": 10, "pad_to": 5000})
    status, headers, raw = web.request("GET", "/server/job_queue/status")
    assert headers["Transfer-Encoding"] == "chunked" and "Content-Length" not in headers
    assert len(raw) == 5000 and json.loads(raw)["result"]["queue_state"] == "paused"

    fault({"path": "/server/job_queue/status", "pad_to": 3000})
    status, headers, raw = web.request("GET", "/server/job_queue/status")
    assert headers["Content-Length"] == "3000"

    fault({"path": "/server/info", "declared_length": 100000})
    with pytest.raises(http.client.IncompleteRead):
        web.request("GET", "/server/info")
    fault({"path": "/server/info", "truncate_after": 10})
    with pytest.raises(http.client.IncompleteRead):
        web.request("GET", "/server/info")

    fault({"path": "/printer/info", "action": "drop"})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        web.request("GET", "/printer/info")

    redirect = b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n"
    fault({"path": "/printer/info", "action": "raw", "raw_b64": base64.b64encode(redirect).decode()})
    status, headers, raw = web.request("GET", "/printer/info")
    assert status == 302 and headers["Location"] == "http://127.0.0.1:1/elsewhere"

    fault({"method": "POST", "path_prefix": "/printer/", "body": {"result": [1, 2]}, "status": 200, "count": 1})
    assert web.json("POST", "/printer/gcode/script", {"script": "M115"}) == (200, {"result": [1, 2]})
    assert web.json("POST", "/printer/gcode/script", {"script": "M115"}) == (200, {"result": "ok"})
    assert web.json("GET", "/printer/info")[0] == 200  # method did not match

    fault({"path": "/server/info", "delay": 0.4})
    started = time.monotonic()
    assert web.request("GET", "/server/info")[0] == 200
    assert time.monotonic() - started >= 0.4

    fault({"path": "/server/info", "chunk_delay": 0.2, "chunk_size": 200})
    started = time.monotonic()
    status, headers, raw = web.request("GET", "/server/info")
    assert time.monotonic() - started >= 0.4 and int(headers["Content-Length"]) == len(raw)

    fault({"path": "/server/info", "action": "hold"})

    async def held():
        async with aiohttp.ClientSession() as session:
            request = asyncio.ensure_future(session.get(mr.url + "/server/info"))
            await asyncio.sleep(0.3)
            assert not request.done()
            await asyncio.get_running_loop().run_in_executor(
                None, mr.control, "POST", "/_double/faults/http/release")
            response = await asyncio.wait_for(request, 3)
            assert response.status == 200
            response.release()
    asyncio.run(held())
    mr.control("DELETE", "/_double/faults/http")
    assert mr.control("GET", "/_double/faults/http")["rules"] == []


def test_down_and_offline(mr, web):
    mr.control("POST", "/_double/down", {"down": True})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        web.request("GET", "/printer/info")
    assert mr.control("GET", "/_double/health")["ok"] is True
    mr.control("POST", "/_double/down", {"down": False})
    assert web.request("GET", "/printer/info")[0] == 200

    mr.control("POST", "/_double/offline", {"seconds": 0.5})
    time.sleep(0.2)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", mr.port), timeout=1).close()
    wait_for(lambda: _connects(mr.port), 3)
    assert web.request("GET", "/printer/info")[0] == 200


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_websocket_faults(mr):
    async def body(rpc):
        mr.control("POST", "/_double/faults/ws", {"method": "printer.objects.query", "action": "hold", "count": 2})
        first = await rpc.send("printer.objects.query", {"objects": {"webhooks": ["state"]}})
        second = await rpc.send("printer.objects.query", {"objects": {"webhooks": ["state"]}})
        answer, _ = await rpc.call("printer.info")
        assert answer["result"]["state"] == "ready"
        held = mr.control("GET", "/_double/ws/connections")["connections"][0]["held_ids"]
        assert held == [first, second]
        mr.control("POST", "/_double/ws/release", {"ids": [second, first]})
        assert [(await rpc.frame())["id"], (await rpc.frame())["id"]] == [second, first]

        mr.control("POST", "/_double/faults/ws", {"method": "printer.info", "action": "skip", "count": 1})
        skipped = await rpc.send("printer.info")
        answer, before = await rpc.call("server.info")
        assert all(f.get("id") != skipped for f in before)

        mr.control("POST", "/_double/faults/ws", {"method": "printer.info", "action": "error", "count": 1,
                                                  "error": {"code": 503, "message": "busy"}})
        answer, _ = await rpc.call("printer.info")
        assert answer["error"] == {"code": 503, "message": "busy"}

        mr.control("POST", "/_double/faults/ws", {"method": "printer.info", "action": "delay", "delay": 0.4, "count": 1})
        slow = await rpc.send("printer.info")
        answer, before = await rpc.call("server.info")
        assert all(f.get("id") != slow for f in before)  # answers overtaken
        assert (await rpc.until(lambda f: f.get("id") == slow))[-1]["result"]["state"] == "ready"

        mr.control("POST", "/_double/faults/ws", {"method": "printer.info", "action": "raw", "raw": "not json", "count": 1})
        await rpc.send("printer.info")
        msg = await rpc.ws.receive(3)
        assert msg.data == "not json"

        mr.control("POST", "/_double/faults/ws", {"id": 99, "action": "close", "close_code": 4000})
        rpc.next_id = 98
        await rpc.send("printer.info")
        msg = await rpc.ws.receive(3)
        assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4000
    with_ws(mr, body)

    mr.control("POST", "/_double/faults/ws", {"action": "abort"})

    async def aborted(rpc):
        await rpc.send("printer.info")
        msg = await rpc.ws.receive(3)
        assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    with_ws(mr, aborted)


def test_websocket_frames_sent_on_demand(mr):
    async def body(rpc):
        mr.control("POST", "/_double/ws/send", {"text": "{not json"})
        assert (await rpc.ws.receive(3)).data == "{not json"
        mr.control("POST", "/_double/ws/send", {"json": [1, 2]})
        assert (await rpc.ws.receive(3)).data == "[1,2]"
        mr.control("POST", "/_double/ws/send", {"binary_b64": base64.b64encode(b"\x00\x01").decode()})
        msg = await rpc.ws.receive(3)
        assert msg.type == aiohttp.WSMsgType.BINARY and msg.data == b"\x00\x01"
        mr.control("POST", "/_double/ws/send", {"size": 5 * 1024 * 1024})
        msg = await rpc.ws.receive(5)
        assert len(msg.data.encode()) == 5 * 1024 * 1024 and json.loads(msg.data)["method"] == "notify_gcode_response"
        mr.control("POST", "/_double/ws/send", {"ping": "hi"})
        msg = await rpc.ws.receive(3)
        assert msg.type == aiohttp.WSMsgType.PING and msg.data == b"hi"
        await rpc.ws.pong(b"hi")
        await rpc.ws.ping(b"beat")
        assert (await rpc.ws.receive(3)).type == aiohttp.WSMsgType.PONG
        # a frame with a reserved opcode is a protocol error for the client
        mr.control("POST", "/_double/ws/send", {"raw_b64": base64.b64encode(b"\x83\x00").decode()})
        assert (await rpc.ws.receive(3)).type == aiohttp.WSMsgType.ERROR
    with_ws(mr, body, autoping=False, max_msg_size=0)
    log = mr.control("GET", "/_double/log?kind=ws")["entries"]
    kinds = [(e["dir"], e["type"]) for e in log]
    assert ("in", "pong") in kinds and ("in", "ping") in kinds and ("out", "pong") in kinds
    assert ("out", "raw") in kinds and kinds[-1] == ("in", "closed")

    async def dropped(rpc):
        await rpc.call("printer.info")
        mr.control("POST", "/_double/ws/drop", {"mode": "close", "code": 1012})
        msg = await rpc.ws.receive(3)
        assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1012
    with_ws(mr, dropped)


def test_malformed_json_rpc_requests(mr):
    async def body(rpc):
        await rpc.ws.send_str("{broken")
        assert await rpc.frame() == {"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": None}
        await rpc.ws.send_str(json.dumps({"method": "printer.info", "id": 5}))
        assert (await rpc.frame())["error"]["code"] == -32600
        await rpc.ws.send_str(json.dumps({"jsonrpc": "2.0", "method": "printer.info", "params": [1], "id": 6}))
        assert await rpc.frame() == {"jsonrpc": "2.0", "error": {"code": -32602, "message": "Invalid params"}, "id": 6}
        await rpc.ws.send_str(json.dumps({"jsonrpc": "2.0", "method": "printer.gcode.script", "params": {"script": "M117 hi"}}))
        await rpc.quiet(0.2)  # a notification gets no answer
        await rpc.ws.send_bytes(json.dumps({"jsonrpc": "2.0", "method": "printer.info", "id": 7}).encode())
        assert (await rpc.frame())["id"] == 7
    with_ws(mr, body)


def test_request_log(mr, web):
    mr.control("DELETE", "/_double/log")
    web.request("POST", "/printer/gcode/script?x=1", {"script": "M115"})
    boundary = "zzz"
    body = ('--zzz\r\nContent-Disposition: form-data; name="root"\r\n\r\nconfig\r\n'
            '--zzz\r\nContent-Disposition: form-data; name="file"; filename="a \\"q\\".cfg"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n[x]\r\n--zzz--\r\n')
    web.request("POST", "/server/files/upload", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
    entries = mr.control("GET", "/_double/log?kind=http")["entries"]
    first, second = entries
    assert (first["method"], first["path"], first["query"]) == ("POST", "/printer/gcode/script", "x=1")
    assert first["body_text"] == '{"script": "M115"}' and first["json"] == {"script": "M115"}
    assert ["Content-Type", "application/json"] in first["headers"]
    assert base64.b64decode(second["body_b64"]).decode() == body
    assert [(p["name"], p["filename"], p["text"]) for p in second["parts"]] == \
        [("root", None, "config"), ("file", 'a "q".cfg', "[x]")]

    async def ws_body(rpc):
        await rpc.ws.send_str('{"jsonrpc": "2.0", "method": "printer.info", "id": 1}')
        await rpc.frame()
    with_ws(mr, ws_body)
    waited = mr.control("POST", "/_double/log/wait", {"kind": "ws", "dir": "in", "method": "printer.info"})
    assert waited["entries"][0]["data"] == '{"jsonrpc": "2.0", "method": "printer.info", "id": 1}'
    out = [e for e in mr.control("GET", "/_double/log?kind=ws")["entries"] if e["dir"] == "out"]
    assert out[0]["json"]["result"]["state"] == "ready" and out[0]["data"].startswith('{"jsonrpc":"2.0","result":')
    since = mr.control("GET", "/_double/log")["next"]
    with pytest.raises(RuntimeError, match="408"):
        mr.control("POST", "/_double/log/wait", {"kind": "http", "since": since, "timeout": 0.2})
    assert mr.control("GET", "/_double/log?since=%d" % since)["entries"] == []


def test_reset_restores_the_default_state(mr, web):
    mr.control("POST", "/_double/klippy", {"state": "shutdown"})
    mr.control("DELETE", "/_double/files/gcodes")
    mr.control("POST", "/_double/job_queue", {"jobs": ["a.gcode", {"filename": "b.gcode", "job_id": "00000000000000AB"}],
                                              "queue_state": "ready"})
    mr.control("POST", "/_double/history", {"jobs": [{"filename": "a.gcode", "total_duration": 5.0}]})
    queue = web.json("GET", "/server/job_queue/status")[1]["result"]
    assert queue["queue_state"] == "ready" and queue["queued_jobs"][1]["job_id"] == "00000000000000AB"
    history = web.json("GET", "/server/history/list")[1]["result"]["jobs"]
    assert history[0]["status"] == "completed" and history[0]["exists"] is False
    mr.control("PUT", "/_double/files/config/sub/new.cfg", None)
    mr.control("POST", "/_double/reset")
    assert web.json("GET", "/printer/info")[1]["result"]["state"] == "ready"
    assert len(web.json("GET", "/server/files/list")[1]["result"]) == 3
    assert web.json("GET", "/server/job_queue/status")[1]["result"] == {"queued_jobs": [], "queue_state": "paused"}
    assert web.json("GET", "/server/history/list")[1]["result"] == {"count": 0, "jobs": []}


def test_control_files(mr, web):
    status, headers, raw = web.request("PUT", "/_double/files/gcodes/sub%20dir/a%23b.gcode?modified=1000.5",
                                       b"G28\n")
    assert json.loads(raw)["item"] == {"path": "sub dir/a#b.gcode", "root": "gcodes", "size": 4, "modified": 1000.5}
    listing = web.json("GET", "/server/files/list")[1]["result"]
    assert {"path": "sub dir/a#b.gcode", "modified": 1000.5, "size": 4, "permissions": "rw"} in listing
    assert web.request("GET", "/server/files/gcodes/sub%20dir/a%23b.gcode")[2] == b"G28\n"
    assert web.request("GET", "/_double/files/gcodes/sub dir/a#b.gcode".replace(" ", "%20").replace("#", "%23"))[2] == b"G28\n"
    assert web.request("DELETE", "/server/files/gcodes/sub%20dir/a%23b.gcode")[0] == 200
    assert web.request("GET", "/server/files/gcodes/..%2Fconfig%2Fprinter.cfg")[0] in (403, 404)
    assert web.request("DELETE", "/server/files/logs/klippy.log")[0] == 403


def test_process_start_restart_and_sigterm():
    double = MoonrakerDoubleProcess().start()
    try:
        assert double.control("GET", "/_double/health")["port"] == double.port
        assert Http(double).request("GET", "/printer/info")[0] == 200
        port = double.port
        double.control("POST", "/_double/klippy", {"state": "shutdown"})
        double.restart(down_seconds=0.1)
        assert double.port == port
        assert klippy_state(Http(double)) == "ready"
    finally:
        assert double.stop() == 0


def test_restart_ends_connections_and_comes_back_on_the_same_port():
    with MoonrakerDouble() as double:
        port = double.port
        double.control("POST", "/_double/settings", {"print_seconds": None})

        async def body(rpc):
            await rpc.call("printer.objects.subscribe", {"objects": {"webhooks": None}})
            down = asyncio.get_running_loop().run_in_executor(None, double.restart, 0.3)
            msg = await asyncio.wait_for(rpc.ws.receive(), 5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSING, aiohttp.WSMsgType.CLOSED)
            await asyncio.sleep(0.1)
            assert not _connects(port)
            await down
        with_ws(double, body)
        assert double.port == port
        assert klippy_state(Http(double)) == "ready"
        assert double.control("GET", "/_double/settings")["settings"]["print_seconds"] == 3.0
