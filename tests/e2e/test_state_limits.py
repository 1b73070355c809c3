"""Values the relay cannot carry as the printer reports them: file and section
names Moonraker could not decode (a lone surrogate, as Python writes it),
NaN, texts past the relay's limits or too large together for one message.
Each is repaired or left out on its own; the printer stays online, the rest
keeps flowing, and the emergency stop reaches Moonraker."""
import time
import uuid

from support.agent import bind, health, wait_until
from support.state import AFTER_WELCOME, STATE_TYPES, field, messages, wait_state

UNDECODABLE = "b\udcc3ad"  # "b\xc3ad" as Python decodes it with surrogateescape
REPAIRED = "b\ufffdad"
WARNING = "warning: printer values the relay cannot carry as they came: "


def start(start_agent, cloud, platform_key, moonraker, profile):
    """A bound agent in front of the doubles; its welcomed relay connection."""
    relay = cloud.relay
    relay.profile = profile
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    connection = relay.wait_for(lambda: relay.connections and relay.connections[0].types()[1:4] == AFTER_WELCOME
                                and relay.connections[0], what="a welcomed relay connection")
    return agent, relay, connection


def states(connection, since=0):
    return messages(connection, since, STATE_TYPES)


def online(message):
    return message["type"] == "printer.state.snapshot" and message["data"]["moonrakerOnline"] is True


def offline_snapshots(connection, since=0):
    return [m for m in states(connection, since)
            if m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"] is not True]


def warnings(agent):
    return [line for line in agent.stderr_lines if line.startswith(WARNING)]


def command(relay, connection, name, parameters=None):
    """Runs one remote command; its result's (state, message)."""
    body = {"requestId": "req-" + uuid.uuid4().hex[:16], "name": name, "parameters": parameters or {},
            "expiresAt": int(time.time() * 1000) + 5000}
    data = relay.wait_reply(relay.request("printer.command.request", body, connection=connection))["data"]
    return data["state"], data["message"]


def test_refused_status_values_leave_the_printer_online_and_the_emergency_stop_working(
        start_agent, cloud, platform_key, moonraker):
    profile = {"profile": "dashboard", "objects": {"webhooks": ["state"],
                                                   "print_stats": ["state", "filename", "message"],
                                                   "extruder": ["temperature", "target"]}}
    agent, relay, connection = start(start_agent, cloud, platform_key, moonraker, profile)
    observed = wait_state(relay, connection, lambda m: online(m) and field(m, "extruder", "temperature") is not None,
                          what="the profile's snapshot")
    since = len(connection.received)
    log = moonraker.control("GET", "/_double/log?since=%d" % (1 << 62))["next"]

    # A print of a file whose name Moonraker could not decode, a message one
    # character past the relay's text limit, and a target Moonraker writes as NaN.
    moonraker.control("POST", "/_double/status", {"status": {
        "print_stats": {"state": "printing", "filename": UNDECODABLE + ".gcode", "message": "m" * 1048577},
        "extruder": {"target": float("nan")}}})
    printing = wait_state(relay, connection, lambda m: field(m, "print_stats", "state") == "printing", since=since,
                          what="the print")
    assert field(printing, "print_stats", "filename") == REPAIRED + ".gcode"
    body = wait_until(lambda: (lambda b: b["lastErrors"]["moonraker"] == "ValueError" and b)(health(agent)),
                      what="the refusal in health")
    assert body["moonraker"] == "online"

    # Klipper keeps them: later complete statuses bring them again, and the
    # printer goes on being followed, with a single warning.
    moonraker.control("POST", "/_double/log/wait", {"kind": "ws", "dir": "in", "method": "printer.objects.query",
                                                    "since": log, "count": 3, "timeout": 30})
    moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 42.5}}})
    wait_state(relay, connection, lambda m: field(m, "extruder", "temperature") == 42.5, since=since,
               what="a later change")
    assert offline_snapshots(connection, connection.received.index(observed)) == []
    assert all("message" not in (m["data"]["status"].get("print_stats") or {}) for m in states(connection, since))
    assert len(warnings(agent)) == 1, warnings(agent)
    for name in ("print_stats.filename (text repaired)", "print_stats.message (left out)",
                 "extruder.target (left out)"):
        assert name in warnings(agent)[0], warnings(agent)

    since = moonraker.control("GET", "/_double/log?kind=http&since=%d" % (1 << 62))["next"]
    assert command(relay, connection, "printer.emergency_stop") == ("succeeded", "")
    calls = moonraker.control("GET", "/_double/log?kind=http&since=%d" % since)["entries"]
    assert [e["path"] for e in calls if e["method"] == "POST"] == ["/printer/emergency_stop"]
    assert connection.problems == []


def test_a_section_name_moonraker_could_not_decode_keeps_the_printer_online(
        start_agent, cloud, platform_key, moonraker):
    # [heater_generic b<0xC3>ad] in printer.cfg: the object list and the
    # configuration settings name it with a lone surrogate.
    name = "heater_generic " + UNDECODABLE
    printer = moonraker.control("GET", "/_double/state")
    settings = dict(printer["status"]["configfile"]["settings"])
    settings[name.lower()] = {"heater_pin": "PA1", "max_temp": 120.0, "min_temp": 0.0}
    moonraker.control("POST", "/_double/status", {"status": {"configfile": {"settings": settings}}, "notify": False})
    moonraker.control("POST", "/_double/objects", {"add": {name: {"temperature": 21.0, "target": 0.0, "power": 0.0}}})

    profile = {"profile": "dashboard", "objects": {"webhooks": ["state"], "extruder": ["temperature", "target"]}}
    agent, relay, connection = start(start_agent, cloud, platform_key, moonraker, profile)
    observed = wait_state(relay, connection, lambda m: online(m) and field(m, "extruder", "temperature") is not None,
                          what="the printer online")
    assert name not in observed["data"]["availableObjects"]
    assert "extruder" in observed["data"]["metadata"]["settings"]
    assert not any(key.startswith("heater_generic b") for key in observed["data"]["metadata"]["settings"])
    assert command(relay, connection, "heater.set_target", {"heater": "extruder", "target": 200}) == ("succeeded", "")
    wait_state(relay, connection, lambda m: field(m, "extruder", "target") == 200.0, what="the new target")
    assert offline_snapshots(connection, connection.received.index(observed)) == []
    assert connection.problems == []


def test_values_too_large_together_for_one_message_never_stall_the_others(
        start_agent, cloud, platform_key, moonraker):
    profile = {"profile": "dashboard", "objects": {"print_stats": ["state", "message"],
                                                   "display_status": ["message"],
                                                   "extruder": ["temperature"]}}
    agent, relay, connection = start(start_agent, cloud, platform_key, moonraker, profile)
    observed = wait_state(relay, connection, lambda m: online(m) and field(m, "extruder", "temperature") is not None,
                          what="the profile's snapshot")
    since = len(connection.received)
    # Each within the relay's text limit; together more than one message carries.
    moonraker.control("POST", "/_double/status", {"status": {"print_stats": {"message": "p" * 600000},
                                                             "display_status": {"message": "d" * 600000}}})
    # Every temperature change reaches the cloud within the interval (one
    # second, the flush period and a busy machine's delays on top), as the
    # message it comes in was built.
    for step in range(10):
        temperature = 30.0 + step
        changed = time.time() * 1000
        moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": temperature}}})
        delta = wait_state(relay, connection, lambda m: field(m, "extruder", "temperature") == temperature,
                           since=since, timeout=15, what="temperature %s" % temperature)
        assert delta["timestamp"] - changed < 3000, (temperature, delta["timestamp"] - changed)
    texts = [(field(m, "print_stats", "message"), field(m, "display_status", "message")) for m in states(connection, since)]
    assert ("p" * 600000, None) in texts, "one text, and the other left out"

    # The cloud asks for the whole state: a snapshot that fits, on the same socket.
    since = len(connection.received)
    relay.request("printer.subscribe", profile, connection=connection)
    snapshot = wait_state(relay, connection, online, since=since, what="the snapshot asked for")
    assert field(snapshot, "print_stats", "message") == "p" * 600000
    assert field(snapshot, "display_status", "message") is None
    assert connection.open and len(relay.connections) == 1
    assert offline_snapshots(connection, connection.received.index(observed)) == []
    assert health(agent)["lastErrors"]["moonraker"] == "ValueError"
    assert len(warnings(agent)) == 1 and "display_status.message (left out)" in warnings(agent)[0], warnings(agent)
    assert connection.problems == []


def test_a_klippy_message_moonraker_could_not_decode_is_sent_repaired_once_subscribed(
        start_agent, cloud, platform_key, moonraker):
    profile = {"profile": "dashboard", "objects": {"webhooks": ["state"]}}
    agent, relay, connection = start(start_agent, cloud, platform_key, moonraker, profile)
    wait_state(relay, connection, online, what="the printer online")
    since = len(connection.received)
    message = "Unable to open file '%s.cfg'" % UNDECODABLE
    moonraker.control("POST", "/_double/klippy", {"state": "error", "message": message})
    wait_state(relay, connection, lambda m: field(m, "webhooks", "state") == "error", since=since,
               what="Klippy in error")
    # The cloud asks for Klippy's message after the error.
    relay.request("telemetry.profile.set", {"profile": "dashboard", "objects": {"webhooks": ["state", "state_message"]}},
                  connection=connection)
    reported = wait_state(relay, connection, lambda m: field(m, "webhooks", "state_message") is not None,
                          since=since, what="Klippy's message")
    assert field(reported, "webhooks", "state_message") == "Unable to open file '%s.cfg'" % REPAIRED
    assert reported["data"]["moonrakerOnline"] is True
    # Later snapshots go on the same way.
    mark = len(connection.received)
    relay.request("printer.subscribe", {"profile": "dashboard", "objects": {"webhooks": ["state", "state_message"]}},
                  connection=connection)
    again = wait_state(relay, connection, lambda m: m["type"] == "printer.state.snapshot", since=mark,
                       what="a later snapshot")
    assert field(again, "webhooks", "state_message") == "Unable to open file '%s.cfg'" % REPAIRED
    assert offline_snapshots(connection, since) == []
    assert health(agent)["moonraker"] == "online"
    assert connection.problems == []


def test_entries_the_relay_cannot_carry_are_left_out_of_resources_and_spools(
        start_agent, cloud, platform_key, moonraker):
    moonraker.control("POST", "/_double/history", {"jobs": [{"filename": UNDECODABLE + ".gcode"},
                                                            {"filename": "cube_prusa.gcode"}]})
    moonraker.control("POST", "/_double/job_queue", {"jobs": [UNDECODABLE + ".gcode", "nul\u0000.gcode",
                                                              "cube_prusa.gcode"]})

    def spool(number, name, remaining):
        return {"id": number, "remaining_weight": remaining, "filament": {"id": number, "name": name}}

    good = spool(4, "PLA Black", 750.0)
    moonraker.control("POST", "/_double/spoolman", {"mode": "running", "spools": [
        spool(1, "n" * 257, 100.0), spool(2, UNDECODABLE, 100.0), spool(3, "PETG", float("nan")), good]})

    profile = {"profile": "dashboard", "objects": {"webhooks": ["state"]}}
    agent, relay, connection = start(start_agent, cloud, platform_key, moonraker, profile)
    observed = wait_state(relay, connection, lambda m: online(m) and m["data"]["metadata"]["spools"] == [good],
                          what="the spools that the relay can carry")
    # A later change of a valid spool is published too.
    since = len(connection.received)
    changed = dict(good, remaining_weight=700.0)
    moonraker.control("POST", "/_double/spoolman", {"spools": [spool(2, UNDECODABLE, 100.0), changed],
                                                    "spool_id": 4})
    wait_state(relay, connection, lambda m: online(m) and m["data"]["metadata"]["spools"] == [changed], since=since,
               what="the changed spool")

    history = relay.wait_reply(relay.request("printer.print_history.request", {
        "requestId": "history-1", "start": 0, "limit": 10, "includeTotals": False}, connection=connection))
    assert history["type"] == "printer.print_history.snapshot", history["data"]
    assert [job["filename"] for job in history["data"]["result"]["jobs"]] == ["cube_prusa.gcode"]
    queue = relay.wait_reply(relay.request("printer.job_queue.request", {"requestId": "queue-1"},
                                           connection=connection))
    assert queue["type"] == "printer.job_queue.snapshot", queue["data"]
    assert [job["filename"] for job in queue["data"]["result"]["queued_jobs"]] == ["cube_prusa.gcode"]
    assert offline_snapshots(connection, connection.received.index(observed)) == []
    assert connection.problems == []
