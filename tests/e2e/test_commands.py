"""Remote commands end to end: the relay double sends printer.command.request
messages to a bound agent, the agent carries them out against the Moonraker
double, and the result comes back as "printer.command.<state>" answering the
request. Every refusal is checked against what reached Moonraker: nothing."""
import base64
import json
import pathlib
import re
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from support.agent import wait_until

# What the cloud asks the agent to relay, so that tests can wait for the
# printer states they need.
PROFILE = {
    "profile": "dashboard",
    "objects": {
        "print_stats": ["state", "filename"],
        "webhooks": ["state"],
        "extruder": ["temperature", "target", "can_extrude"],
        "exclude_object": ["objects", "excluded_objects", "current_object"],
    },
}
AFTER_WELCOME = ["capabilities.snapshot", "printer.console.snapshot", "printer.state.snapshot"]
# The Moonraker requests of remote commands; everything else the agent asks
# (status queries, resources) is the observer's.
COMMAND_PATHS = ("/printer/gcode/script", "/printer/emergency_stop", "/printer/print/start")
UNCONFIRMED = "Moonraker result was not confirmed"


def now_ms():
    return int(time.time() * 1000)


def gcode(script):
    return ("POST", "/printer/gcode/script", {"script": script})


KLIPPER_ARGUMENTS = re.compile(r"([A-Z_]+|[A-Z*])")


def klipper_reads(line):
    """A G-code line as Klipper's dispatcher reads it: upper-cased and split at
    every letter, each letter taking the text up to the next one as its value;
    the command is the first letter with its value."""
    parts = KLIPPER_ARGUMENTS.split(line.split(";", 1)[0].strip().upper())
    command = parts[1] + parts[2].strip() if len(parts) >= 3 else ""
    return command, {parts[i]: parts[i + 1].strip() for i in range(1, len(parts), 2)}


def health(agent):
    return agent.request("GET", "/local/v3/health").json()


class Printer:
    """A bound, welcomed agent in front of a Moonraker double, seen from the
    cloud's side of the relay."""

    def __init__(self, agent, relay, moonraker, connection, platform_key):
        self.agent = agent
        self.relay = relay
        self.moonraker = moonraker
        self.connection = connection
        self.platform_key = platform_key

    # --- Moonraker's side ----------------------------------------------------

    def mark(self):
        return self.moonraker.control("GET", "/_double/log?kind=http&since=%d" % (1 << 62))["next"]

    def calls(self, since):
        """The command requests Moonraker received since `since`, in order, as
        (method, path, JSON body); status reads of the job queue are left out."""
        entries = self.moonraker.control("GET", f"/_double/log?kind=http&since={since}")["entries"]
        calls = []
        for entry in entries:
            path, method = entry["path"], entry["method"]
            if path in COMMAND_PATHS or (method == "DELETE" and path.startswith("/server/files/")) \
                    or (method != "GET" and path.startswith("/server/job_queue/")):
                calls.append((method, path, entry.get("json")))
        return calls

    def queue_reads(self, since):
        entries = self.moonraker.control("GET", f"/_double/log?kind=http&since={since}")["entries"]
        return [e for e in entries if e["method"] == "GET" and e["path"] == "/server/job_queue/status"]

    # --- the cloud's side ----------------------------------------------------

    def send(self, name, parameters=None, request_id=None, ttl_ms=5000, expires_at=None, **data):
        """Sends one command request; returns (envelope id, request id)."""
        request_id = request_id or "req-" + uuid.uuid4().hex[:16]
        body = {"requestId": request_id, "name": name,
                "parameters": {} if parameters is None else parameters,
                "expiresAt": now_ms() + ttl_ms if expires_at is None else expires_at}
        body.update(data)
        return self.relay.request("printer.command.request", body, connection=self.connection), request_id

    def reply(self, envelope_id, request_id, timeout=30.0):
        """The result message answering one request, checked for its framing."""
        reply = self.relay.wait_reply(envelope_id, timeout=timeout)
        data = reply["data"]
        assert list(data) == ["requestId", "state", "message"], reply
        assert reply["type"] == "printer.command." + data["state"], reply
        assert data["requestId"] == request_id
        assert reply["connectionEpoch"] == self.connection.connection_epoch
        assert reply["printerId"] == self.relay.printer_id
        return data

    def run(self, name, parameters=None, **options):
        """Runs one command: (state, message, Moonraker calls it caused)."""
        since = self.mark()
        data = self.reply(*self.send(name, parameters, **options))
        return data["state"], data["message"], self.calls(since)

    # --- what the relay saw --------------------------------------------------

    def status(self):
        """The printer status as the relay's state messages built it up."""
        status = {}
        for message in list(self.connection.received):
            if not isinstance(message, dict):
                continue
            if message.get("type") == "printer.state.snapshot":
                status = json.loads(json.dumps(message["data"].get("status") or {}))
            elif message.get("type") == "printer.state.delta":
                for name, fields in (message["data"].get("status") or {}).items():
                    status.setdefault(name, {}).update(fields)
        return status

    def wait_status(self, predicate, what, timeout=30.0):
        return self.relay.wait_for(lambda: predicate(self.status()), timeout, what)

    def field(self, status, name, key):
        return (status.get(name) or {}).get(key)

    def capabilities(self):
        found = [m for m in self.connection.received
                 if isinstance(m, dict) and m.get("type") == "capabilities.snapshot"]
        return found[-1]["data"]

    # --- the local management API --------------------------------------------

    def set_remote_gcode(self, enabled):
        """Changes the local raw G-code switch through a local session."""
        _, identity = self.agent.get_json("/local/v3/identity")
        client_key = ec.generate_private_key(ec.SECP256R1())
        client_pem = client_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")
        binding = json.loads((self.agent.data_dir / "device-binding.json").read_bytes())
        grant = self.platform_key.sign({
            "deviceId": identity["deviceId"], "bindingId": binding["bindingId"],
            "expiresAt": int(time.time()) + 300, "grantVersion": binding["grantVersion"],
            "clientPublicKey": client_pem, "permissions": ["remote_gcode"]})
        challenge = self.agent.request("POST", "/local/v3/auth/challenge").json()
        signature = client_key.sign(challenge["nonce"].encode("ascii"), ec.ECDSA(hashes.SHA256()))
        verified = self.agent.request("POST", "/local/v3/auth/verify", body={
            "grant": grant, "challengeId": challenge["challengeId"],
            "clientSignature": base64.urlsafe_b64encode(signature).rstrip(b"=").decode("ascii")})
        assert verified.status == 200, verified.text
        token = verified.json()["sessionToken"]
        answer = self.agent.request("PUT", "/local/v3/remote-gcode", body={"enabled": enabled},
                                    headers={"Authorization": "Bearer " + token})
        assert answer.status == 200, answer.text
        assert answer.json()["enabled"] is enabled


def welcomed(relay, after=None):
    """The latest open connection (other than `after`) once its snapshots arrived."""
    def ready():
        connection = next((c for c in reversed(relay.connections) if c.open), None)
        if connection is not None and connection is not after and connection.types()[1:4] == AFTER_WELCOME:
            return connection
        return None
    return relay.wait_for(ready, 30, "a welcomed relay connection")


def printer_announced(connection):
    """Whether the cloud's latest capabilities are those of the observed
    printer: the double's job queue shows only once the agent has read
    Moonraker, whether in the welcome's capabilities or in later ones."""
    found = [m for m in list(connection.received)
             if isinstance(m, dict) and m.get("type") == "capabilities.snapshot"]
    return bool(found) and found[-1]["data"]["features"].get("jobQueue") is True


@pytest.fixture
def profile():
    """What the cloud asks the agent to relay; a test may parametrize it."""
    return PROFILE


@pytest.fixture
def printer(start_agent, cloud, platform_key, moonraker, profile):
    relay = cloud.relay
    relay.profile = profile
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    _, identity = agent.get_json("/local/v3/identity")
    ticket = platform_key.binding_ticket(identity, binding_id="bnd_e2e_commands")
    response = agent.request("POST", "/local/v3/bind", body={"bindingTicket": ticket})
    assert response.status == 200, response.text

    connection = welcomed(relay)
    # Healthy: observer running, cloud authorized and the printer state fresh.
    wait_until(lambda: agent.request("GET", "/local/v3/health").status == 200, what="a healthy agent")
    # The observed printer's capabilities follow its first state; health can
    # be reached before they are sent.
    relay.wait_for(lambda: printer_announced(connection), what="the capabilities of the observed printer")
    double = Printer(agent, relay, moonraker, connection, platform_key)
    yield double
    assert connection.problems == []


def check_table(printer, table):
    """Runs each row; `expected` is the list of Moonraker calls, or a
    predicate over them."""
    for name, parameters, state, message, expected in table:
        got_state, got_message, calls = printer.run(name, parameters)
        assert (got_state, got_message) == (state, message), (name, parameters, calls)
        assert expected(calls) if callable(expected) else calls == expected, (name, parameters, calls)


def jogged(move):
    """A jog's calls: its move between a save and a restore of one state."""
    def check(calls):
        if len(calls) != 3:
            return False
        saved = re.fullmatch(r"SAVE_GCODE_STATE NAME=(QUORVEL_JOG_[0-9]{13})", calls[0][2]["script"])
        return saved is not None and calls[0][:2] == gcode("")[:2] and calls[1:] == [
            gcode(move), gcode(f"RESTORE_GCODE_STATE NAME={saved[1]} MOVE=0")]
    return check


def test_idle_printer_commands_reach_moonraker_as_their_exact_gcode(printer):
    features = printer.capabilities()
    odd_name = "sub dir/ünï #1 cube.gcode"
    printer.moonraker.control("PUT", "/_double/files/gcodes/" + urllib.parse.quote(odd_name))
    check_table(printer, [
        # Motion, the jog bracketed by a saved and a restored G-code state.
        ("motion.home", {"axes": "zx"}, "succeeded", "", [gcode("G28 Z X")]),
        ("motion.home", {"axes": "xyz"}, "succeeded", "", [gcode("G28 X Y Z")]),
        ("motion.jog", {"axis": "x", "distanceMm": 10, "speedMmPerSecond": 50}, "succeeded", "",
         jogged("G91\nG0 X10 F3000")),
        ("motion.jog", {"axis": "Z", "distanceMm": -0.05, "speedMmPerSecond": 5}, "succeeded", "",
         jogged("G91\nG0 Z-0.05 F300")),
        ("motion.jog", {"axis": "X", "distanceMm": 50.5, "speedMmPerSecond": 50}, "failed",
         "Jog exceeds safety limit", []),
        ("motion.set_speed_factor", {"percent": 120}, "succeeded", "", [gcode("M220 S120")]),
        ("motion.set_extrude_factor", {"percent": 95.5}, "succeeded", "", [gcode("M221 S95.5")]),
        ("motion.disable_motors", {}, "succeeded", "", [gcode("M84")]),
        # Heaters and fans.
        ("heater.set_target", {"heater": "heater_bed", "target": 60}, "succeeded", "",
         [gcode("SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=60")]),
        ("heater.set_target", {"heater": "exhaust_fan", "target": 45.5, "kind": "temperatureFan"}, "succeeded",
         "", [gcode("SET_TEMPERATURE_FAN_TARGET temperature_fan=exhaust_fan target=45.5")]),
        ("heater.set_target", {"heater": "heater_bed", "target": 400.5}, "failed", "Invalid heater target", []),
        ("fan.set_speed", {"fan": "fan", "percent": 50}, "succeeded", "", [gcode("M106 S127")]),
        ("fan.set_speed", {"fan": "aux", "percent": 33.3}, "succeeded", "",
         [gcode("SET_FAN_SPEED FAN=aux SPEED=0.333")]),
        ("fan.set_speed", {"fan": "fan", "percent": "50"}, "failed", "Invalid percent", []),
        ("extruder.set_pressure_advance", {"extruder": "extruder", "advance": 0.045, "smoothTime": 0.04},
         "succeeded", "", [gcode("SET_PRESSURE_ADVANCE EXTRUDER=extruder ADVANCE=0.045 SMOOTH_TIME=0.04")]),
        ("extruder.set_pressure_advance", {"extruder": "extruder1", "advance": 0.045}, "failed",
         "Only the active extruder may be controlled", []),
        # Lighting (the recorded printer has an output pin), macros.
        ("lighting.set", {"component": "caselight", "enabled": False}, "succeeded", "",
         [gcode("SET_PIN PIN=caselight VALUE=0")]),
        ("macro.execute", {"name": "HELLO"}, "succeeded", "", [gcode("HELLO")]),
        ("macro.execute", {"name": "GREET", "arguments": {"name": "it's me"}}, "succeeded", "",
         [gcode("GREET NAME='it'\"'\"'s me'")]),
        ("macro.execute", {"name": "GREET", "arguments": {"name": "x\nM112"}}, "failed",
         "Invalid macro argument value", []),
        # Files.
        ("file.delete", {"filename": "benchy_cura.gcode"}, "succeeded", "",
         [("DELETE", "/server/files/gcodes/benchy_cura.gcode", None)]),
        ("file.delete", {"filename": odd_name}, "succeeded", "", [("DELETE", "/server/files/gcodes/" + odd_name, None)]),
        ("file.delete", {"filename": "gone.gcode"}, "failed", "Moonraker rejected command",
         [("DELETE", "/server/files/gcodes/gone.gcode", None)]),
        ("file.delete", {"filename": "../printer.cfg"}, "failed", "Invalid filename", []),
    ])
    assert features["features"]["lighting"] is True, features


def test_manual_extrusion_waits_for_a_hot_extruder_and_restores_the_gcode_state(printer):
    move = {"extruder": "extruder", "distanceMm": -2.5, "speedMmPerSecond": 2}
    assert printer.run("extruder.manual_move", move)[:3] == (
        "failed", "Extruder is below the safe extrusion temperature", [])
    assert printer.run("heater.set_target", {"heater": "extruder", "target": 210})[2] == [
        gcode("SET_HEATER_TEMPERATURE HEATER=extruder TARGET=210")]
    printer.moonraker.control("POST", "/_double/periodic", {"interval": 0.25, "heaters": True})
    printer.wait_status(lambda s: printer.field(s, "extruder", "can_extrude") is True, "a hot extruder")

    since = printer.mark()
    data = printer.reply(*printer.send("extruder.manual_move", move, request_id="req-2024_05:abc"))
    assert data == {"requestId": "req-2024_05:abc", "state": "succeeded", "message": ""}
    assert printer.calls(since) == [
        gcode("SAVE_GCODE_STATE NAME=QUORVEL_EXTRUDE_req202405abc"),
        gcode("M83\nG1 E-2.5 F120"),
        gcode("RESTORE_GCODE_STATE NAME=QUORVEL_EXTRUDE_req202405abc MOVE=0")]

    check_table(printer, [
        ("extruder.manual_move", dict(move, distanceMm=50.1), "failed",
         "Manual extrusion distance exceeds safety limit", []),
        ("extruder.manual_move", dict(move, extruder="extruder1"), "failed",
         "Only the active extruder may be controlled", []),
        ("extruder.manual_move", dict(move, purge=True), "failed", "Invalid parameters", []),
    ])


def test_print_control_during_a_print(printer):
    printer.moonraker.control("POST", "/_double/print", {"print_seconds": None, "print_update_interval": 60})
    assert printer.run("print.start", {"filename": "  cube_prusa.gcode "}) == (
        "succeeded", "", [("POST", "/printer/print/start", {"filename": "cube_prusa.gcode"})])
    status = printer.wait_status(
        lambda s: printer.field(s, "print_stats", "state") == "printing"
        and printer.field(s, "exclude_object", "current_object") and s, "a running print")
    current = printer.field(status, "exclude_object", "current_object")
    others = [o["name"] for o in printer.field(status, "exclude_object", "objects") if o["name"] != current]
    assert others

    check_table(printer, [
        ("print.start", {"filename": "bracket_orca.gcode"}, "failed", "Command is blocked while a print is active",
         []),
        ("motion.home", {"axes": "xy"}, "failed", "Command is blocked while a print is active", []),
        ("motion.jog", {"axis": "x", "distanceMm": 1, "speedMmPerSecond": 5}, "failed",
         "Command is blocked while a print is active", []),
        ("macro.execute", {"name": "HELLO"}, "succeeded", "", [gcode("HELLO")]),
        ("print.exclude_object", {"objectName": others[0]}, "failed", "Only the current object may be excluded", []),
        ("print.exclude_object", {"objectName": "no such object"}, "failed", "Object is not available for exclusion",
         []),
        ("print.exclude_object", {"objectName": current}, "succeeded", "",
         [gcode("EXCLUDE_OBJECT NAME=" + current)]),
        ("motion.set_speed_factor", {"percent": 300}, "succeeded", "", [gcode("M220 S300")]),
        ("motion.set_extrude_factor", {"percent": 151}, "failed", "Percent is outside active-print limits", []),
        ("fan.set_speed", {"fan": "fan", "percent": 100}, "succeeded", "", [gcode("M106 S255")]),
        ("print.pause", {"ignored": 1}, "succeeded", "", [gcode("PAUSE")]),
    ])
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "paused", "a paused print")
    check_table(printer, [
        ("print.resume", {}, "succeeded", "", [gcode("RESUME")]),
        ("print.cancel", {}, "succeeded", "", [gcode("CANCEL_PRINT")]),
    ])
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "cancelled", "a cancelled print")
    assert printer.run("motion.home", {"axes": "x"})[:3] == ("succeeded", "", [gcode("G28 X")])


def test_every_move_reaches_klipper_as_asked_or_not_at_all(printer):
    """Klipper splits "X1e-05" at its "e" into X=1 and E=-05: a 1 mm move and a
    retraction. Every number goes out in plain decimal form, and a move too
    small to be written is refused."""
    printer.moonraker.control("POST", "/_double/status", {"status": {"extruder": {
        "temperature": 210.0, "target": 210.0, "can_extrude": True}}})
    printer.wait_status(lambda s: printer.field(s, "extruder", "can_extrude") is True, "a hot extruder")
    jog = "Jog exceeds safety limit"
    rows = [
        # axis (E: manual extrusion), distance, speed, the refusal or None
        ("X", 0.00001, 50, jog),
        ("X", 10, 0.0000001, jog),
        ("Z", 0.0000999, 5, None),
        ("Y", -0.05, 5, None),
        ("X", 1, 0.0001, None),
        ("E", 0.00001, 2, "Manual extrusion distance exceeds safety limit"),
        ("E", 5, 0.00000001, "Manual extrusion speed exceeds safety limit"),
        ("E", -2.5, 0.001, None),
    ]
    for axis, distance, speed, refusal in rows:
        if axis == "E":
            name, mode, parameters = "extruder.manual_move", ("M83", "G1"), {
                "extruder": "extruder", "distanceMm": distance, "speedMmPerSecond": speed}
        else:
            name, mode, parameters = "motion.jog", ("G91", "G0"), {
                "axis": axis, "distanceMm": distance, "speedMmPerSecond": speed}
        state, message, calls = printer.run(name, parameters)
        if refusal is not None:
            assert (state, message, calls) == ("failed", refusal, []), (name, parameters, calls)
            continue
        assert (state, message, len(calls)) == ("succeeded", "", 3), (name, parameters, calls)
        lines = calls[1][2]["script"].split("\n")
        assert [klipper_reads(line)[0] for line in lines] == list(mode), lines
        command, values = klipper_reads(lines[1])
        assert sorted(values) == sorted({command[0], axis, "F"}), lines
        assert abs(float(values[axis]) - distance) <= 0.00005, lines
        assert abs(float(values["F"]) - speed * 60) <= 0.0005, lines


def test_motion_right_after_a_print_start_is_refused(printer):
    """Klipper reports a started print with its next status batch, after
    Moonraker's answer: what follows the start still meets the print."""
    moonraker = printer.moonraker
    moonraker.control("POST", "/_double/settings", {"print_report_delay": 0.3, "print_seconds": None,
                                                    "print_update_interval": 60})
    since = printer.mark()
    sent = [printer.send("print.start", {"filename": "cube_prusa.gcode"}),
            printer.send("motion.home", {"axes": "xyz"}),
            printer.send("motion.disable_motors", {}),
            printer.send("motion.jog", {"axis": "z", "distanceMm": 1, "speedMmPerSecond": 5})]
    results = [printer.reply(*request) for request in sent]
    assert results[0]["state"] == "succeeded"
    assert [(r["state"], r["message"]) for r in results[1:]] == [
        ("failed", "Command is blocked while a print is active")] * 3
    assert printer.calls(since) == [("POST", "/printer/print/start", {"filename": "cube_prusa.gcode"})]
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "printing", "the print reported")
    assert printer.run("motion.home", {"axes": "x"}) == ("failed", "Command is blocked while a print is active", [])


def test_stops_go_out_whenever_moonraker_may_answer(printer):
    agent, moonraker = printer.agent, printer.moonraker
    moonraker.control("POST", "/_double/settings", {"print_seconds": None, "print_update_interval": 60})
    assert printer.run("print.start", {"filename": "cube_prusa.gcode"})[0] == "succeeded"
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "printing", "a running print")
    # Moonraker's WebSocket drops and cannot open again; its HTTP API answers.
    moonraker.control("POST", "/_double/faults/http", {"method": "GET", "path": "/websocket", "status": 503})
    moonraker.control("POST", "/_double/ws/drop", {"mode": "abort"})
    wait_until(lambda: health(agent)["moonraker"] == "offline", what="Moonraker's socket seen down")
    check_table(printer, [
        ("print.pause", {}, "succeeded", "", [gcode("PAUSE")]),
        ("print.cancel", {}, "succeeded", "", [gcode("CANCEL_PRINT")]),
        ("motion.home", {"axes": "x"}, "failed", "Printer is offline", []),
        ("printer.emergency_stop", {}, "succeeded", "", [("POST", "/printer/emergency_stop", {})]),
    ])
    # Klippy seen shut down is stopped already.
    moonraker.control("DELETE", "/_double/faults/http")
    printer.wait_status(lambda s: printer.field(s, "webhooks", "state") == "shutdown", "a shut-down printer")
    assert printer.run("printer.emergency_stop", {}) == ("failed", "Printer is already shut down", [])
    # Moonraker refuses connections: the answer says so.
    moonraker.control("POST", "/_double/offline", {"seconds": 60})
    wait_until(lambda: health(agent)["moonraker"] == "offline", what="Moonraker seen offline")
    for name in ("printer.emergency_stop", "print.pause"):
        request_id = "refused-" + name
        assert printer.reply(*printer.send(name, request_id=request_id)) == {
            "requestId": request_id, "state": "failed", "message": "Moonraker refused the connection"}


def test_the_job_queue_starts_only_where_a_print_may_start(printer):
    printer.moonraker.control("POST", "/_double/status", {"status": {"print_stats": {"state": "error"}}})
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "error", "a print ended in error")
    refused = "Printer state does not permit starting a print"
    check_table(printer, [
        ("job_queue.add", {"filename": "cube_prusa.gcode"}, "succeeded", "",
         [("POST", "/server/job_queue/job", {"filenames": ["cube_prusa.gcode"], "reset": False})]),
        ("print.start", {"filename": "cube_prusa.gcode"}, "failed", refused, []),
        ("job_queue.start", {}, "failed", refused, []),
    ])
    queue = printer.moonraker.control("GET", "/_double/state")["queue"]
    assert [job["filename"] for job in queue["queued_jobs"]] == ["cube_prusa.gcode"]


def test_job_queue_commands(printer):
    assert printer.capabilities()["features"]["jobQueue"] is True
    check_table(printer, [
        ("job_queue.add", {"filename": "cube_prusa.gcode"}, "succeeded", "",
         [("POST", "/server/job_queue/job", {"filenames": ["cube_prusa.gcode"], "reset": False})]),
        ("job_queue.add", {"filename": "bracket_orca.gcode"}, "succeeded", "",
         [("POST", "/server/job_queue/job", {"filenames": ["bracket_orca.gcode"], "reset": False})]),
        ("job_queue.add", {"filename": "a.gcode", "reset": True}, "failed", "Invalid parameters", []),
        ("job_queue.clear", {"all": True}, "failed", "Invalid parameters", []),
    ])
    jobs = printer.moonraker.control("GET", "/_double/state")["queue"]["queued_jobs"]
    assert [job["filename"] for job in jobs] == ["cube_prusa.gcode", "bracket_orca.gcode"]
    first, second = jobs[0]["job_id"], jobs[1]["job_id"]

    since = printer.mark()
    check_table(printer, [
        ("job_queue.jump", {"jobId": " %s " % second}, "succeeded", "",
         [("POST", "/server/job_queue/jump", {"job_id": second})]),
        ("job_queue.remove", {"jobId": first}, "succeeded", "",
         [("DELETE", "/server/job_queue/job", {"job_ids": [first]})]),
        # The queue is read again first: a job that has gone is not sent.
        ("job_queue.remove", {"jobId": first}, "failed", "Queue job is no longer available", []),
        ("job_queue.jump", {"jobId": second.lower() if second.lower() != second else "x" + second}, "failed",
         "Queue job is no longer available", []),
        ("job_queue.pause", {}, "succeeded", "", [("POST", "/server/job_queue/pause", {})]),
        ("job_queue.clear", {}, "succeeded", "", [("DELETE", "/server/job_queue/job", {"all": True})]),
    ])
    assert len(printer.queue_reads(since)) >= 4
    assert printer.moonraker.control("GET", "/_double/state")["queue"]["queued_jobs"] == []


def test_emergency_stop_then_fault_recovery(printer):
    check_table(printer, [
        ("printer.emergency_stop", {"reason": "x"}, "failed", "Emergency stop parameters must be empty", []),
        ("klipper.restart", {}, "failed", "Printer state does not permit fault recovery", []),
        ("printer.emergency_stop", {}, "succeeded", "", [("POST", "/printer/emergency_stop", {})]),
    ])
    printer.wait_status(lambda s: printer.field(s, "webhooks", "state") == "shutdown", "a shut-down printer")
    check_table(printer, [
        ("motion.home", {"axes": "x"}, "failed", "Printer is offline", []),
        ("klipper.restart", {"now": True}, "failed", "Restart parameters must be empty", []),
        ("klipper.restart", {}, "succeeded", "", [gcode("RESTART")]),
    ])
    printer.wait_status(lambda s: printer.field(s, "webhooks", "state") == "ready", "a printer ready again",
                        timeout=60)
    wait_until(lambda: printer.run("motion.home", {"axes": "y"})[0] == "succeeded", what="commands again")


def test_raw_gcode_follows_the_local_switch(printer):
    raw = " G28\nG1 X10 F3000 ; to the side\n"
    off = "Remote raw G-code is disabled locally"
    assert printer.capabilities()["features"]["rawGcode"] is False
    check_table(printer, [
        ("raw.gcode", {"script": raw}, "failed", off, []),
        # A macro named like a G, M or T command is raw G-code by another name.
        ("macro.execute", {"name": "G28"}, "failed", off, []),
        ("macro.execute", {"name": "m104", "arguments": {"s": "200"}}, "failed", off, []),
        ("macro.execute", {"name": "T0"}, "failed", off, []),
        # So is every other Klipper command: only the printer's macros run as macros.
        ("macro.execute", {"name": "FORCE_MOVE", "arguments": {"stepper": "stepper_z", "distance": "-20",
                                                              "velocity": "5"}}, "failed", off, []),
        ("macro.execute", {"name": "SET_KINEMATIC_POSITION", "arguments": {"z": "0"}}, "failed", off, []),
        ("macro.execute", {"name": "FIRMWARE_RESTART"}, "failed", off, []),
        ("macro.execute", {"name": "set_heater_temperature", "arguments": {"heater": "extruder", "target": "500"}},
         "failed", off, []),
        ("macro.execute", {"name": "HELLO"}, "succeeded", "", [gcode("HELLO")]),
        ("macro.execute", {"name": "hello"}, "succeeded", "", [gcode("hello")]),
    ])
    printer.set_remote_gcode(True)
    # The cloud hears of the switch through fresh capabilities.
    printer.relay.wait_for(lambda: printer.capabilities()["features"]["rawGcode"] is True, 10, "new capabilities")
    check_table(printer, [
        # The script goes to Klipper exactly as it came, line breaks and all.
        ("raw.gcode", {"script": raw}, "succeeded", "", [gcode(raw)]),
        ("raw.gcode", {"script": " \n\t"}, "failed", "Missing script", []),
        ("macro.execute", {"name": "m104", "arguments": {"s": "200"}}, "succeeded", "", [gcode("m104 S200")]),
    ])
    # Raw G-code stays off limits during a print.
    printer.moonraker.control("POST", "/_double/print", {"print_seconds": None})
    assert printer.run("print.start", {"filename": "cube_prusa.gcode"})[0] == "succeeded"
    printer.wait_status(lambda s: printer.field(s, "print_stats", "state") == "printing", "a running print")
    check_table(printer, [
        ("raw.gcode", {"script": "M104 S0"}, "failed", "Command is blocked while a print is active", []),
        ("macro.execute", {"name": "G28"}, "failed", "Command is blocked while a print is active", []),
        ("macro.execute", {"name": "FORCE_MOVE", "arguments": {"stepper": "stepper_z", "distance": "-20"}},
         "failed", "Command is blocked while a print is active", []),
        ("macro.execute", {"name": "HELLO"}, "succeeded", "", [gcode("HELLO")]),
    ])
    printer.set_remote_gcode(False)
    assert printer.run("raw.gcode", {"script": "M117 hi"})[:3] == ("failed", off, [])


def test_macro_calls_follow_the_macros_klipper_has_after_a_restart(printer):
    off = "Remote raw G-code is disabled locally"
    check_table(printer, [
        ("macro.execute", {"name": "WAVE"}, "failed", off, []),
        ("macro.execute", {"name": "HELLO"}, "succeeded", "", [gcode("HELLO")]),
    ])
    # The configuration changes and Klipper restarts with one macro less and one more.
    printer.moonraker.control("POST", "/_double/objects",
                              {"add": {"gcode_macro WAVE": {}}, "remove": ["gcode_macro HELLO"]})
    printer.moonraker.control("POST", "/_double/klippy", {"sequence": [
        {"state": "disconnected", "after": 0}, {"state": "startup", "after": 0.5}, {"state": "ready", "after": 0.5}]})
    wait_until(lambda: printer.run("macro.execute", {"name": "WAVE"}) == ("succeeded", "", [gcode("WAVE")]),
               timeout=60, what="the new macro")
    assert printer.run("macro.execute", {"name": "HELLO"}) == ("failed", off, [])


def test_refused_commands_send_nothing(printer):
    assert printer.capabilities()["features"]["toolchanger"] is False
    home = {"axes": "X"}
    rows = [
        # Expiry, on arrival and as sent.
        ("motion.home", home, {"expires_at": now_ms() - 1}, "expired", ""),
        ("motion.home", home, {"expires_at": 0}, "expired", ""),
        ("no.such.command", {}, {"expires_at": 0}, "expired", ""),
        ("motion.home", home, {"ttl_ms": 10500}, "failed", "Command expiry exceeds ten seconds"),
        ("printer.emergency_stop", {}, {"ttl_ms": 5500}, "failed", "Emergency stop expiry exceeds five seconds"),
        ("motion.home", home, {"expires_at": "soon"}, "failed", "Invalid expiresAt"),
        # Names and parameters the executor does not take.
        ("no.such.command", {}, {}, "failed", "Unsupported command"),
        ("job_queue.shuffle", {}, {}, "failed", "Unsupported command"),
        ("motion.home", [], {}, "failed", "Invalid parameters"),
        # Policy: feature gates of what this printer lacks.
        ("tool.select", {"tool": 1}, {}, "failed", "Toolchanger is unavailable"),
        ("spool.assign", {"tool": 0, "spoolId": 3}, {}, "failed", "Spool assignment is unavailable"),
        ("firmware.restart", {}, {}, "failed", "Printer state does not permit fault recovery"),
        # Injection attempts stop at the validators.
        ("heater.set_target", {"heater": "extruder TARGET=0\nM104", "target": 200}, {}, "failed", "Invalid heater"),
        ("fan.set_speed", {"fan": "fan;M112", "percent": 10}, {}, "failed", "Invalid fan"),
        ("lighting.set", {"component": "caselight\u0000"}, {}, "failed", "Invalid component"),
        ("print.start", {"filename": "cube_prusa.gcode\nM112"}, {}, "failed", "Invalid filename"),
        ("motion.home", {"axes": "X\nM112"}, {}, "failed", "Invalid home axes"),
        ("macro.execute", {"name": "HELLO\nM112"}, {}, "failed", "Invalid name"),
        ("macro.execute", {"name": "GREET", "arguments": {"name": "x\rM112"}}, {}, "failed",
         "Invalid macro argument value"),
        ("print.exclude_object", {"objectName": "a\nM112"}, {}, "failed", "Object exclusion requires an active print"),
        ("extruder.set_pressure_advance", {"extruder": "extruder\nM112", "advance": 0.1}, {}, "failed",
         "Invalid extruder"),
    ]
    for name, parameters, options, state, message in rows:
        got = printer.run(name, parameters, **options)
        assert got == (state, message, []), (name, parameters, options, got)


def test_stale_printer_state_refuses_commands_but_not_the_emergency_stop(printer):
    # Moonraker stops answering the observer's status queries: the state ages.
    printer.moonraker.control("POST", "/_double/faults/ws", {"method": "printer.objects.query", "action": "skip"})
    wait_until(lambda: printer.run("motion.home", {"axes": "X"})[:3] == ("failed", "Printer state is stale", []),
               timeout=30, what="stale printer state")
    check_table(printer, [
        ("heater.set_target", {"heater": "extruder", "target": 0}, "failed", "Printer state is stale", []),
        ("printer.emergency_stop", {}, "succeeded", "", [("POST", "/printer/emergency_stop", {})]),
    ])


def test_a_request_id_runs_once_and_answers_only_its_own_command(printer):
    reused = "Request id was already used for another command"
    # The first run is held at Moonraker, so the second request joins it.
    printer.moonraker.control("POST", "/_double/faults/http",
                              {"method": "POST", "path": "/printer/gcode/script", "delay": 1.0, "count": 1})
    since = printer.mark()
    first = printer.send("motion.set_speed_factor", {"percent": 110}, request_id="dup-0001")
    second = printer.send("motion.set_speed_factor", {"percent": 110}, request_id="dup-0001")
    # The same id for another command while the run goes: refused, nothing runs.
    stop = printer.send("printer.emergency_stop", request_id="dup-0001")
    assert first[0] != second[0]
    assert printer.reply(*stop) == {"requestId": "dup-0001", "state": "failed", "message": reused}
    assert [printer.reply(*first), printer.reply(*second)] == [
        {"requestId": "dup-0001", "state": "succeeded", "message": ""}] * 2
    # Once stored, the same command gets the stored result; another command
    # under that id is refused: a stop that never happened is never reported done.
    for name, parameters in (("motion.set_speed_factor", {"percent": 300}), ("printer.emergency_stop", {}),
                             ("heater.set_target", {"heater": "extruder", "target": 300})):
        assert printer.reply(*printer.send(name, parameters, request_id="dup-0001")) == {
            "requestId": "dup-0001", "state": "failed", "message": reused}, name
    again = printer.send("motion.set_speed_factor", {"percent": 110}, request_id="dup-0001", ttl_ms=9000)
    assert printer.reply(*again) == {"requestId": "dup-0001", "state": "succeeded", "message": ""}
    assert printer.calls(since) == [gcode("M220 S110")]

    # A refusal is remembered too; the request is not tried again.
    since = printer.mark()
    expired = printer.reply(*printer.send("motion.home", {"axes": "X"}, request_id="dup-0002", expires_at=1))
    again = printer.reply(*printer.send("motion.home", {"axes": "X"}, request_id="dup-0002"))
    assert expired == again == {"requestId": "dup-0002", "state": "expired", "message": ""}
    assert printer.calls(since) == []


def test_sixty_four_commands_fill_the_queue_and_emergency_stops_still_start_up_to_sixty_eight(printer):
    relay, moonraker = printer.relay, printer.moonraker
    full_queue = "Command queue is full"
    done = printer.send("motion.set_speed_factor", {"percent": 100}, request_id="done-00")
    assert printer.reply(*done)["state"] == "succeeded"
    since = printer.mark()
    # One command is held at Moonraker; 63 more wait behind it in the lane.
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "POST", "path": "/printer/gcode/script", "action": "hold", "count": 1})
    held = printer.send("motion.set_speed_factor", {"percent": 105}, request_id="fill-00", ttl_ms=10000)
    moonraker.control("POST", "/_double/log/wait", {"kind": "http", "path": "/printer/gcode/script",
                                                   "since": since, "count": 1, "timeout": 20}, timeout=30)
    deadline = now_ms() + 6000
    waiting = [printer.send("motion.set_speed_factor", {"percent": 106}, request_id=f"fill-{i:02d}",
                            expires_at=deadline) for i in range(1, 64)]
    # At the cap only a new request id is refused. An id already answered
    # gets its answer (or, for another command, the refusal of a reused id);
    # an id whose run is going gets nothing now: that run answers it.
    full = printer.send("motion.home", {"axes": "X"}, request_id="fill-64")
    running = printer.send("motion.set_speed_factor", {"percent": 105}, request_id="fill-00")
    answered = printer.send("motion.set_speed_factor", {"percent": 100}, request_id="done-00")
    reused = printer.send("motion.home", {"axes": "X"}, request_id="done-00")
    assert printer.reply(*full) == {"requestId": "fill-64", "state": "failed", "message": full_queue}
    assert printer.reply(*answered) == {"requestId": "done-00", "state": "succeeded", "message": ""}
    assert printer.reply(*reused) == {"requestId": "done-00", "state": "failed",
                                      "message": "Request id was already used for another command"}

    # Emergency stops still find four places; the first is held at Moonraker.
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "POST", "path": "/printer/emergency_stop", "action": "hold", "count": 1})
    stops = [printer.send("printer.emergency_stop", request_id="stop-00", ttl_ms=5000)]
    moonraker.control("POST", "/_double/log/wait", {"kind": "http", "path": "/printer/emergency_stop",
                                                   "since": since, "count": 1, "timeout": 20}, timeout=30)
    stop_deadline = now_ms() + 4000
    stops += [printer.send("printer.emergency_stop", request_id=f"stop-{i:02d}", expires_at=stop_deadline)
              for i in range(1, 4)]
    refused = printer.send("printer.emergency_stop", request_id="stop-04")
    assert printer.reply(*refused) == {"requestId": "stop-04", "state": "failed", "message": full_queue}
    # A refusal without a usable request id answers with an empty one.
    envelope = relay.request("printer.command.request", {"name": "motion.home", "parameters": {}},
                             connection=printer.connection)
    assert relay.wait_reply(envelope)["data"] == {"requestId": "", "state": "failed", "message": full_queue}

    # The commands waiting for their lanes end when their expiry passes,
    # while Moonraker still holds the two in front of them.
    for envelope_id, request_id in waiting + stops[1:]:
        assert printer.reply(envelope_id, request_id, timeout=max(0, deadline - now_ms()) / 1000 + 10) == {
            "requestId": request_id, "state": "expired", "message": ""}
    assert printer.calls(since) == [gcode("M220 S105"), ("POST", "/printer/emergency_stop", {})]
    moonraker.control("POST", "/_double/faults/http/release")
    assert printer.reply(*held)["state"] in ("succeeded", "failed")
    assert printer.reply(*stops[0]) == {"requestId": "stop-00", "state": "succeeded", "message": ""}
    assert not [m for _, m in relay.messages if isinstance(m, dict) and m.get("replyTo") == running[0]]
    assert printer.calls(since) == [gcode("M220 S105"), ("POST", "/printer/emergency_stop", {})]

    # The places are free again: the next command is judged on its own, by
    # the shut-down state that Klippy's notification brings.
    printer.wait_status(lambda s: printer.field(s, "webhooks", "state") == "shutdown", "a shut-down printer")
    assert printer.run("motion.home", {"axes": "X"}) == ("failed", "Printer is offline", [])


def local_run_command():
    """The body of the curl line that scripts/run prints."""
    script = (pathlib.Path(__file__).resolve().parents[2] / "scripts" / "run").read_text()
    body = re.search(r"-d '(\{.*\})'\"$", script, re.M)[1]
    return body.replace('\\"', '"').encode("utf-8")


def test_the_local_run_sends_commands_from_the_cloud_double(start_agent, authority, platform_key, moonraker,
                                                           tmp_path):
    """scripts/run's way in: the cloud double run alone takes a command over
    HTTPS, sends it on its relay and answers the result with the Moonraker
    requests it caused."""
    doubles = pathlib.Path(__file__).resolve().parent / "doubles"
    cert, key = authority.issue_server("localhost")
    port_file = tmp_path / "cloud.port"
    process = subprocess.Popen(
        ["/usr/bin/python3", str(doubles / "cloud_double.py"), "--cert", str(cert), "--key", str(key),
         "--port", "0", "--port-file", str(port_file), "--moonraker-url", moonraker.url],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    agent = None
    try:
        wait_until(lambda: port_file.exists() or process.poll() is not None, what="the cloud double")
        assert process.poll() is None, process.stderr.read()
        cloud_port = int(port_file.read_text())
        base = f"https://localhost:{cloud_port}"
        context = ssl.create_default_context(cafile=str(authority.ca_file))

        def post(body):
            request = urllib.request.Request(base + "/_double/command", data=body, method="POST")
            try:
                with urllib.request.urlopen(request, context=context, timeout=30) as answer:
                    return answer.status, json.load(answer)
            except urllib.error.HTTPError as error:
                return error.code, json.load(error)

        assert post(b'{"name": "motion.home"}') == (503, {"error": "no agent is connected to the relay"})
        agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url, QUORVEL_CLOUD_WS_URL=f"wss://localhost:{cloud_port}/ws/v4/device",
                            QUORVEL_CLOUD_HTTP_URL=base)
        _, identity = agent.get_json("/local/v3/identity")
        ticket = platform_key.binding_ticket(identity, binding_id="bnd_e2e_local_run")
        assert agent.request("POST", "/local/v3/bind", body={"bindingTicket": ticket}).status == 200
        wait_until(lambda: agent.request("GET", "/local/v3/health").status == 200, what="a healthy agent")

        status, answer = post(b'{"name": "motion.home", "parameters": {"axes": "XY"}}')
        assert status == 200, answer
        assert answer["result"] == {"requestId": answer["request"]["requestId"], "state": "succeeded", "message": ""}
        assert answer["moonraker"] == ['POST /printer/gcode/script {"script": "G28 X Y"}']
        status, answer = post(b'{"name": "raw.gcode", "parameters": {"script": "M112"}}')
        assert answer["result"]["message"] == "Remote raw G-code is disabled locally"
        assert answer["moonraker"] == []
        assert post(b"[]")[0] == 400

        # scripts/run starts a long print: motion is refused once the agent
        # sees it, and the command its printed curl line sends still passes.
        moonraker.control("POST", "/_double/print", {"print_seconds": None, "print_update_interval": 60})
        moonraker.control("POST", "/printer/print/start", {"filename": "cube_prusa.gcode"})

        def home_refused():
            _, answer = post(b'{"name": "motion.home", "parameters": {"axes": "XY"}}')
            return answer["result"]["message"] == "Command is blocked while a print is active"
        wait_until(home_refused, what="motion refused during the print")
        status, answer = post(local_run_command())
        assert status == 200, answer
        assert answer["result"]["state"] == "succeeded", answer
        assert len(answer["moonraker"]) == 1 and answer["moonraker"][0].startswith("POST /printer/gcode/script")
    finally:
        # The agent leaves first: the double's shut-down waits for open sockets.
        if agent is not None:
            assert agent.stop() == 0
        process.terminate()
        process.wait(30)


def test_a_dispatched_emergency_stop_outlives_the_relay_connection(printer):
    moonraker, relay = printer.moonraker, printer.relay
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "POST", "path": "/printer/emergency_stop", "action": "hold", "count": 1})
    since = printer.mark()
    envelope_id, _ = printer.send("printer.emergency_stop", request_id="stop-on-drop")
    moonraker.control("POST", "/_double/log/wait", {"kind": "http", "path": "/printer/emergency_stop",
                                                   "since": since, "count": 1, "timeout": 20}, timeout=30)
    first = printer.connection
    relay.drop(first)
    # The new session is up, so the old one's authorization has been cleared
    # and its command tasks cancelled; Moonraker still gets to answer the stop.
    printer.connection = welcomed(relay, after=first)
    moonraker.control("POST", "/_double/faults/http/release")
    wait_until(lambda: moonraker.control("GET", "/_double/state")["klippy"]["state"] == "shutdown",
               what="the printer shut down")
    assert printer.calls(since) == [("POST", "/printer/emergency_stop", {})]
    stop = [e for e in moonraker.control("GET", f"/_double/log?kind=http&since={since}")["entries"]
            if e["path"] == "/printer/emergency_stop"]
    assert "client_gone" not in stop[0], "the agent gave up on the emergency stop"
    assert all(m.get("replyTo") != envelope_id for _, m in relay.messages if isinstance(m, dict))
    # Its outcome was never confirmed to the agent's cloud session; asked
    # again, the request id gets that stored answer and runs no second time.
    again = printer.reply(*printer.send("printer.emergency_stop", request_id="stop-on-drop"))
    assert again == {"requestId": "stop-on-drop", "state": "unknown", "message": UNCONFIRMED}
    assert printer.calls(since) == [("POST", "/printer/emergency_stop", {})]


def test_moonraker_outcomes_sort_into_result_states(printer):
    moonraker = printer.moonraker
    printer.run("motion.home", {"axes": "xyz"})
    moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 210.0, "target": 210.0,
                                                                          "can_extrude": True}}})
    printer.wait_status(lambda s: printer.field(s, "extruder", "can_extrude") is True, "a hot extruder")
    rejected, unconfirmed = ("failed", "Moonraker rejected command"), ("unknown", UNCONFIRMED)
    jog = ("motion.jog", {"axis": "y", "distanceMm": 5, "speedMmPerSecond": 10})
    extrude = ("extruder.manual_move", {"extruder": "extruder", "distanceMm": 1, "speedMmPerSecond": 1})
    save, move, restore = "SAVE_GCODE_STATE", "G0", "RESTORE_GCODE_STATE"

    def rule(match):
        return ("gcode", {"match": match, "result": "error", "message": "Klipper refused", "code": 400,
                          "count": 1})

    def http(**fault):
        return ("http", dict({"method": "POST", "path": "/printer/gcode/script", "count": 1}, **fault))

    rows = [
        # (fault, command, outcome, the G-code commands sent)
        (rule("M84"), ("motion.disable_motors", {}), rejected, ["M84"]),
        (http(status=409), ("motion.disable_motors", {}), rejected, ["M84"]),
        # Moonraker never acted on a redirect: the agent does not follow it.
        (http(status=302, headers={"Location": "/printer/gcode/elsewhere"}), ("motion.disable_motors", {}),
         rejected, ["M84"]),
        (http(status=500), ("motion.disable_motors", {}), unconfirmed, ["M84"]),
        (http(status=429), ("motion.disable_motors", {}), unconfirmed, ["M84"]),
        (http(action="drop"), ("motion.disable_motors", {}), unconfirmed, ["M84"]),
        # Jog: a refused save sends nothing more; a refused move is still
        # followed by the restore; once the move went out, a refused restore
        # leaves the outcome open (a retry could move twice).
        (rule(save), jog, rejected, [save]),
        (rule(move), jog, rejected, [save, "G91", restore]),
        (rule(restore), jog, unconfirmed, [save, "G91", restore]),
        # Extrusion: any failure after the save is unconfirmed.
        (rule(save), extrude, rejected, [save]),
        (rule("G1"), extrude, unconfirmed, [save, "M83", restore]),
        (rule(restore), extrude, unconfirmed, [save, "M83", restore]),
    ]
    since = printer.mark()
    for (kind, fault), (name, parameters), outcome, sent in rows:
        moonraker.control("DELETE", "/_double/gcode/rules")
        moonraker.control("DELETE", "/_double/faults/http")
        moonraker.control("POST", "/_double/gcode/rules" if kind == "gcode" else "/_double/faults/http", fault)
        state, message, calls = printer.run(name, parameters)
        words = [call[2]["script"].split()[0] for call in calls]
        assert ((state, message), words) == (outcome, sent), (fault, name, calls)
    paths = {e["path"] for e in moonraker.control("GET", f"/_double/log?kind=http&since={since}")["entries"]}
    assert "/printer/gcode/elsewhere" not in paths, "a redirect was followed"


MOTION_PROFILE = {"profile": "dashboard", "objects": dict(
    PROFILE["objects"], toolhead=["position", "extra_axes"], gcode_move=["gcode_position", "axis_map"],
    motion_report=["live_position"])}


@pytest.mark.parametrize("profile", [MOTION_PROFILE])
def test_an_extra_gcode_axis_keeps_the_printer_online_and_stoppable(printer):
    moonraker = printer.moonraker
    ws_since = moonraker.control("GET", "/_double/log?kind=ws&since=%d" % (1 << 62))["next"]
    relayed_since = len(printer.connection.received)
    # A manual stepper registered as G-code axis A: every position Klipper
    # reports has five elements from now on, in updates and query answers.
    moonraker.control("POST", "/_double/extra_axis", {"stepper": "aux_axis", "axis": "A"})
    assert printer.run("motion.jog", {"axis": "x", "distanceMm": 10, "speedMmPerSecond": 50})[:2] == ("succeeded", "")
    moved = [10.0, 0.0, 0.0, 0.0, 0.0]
    printer.wait_status(lambda s: printer.field(s, "motion_report", "live_position") == moved,
                        "the jog relayed with five-element positions")
    status = printer.status()
    # Relayed as Klipper reported it.
    double = moonraker.control("GET", "/_double/state")["status"]
    for name, key in (("toolhead", "position"), ("toolhead", "extra_axes"), ("gcode_move", "gcode_position"),
                      ("gcode_move", "axis_map"), ("motion_report", "live_position")):
        assert printer.field(status, name, key) == double[name][key], (name, key)
    assert status["toolhead"]["extra_axes"] == {"extruder": 3, "manual_stepper aux_axis": 4}

    # Query answers with five-element positions keep coming on the agent's one Moonraker socket.
    mark = moonraker.control("GET", "/_double/log?kind=ws&since=%d" % (1 << 62))["next"]
    moonraker.control("POST", "/_double/log/wait", {"kind": "ws", "dir": "in", "method": "printer.objects.query",
                                                    "since": mark, "count": 2, "timeout": 20})
    log = moonraker.control("GET", f"/_double/log?kind=ws&since={ws_since}")["entries"]
    assert [e["type"] for e in log if e["type"] in ("open", "close", "closed")] == []
    snapshots = [m for m in printer.connection.received[relayed_since:]
                 if isinstance(m, dict) and m.get("type") == "printer.state.snapshot"]
    assert [m for m in snapshots if not m["data"]["moonrakerOnline"]] == []
    response = printer.agent.request("GET", "/local/v3/health")
    assert response.status == 200, response.text
    assert response.json()["moonraker"] == "online"
    assert response.json()["lastErrors"]["moonraker"] is None

    assert printer.run("printer.emergency_stop", {}) == ("succeeded", "", [("POST", "/printer/emergency_stop", {})])
    printer.wait_status(lambda s: printer.field(s, "webhooks", "state") == "shutdown", "a shut-down printer")
