"""The printer's state on its way to the cloud: the real agent between the
Moonraker double and the relay double. Snapshots after each welcome, deltas
at the profile's interval, critical changes at once, console lines, the
offline marking when Moonraker goes away and a fresh snapshot when it comes
back, and health while all of this runs."""
import json
import time

from doubles.relay_double import HANDSHAKE_HEADERS
from support.agent import bind, wait_until
from support.state import AFTER_WELCOME, STATE_TYPES, field, messages, wait_state

SNAPSHOT_KEYS = ["status", "availableObjects", "allowedObjects", "metadata", "metadataRevision", "moonrakerOnline"]
# What the cloud asks for right after each welcome.
PROFILE = {
    "profile": "dashboard",
    "objects": {
        "print_stats": ["state", "filename", "print_duration"],
        "virtual_sdcard": ["is_active", "progress"],
        "webhooks": ["state", "state_message"],
        "extruder": ["temperature", "target"],
        "heater_bed": ["temperature", "target"],
    },
}


def health(agent):
    response = agent.request("GET", "/local/v3/health")
    return response.status, response.json()


def welcomed(relay, number, timeout=30.0):
    """Connection number `number` once its three snapshots after the welcome arrived."""
    def ready():
        if len(relay.connections) < number:
            return None
        connection = relay.connections[number - 1]
        return connection if connection.types()[1:4] == AFTER_WELCOME else None
    return relay.wait_for(ready, timeout, f"relay connection {number} welcomed")


def observed(message):
    return message["type"] == "printer.state.snapshot" and message["data"]["moonrakerOnline"] is True


def offline(message):
    return message["type"] == "printer.state.snapshot" and message["data"]["moonrakerOnline"] is False


def check_snapshot(message, double_state):
    """A snapshot whose data are whole and agree with the Moonraker double."""
    data = message["data"]
    assert list(data) == SNAPSHOT_KEYS
    assert data["availableObjects"] == sorted(double_state["objects"])
    assert set(data["allowedObjects"]) <= set(data["availableObjects"])
    assert data["allowedObjects"] == sorted(data["allowedObjects"])
    assert list(data["metadata"]) == ["settings", "spools"]
    assert type(data["metadataRevision"]) is int
    for name, fields in data["status"].items():
        for key, value in fields.items():
            assert value == double_state["status"][name][key], (name, key)


def sequence_gaps(connection):
    """State messages lost within one state session: every message a flush
    emits carries the next number; an on-demand snapshot repeats the last."""
    gaps = []
    last = {}
    for message in messages(connection, types=STATE_TYPES):
        session, sequence = message["stateSessionId"], message["sequence"]
        before = last.get(session)
        if message["type"] == "printer.state.snapshot":
            fine = sequence in (0, 1) if before is None else sequence in (before, before + 1)
        else:
            fine = before is not None and sequence == before + 1
        if not fine:
            gaps.append((message["type"], session, before, sequence))
        last[session] = sequence
    return gaps


def test_a_bound_agent_keeps_the_clouds_picture_of_the_printer_live(start_agent, cloud, platform_key, moonraker):
    moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 201.5, "target": 210.0},
                                                             "heater_bed": {"temperature": 59.5, "target": 60.0}}})
    moonraker.control("POST", "/_double/console", {"lines": ["// printed before the agent came"]})
    relay = cloud.relay
    relay.profile = PROFILE
    # The first socket waits for a welcome that never comes, until the
    # printer is observed: the welcome on the next one then finds its state.
    relay.plans = ["stall"]
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key)
    wait_until(lambda: health(agent)[1]["moonraker"] == "online", what="the printer observed")
    stalled = relay.connections[0]
    assert stalled.types() == ["client.hello"], "nothing but the hello before a welcome"
    relay.drop(stalled)
    connection = welcomed(relay, 2)

    # A handshake signed by the device key, with the binding's credential.
    assert connection.handshake_ok, connection.handshake_reason
    assert [name for name, _ in connection.headers if name.startswith("X-Quorvel-")] == list(HANDSHAKE_HEADERS)
    assert connection.public_key_pem == identity["publicKey"]
    stored = json.loads((agent.data_dir / "device-binding.json").read_bytes())
    assert connection.header("X-Quorvel-Credential") == stored["credential"]
    assert stalled.header("X-Quorvel-Nonce") != connection.header("X-Quorvel-Nonce")

    # Hello, then after the welcome capabilities, console and state, in that order.
    hello, capabilities, console, snapshot = connection.received[:4]
    assert connection.types()[:4] == ["client.hello"] + AFTER_WELCOME
    assert hello["data"]["agentVersion"] == identity["agent"]
    assert capabilities["data"]["features"]["printHistory"] is True
    assert capabilities["data"]["features"]["jobQueue"] is True
    assert "// printed before the agent came" in [line["message"] for line in console["data"]["messages"]]
    assert (snapshot["sequence"], snapshot["connectionEpoch"]) == (0, connection.connection_epoch)
    printer = moonraker.control("GET", "/_double/state")
    check_snapshot(snapshot, printer)
    assert snapshot["data"]["moonrakerOnline"] is True
    assert field(snapshot, "webhooks", "state") == "ready"
    assert field(snapshot, "print_stats", "state") == "standby"

    # The cloud's profile names more objects: a new state session whose
    # snapshot carries their values.
    profiled = wait_state(relay, connection, lambda m: observed(m) and field(m, "extruder", "temperature") == 201.5,
                          what="a snapshot of the profile's objects")
    assert profiled["stateSessionId"] != snapshot["stateSessionId"] and profiled["sequence"] == 1
    check_snapshot(profiled, moonraker.control("GET", "/_double/state"))
    assert profiled["data"]["status"]["heater_bed"] == {"temperature": 59.5, "target": 60.0}
    assert profiled["observedAt"] > 0

    # Ten changes a second for three seconds: deltas at the dashboard
    # interval of one second, the last value among them.
    since = len(connection.received)
    for step in range(30):
        moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 202.0 + step}}})
        time.sleep(0.1)
    last = wait_state(relay, connection, lambda m: field(m, "extruder", "temperature") == 231.0, since=since,
                      what="the last temperature")
    deltas = messages(connection, since, STATE_TYPES)
    assert all(m["type"] == "printer.state.delta" and list(m["data"]) == ["status"] for m in deltas)
    assert 2 <= len(deltas) <= 5, [m["data"] for m in deltas]
    stamps = [m["timestamp"] for m in messages(connection, 0, STATE_TYPES) if m["sequence"] > 0]
    stamps = stamps[stamps.index(deltas[0]["timestamp"]) - 1:]
    assert min(b - a for a, b in zip(stamps, stamps[1:])) >= 990, stamps
    assert last["data"]["status"] == {"extruder": {"temperature": 231.0}}

    # The "monitor" profile waits ten seconds between deltas; a critical
    # field goes out at once, after the change that was waiting. (Moonraker
    # is subscribed anew for the new profile, which sends a snapshot.)
    since = len(connection.received)
    relay.request("telemetry.profile.set", dict(PROFILE, profile="monitor"), connection=connection)
    resubscribed = wait_state(relay, connection, observed, since=since, what="the snapshot of the new profile")
    since = connection.received.index(resubscribed) + 1
    moonraker.control("POST", "/_double/status", {"status": {"extruder": {"target": 215.0}}})
    moonraker.control("POST", "/_double/status", {"status": {"print_stats": {"state": "printing",
                                                                             "filename": "cube_prusa.gcode"}}})
    critical = wait_state(relay, connection, lambda m: field(m, "print_stats", "state") == "printing",
                          since=since, timeout=8, what="the critical change")
    before = messages(connection, since, STATE_TYPES)
    assert [m["data"]["status"] for m in before] == [
        {"extruder": {"target": 215.0}},
        {"print_stats": {"state": "printing", "filename": "cube_prusa.gcode"}}]
    assert before[1]["sequence"] == before[0]["sequence"] + 1
    assert critical["timestamp"] - resubscribed["timestamp"] < 9000

    # Console lines as they come.
    moonraker.control("POST", "/_double/console", {"lines": ["// hello from the printer", "echo: second line"]})
    lines = relay.wait_for(lambda: (lambda found: len(found) >= 2 and found)(
        messages(connection, types=("printer.console.message",))), what="two console lines")
    assert [m["data"]["message"]["message"] for m in lines] == ["// hello from the printer", "echo: second line"]
    assert lines[1]["data"]["consoleSequence"] == lines[0]["data"]["consoleSequence"] + 1
    # Each fresh Moonraker subscription reloads the console in a new session.
    reloaded = messages(connection, types=("printer.console.snapshot",))[-1]
    assert lines[0]["data"]["consoleSessionId"] == reloaded["data"]["consoleSessionId"]
    assert lines[0]["data"]["consoleSequence"] == reloaded["data"]["consoleSequence"] + 1

    status, body = health(agent)
    assert status == 200, body
    assert body["status"] == "ok"
    assert body["tasks"]["state"] == body["tasks"]["cloud"] == "running"
    assert (body["moonraker"], body["cloud"]) == ("online", "online")
    assert 0 <= body["stateAgeMs"] <= 5000
    assert body["lastErrors"]["moonraker"] is None
    assert connection.problems == []
    assert sequence_gaps(connection) == []


def test_moonraker_going_away_is_published_and_its_return_starts_afresh(start_agent, cloud, platform_key,
                                                                       moonraker):
    relay = cloud.relay
    relay.profile = PROFILE
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    connection = welcomed(relay, 1)
    first = wait_state(relay, connection, lambda m: observed(m) and field(m, "extruder", "temperature") is not None,
                       what="the printer observed")

    since = len(connection.received)
    moonraker.stop()
    gone = wait_state(relay, connection, offline, since=since, what="the offline marking")
    assert gone["sequence"] == 1 and gone["stateSessionId"] != first["stateSessionId"]
    assert gone["data"] == {"status": {}, "availableObjects": [], "allowedObjects": [],
                            "metadata": {"settings": {}, "spools": []},
                            "metadataRevision": first["data"]["metadataRevision"] + 1, "moonrakerOnline": False}
    body = wait_until(lambda: (lambda b: b["moonraker"] == "offline" and b)(health(agent)[1]),
                      what="health sees Moonraker offline")
    assert body["lastErrors"]["moonraker"] == "disconnected"
    assert body["tasks"]["state"] == "running"

    since = len(connection.received)
    moonraker.restart()
    back = wait_state(relay, connection, observed, since=since, what="a fresh snapshot")
    assert back["sequence"] == 1 and back["stateSessionId"] != gone["stateSessionId"]
    check_snapshot(back, moonraker.control("GET", "/_double/state"))
    assert field(back, "webhooks", "state") == "ready"
    assert field(back, "extruder", "temperature") == 25.0

    # A firmware restart: Klippy unavailable while Moonraker stays, then a
    # fresh snapshot once Klippy is ready and subscribed again.
    since = len(connection.received)
    moonraker.control("POST", "/_double/klippy", {"sequence": [{"state": "disconnected", "after": 0},
                                                               {"state": "startup", "after": 0.5},
                                                               {"state": "ready", "after": 0.5}]})
    unavailable = wait_state(relay, connection, lambda m: m["type"] == "printer.state.snapshot"
                             and field(m, "webhooks", "state") in ("disconnected", "startup"),
                             since=since, what="Klippy unavailable")
    assert unavailable["data"]["moonrakerOnline"] is True
    assert unavailable["data"]["availableObjects"] == ["webhooks"]
    ready = wait_state(relay, connection, lambda m: observed(m) and field(m, "webhooks", "state") == "ready"
                       and field(m, "extruder", "temperature") is not None,
                       since=connection.received.index(unavailable) + 1,
                       what="Klippy ready again")
    assert ready["sequence"] == 1
    status, body = wait_until(lambda: (lambda s, b: b["lastErrors"]["moonraker"] is None and (s, b))(*health(agent)),
                              what="health after the restart")
    assert status == 200 and body["moonraker"] == "online" and body["stateAgeMs"] <= 5000
    assert connection.problems == []
    assert sequence_gaps(connection) == []


def test_the_agent_rides_out_moonraker_restarts_and_relay_drops(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    relay.profile = PROFILE
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    welcomed(relay, 1)

    rounds = 20
    for number in range(1, rounds + 1):
        connection = welcomed(relay, number)
        wait_state(relay, connection, observed, what=f"the printer observed on connection {number}")
        # Moonraker goes away and comes back while the relay socket breaks,
        # one before the other by turns.
        if number % 2:
            relay.drop(connection)
        moonraker.restart()
        moonraker.control("POST", "/_double/status", {"status": {"extruder": {"temperature": 100.0 + number}}})
        if not number % 2:
            relay.drop(connection)
        assert agent.proc.poll() is None, "the agent ended"

    last = welcomed(relay, rounds + 1)
    wait_state(relay, last, lambda m: field(m, "extruder", "temperature") == 100.0 + rounds,
               what="the last temperature")
    assert len(relay.connections) == rounds + 1
    for connection in relay.connections:
        assert connection.handshake_ok, connection.handshake_reason
        assert connection.types()[:4] == ["client.hello"] + AFTER_WELCOME, connection.types()[:6]
        assert connection.problems == [], (connection.number, connection.problems)
        assert sequence_gaps(connection) == [], connection.number
    epochs = [c.connection_epoch for c in relay.connections]
    assert all(c.received[3]["connectionEpoch"] == c.connection_epoch and c.received[3]["sequence"] == 0
               for c in relay.connections)
    assert len(set(epochs)) == len(epochs)

    status, body = wait_until(lambda: (lambda s, b: s == 200 and (s, b))(*health(agent)), what="a healthy agent")
    assert body["tasks"]["state"] == body["tasks"]["cloud"] == "running"
    assert body["lastErrors"]["cloud"] == "cloud_closed_unknown"


def test_a_welcome_during_a_slow_console_history_sends_nothing_of_the_old_connection(start_agent, cloud,
                                                                                    platform_key, moonraker):
    """The relay comes back while the observer takes in a fresh Moonraker
    subscription and waits for the console history: after the welcome the
    snapshots come first and everything carries the welcome's epoch."""
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    first = welcomed(relay, 1)
    wait_state(relay, first, observed, what="the printer observed")

    since = moonraker.control("GET", "/_double/log?kind=http")["next"]
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/gcode_store", "delay": 4.0, "count": 1})
    # Other objects: Moonraker is subscribed anew and the history fetched again.
    relay.request("telemetry.profile.set", PROFILE, connection=first)
    moonraker.control("POST", "/_double/log/wait",
                      {"kind": "http", "path": "/server/gcode_store", "since": since, "timeout": 20})
    relay.drop(first)

    second = relay.wait_for(lambda: len(relay.connections) >= 2 and relay.connections[1], what="a new connection")
    wait_state(relay, second, lambda m: observed(m) and field(m, "extruder", "temperature") is not None,
               what="the printer observed on the new connection")
    relay.wait_for(lambda: "capabilities.snapshot" in second.types(), what="the snapshots after the welcome")
    assert second.types()[:4] == ["client.hello"] + AFTER_WELCOME, second.types()[:6]
    assert second.problems == []
    assert sequence_gaps(second) == []
