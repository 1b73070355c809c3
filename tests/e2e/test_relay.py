"""The agent's relay connection to Quorvel Cloud, against the relay double of
the cloud double (signed handshake, hello, welcome, snapshots, requests,
close codes and back-off) and the Moonraker double."""
import contextlib
import json
import os
import signal
import time

import pytest

from doubles.cloud_double import CloudDouble
from doubles.relay_double import HANDSHAKE_HEADERS
from support.agent import bind, health, wait_until
from support.pki import TestAuthority

AFTER_WELCOME = ["capabilities.snapshot", "printer.console.snapshot", "printer.state.snapshot"]


def welcomed(relay, number=None, timeout=30.0):
    """The connection (the latest, or number `number`) once its snapshots arrived."""
    def ready():
        if number is not None:
            if len(relay.connections) < number:
                return None
            connection = relay.connections[number - 1]
        else:
            connection = next((c for c in reversed(relay.connections) if c.open), None)
        if connection is not None and connection.types()[1:4] == AFTER_WELCOME:
            return connection
        return None
    return relay.wait_for(ready, timeout, "a welcomed relay connection")


def test_a_bound_agent_connects_signed_and_sends_hello_then_its_snapshots(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)

    assert connection.handshake_ok, connection.handshake_reason
    assert [name for name, _ in connection.headers if name.startswith("X-Quorvel-")] == list(HANDSHAKE_HEADERS)
    assert connection.public_key_pem == identity["publicKey"]
    stored = json.loads((agent.data_dir / "device-binding.json").read_bytes())
    assert connection.header("X-Quorvel-Credential") == stored["credential"]
    assert connection.header("X-Quorvel-Device") == identity["deviceId"]
    assert connection.protocol == "quorvel-device-v4"

    assert connection.types()[:4] == ["client.hello"] + AFTER_WELCOME
    assert connection.problems == []
    hello = connection.received[0]
    assert list(hello["data"]) == ["devicePublicKey", "tlsSpkiSha256", "agentVersion"]
    assert hello["data"] == {"devicePublicKey": identity["publicKey"], "tlsSpkiSha256": identity["tlsSpkiSha256"],
                             "agentVersion": identity["agent"]}
    assert hello["printerId"] == identity["printerId"]
    assert hello["stateSessionId"] is None and hello["sequence"] is None
    # After the welcome every message carries the cloud's connection epoch.
    for message in connection.received[1:4]:
        assert message["connectionEpoch"] == connection.connection_epoch
    snapshot = connection.received[3]
    assert snapshot["sequence"] == 0 and snapshot["stateSessionId"]

    body = wait_until(lambda: (lambda b: b["cloud"] == "online" and b)(health(agent)), what="cloud online")
    assert body["tasks"]["cloud"] == "running"
    assert body["lastErrors"]["cloud"] == ""


def test_the_agent_answers_pings_resyncs_and_commands(start_agent, cloud, platform_key):
    agent = start_agent()
    bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)

    ping = relay.request("heartbeat.ping")
    pong = relay.wait_message("heartbeat.pong", connection)
    assert pong["data"] == {} and pong["replyTo"] is None
    assert ping != pong["id"]

    # Counted, since the printer's own state messages may come in between.
    def count(kind):
        return connection.types().count(kind)
    states, consoles = count("printer.state.snapshot"), count("printer.console.snapshot")
    relay.request("printer.state.resync.request")
    relay.request("printer.console.resync.request")
    relay.request("printer.subscribe", {"profile": "monitor", "objects": {"extruder": ["temperature"]}})
    relay.wait_for(lambda: count("printer.state.snapshot") >= states + 2
                   and count("printer.console.snapshot") >= consoles + 2, what="resync answers")

    request = relay.request("printer.command.request", {
        "requestId": "req-e2e-0001", "name": "printer.pause", "parameters": {},
        "expiresAt": int(time.time() * 1000) + 5000})
    reply = relay.wait_reply(request)
    assert reply["type"].startswith("printer.command.")
    assert reply["data"]["requestId"] == "req-e2e-0001"
    assert list(reply["data"]) == ["requestId", "state", "message"]
    assert connection.problems == []


def test_resource_requests_are_answered_from_moonraker(start_agent, cloud, platform_key, moonraker):
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)
    # An answer belongs to the state session it began in: wait until the
    # observer's first printer status has started the session that stays.
    wait_until(lambda: agent.request("GET", "/local/v3/health").status == 200, what="a healthy agent")
    # ... and once that status has reached the relay.
    relay.wait_for(lambda: any(m.get("type") == "printer.state.snapshot" and m["data"]["moonrakerOnline"]
                               for m in connection.received if isinstance(m, dict)), what="the printer observed")

    files = relay.request("printer.files.request", {"requestId": "files-1", "root": "gcodes"})
    reply = relay.wait_reply(files)
    assert reply["type"] == "printer.files.snapshot"
    assert list(reply["data"]) == ["requestId", "files", "truncated"]
    assert reply["data"]["requestId"] == "files-1"
    paths = {entry["path"] for entry in reply["data"]["files"]}
    assert {"cube_prusa.gcode", "bracket_orca.gcode", "benchy_cura.gcode"} <= paths
    assert reply["stateSessionId"] and reply["connectionEpoch"] == connection.connection_epoch

    # The double samples its temperature store once a second from its start.
    wait_until(lambda: {"extruder", "heater_bed"} <= set(moonraker.control(
        "GET", "/server/temperature_store?include_monitors=true")["result"]), what="temperature samples")
    temperatures = relay.request("printer.temperature_history.request", {
        "requestId": "temps-1", "objectNames": ["extruder", "heater_bed"], "maxSamples": 3})
    reply = relay.wait_reply(temperatures)
    assert reply["type"] == "printer.temperature_history.snapshot", reply
    for name in ("extruder", "heater_bed"):
        assert len(reply["data"]["result"][name]["temperatures"]) <= 3

    refused = relay.request("printer.files.request", {"requestId": "files-2", "root": "config"})
    reply = relay.wait_reply(refused)
    assert reply["type"] == "printer.files.failed"
    assert reply["data"] == {"requestId": "files-2", "message": "Moonraker resource is unavailable"}

    # Four slow reads fill the pending slots; the fifth is refused at once.
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/files/list", "delay": 2.0, "count": 4})
    slow = [relay.request("printer.files.request", {"requestId": f"slow-{i}", "root": "gcodes"}) for i in range(4)]
    extra = relay.request("printer.files.request", {"requestId": "slow-4", "root": "gcodes"})
    refusal = relay.wait_for(lambda: next((m for m in connection.received if isinstance(m, dict)
                                           and m["data"].get("requestId") == "slow-4"), None), 10, "the refusal")
    assert refusal["type"] == "printer.files.failed"
    assert refusal["data"] == {"requestId": "slow-4", "message": "Too many pending resource requests"}
    assert refusal["replyTo"] is None
    for request in slow:
        assert relay.wait_reply(request, timeout=20)["type"] == "printer.files.snapshot"
    assert extra not in [m.get("replyTo") for m in connection.received if isinstance(m, dict)]
    assert connection.problems == []


# The relay may reset the connection right behind its close frame: the code stands.
@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_a_cloud_4403_removes_the_binding_and_ends_the_connection(start_agent, cloud, platform_key, reset):
    cloud.relay.plans = [{"close_after": "printer.state.snapshot", "code": 4403, "reset": reset}]
    agent = start_agent()
    bind(agent, platform_key)
    wait_until(lambda: not (agent.data_dir / "device-binding.json").exists(), what="binding removed")
    _, identity = agent.get_json("/local/v3/identity")
    assert identity["binding"] == "unbound"
    body = wait_until(lambda: (lambda b: b["tasks"]["cloud"] in ("stopped", "completed") and b)(health(agent)),
                      what="cloud task ended")
    assert body["binding"] == "unbound"
    time.sleep(2.5)
    assert len(cloud.relay.connections) == 1


def test_the_agents_own_4403_keeps_the_binding_and_reconnects(start_agent, cloud, platform_key):
    agent = start_agent()
    bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)
    relay.send(relay.envelope("heartbeat.ping", printerId="prn_someone_else"))
    relay.wait_closed(connection)
    assert connection.agent_close[0] == 4403
    assert connection.agent_close[1] == "printer identity mismatch"
    welcomed(relay, number=2, timeout=20)
    assert (agent.data_dir / "device-binding.json").exists()
    assert health(agent)["lastErrors"]["cloud"].startswith("cloud_closed_")


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_the_cloud_4411_makes_the_agent_wait(start_agent, cloud, platform_key, reset):
    cloud.relay.plans = [{"close_after": "printer.state.snapshot", "code": 4411, "reset": reset}]
    agent = start_agent()
    bind(agent, platform_key)
    wait_until(lambda: health(agent)["lastErrors"]["cloud"] == "subscription_required", what="4411 recorded")
    time.sleep(2.5)
    assert len(cloud.relay.connections) == 1
    assert (agent.data_dir / "device-binding.json").exists()


@contextlib.contextmanager
def paused(agent):
    """The agent process stopped: what the relay sends meanwhile waits in its socket."""
    os.kill(agent.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(agent.proc.pid, signal.SIGCONT)


# The relay sends a request and, right behind it, its close frame and a reset.
# The agent is paused meanwhile, so its answer is written after the reset came
# and fails; the close frame it had already received still says how the
# connection ended.
@pytest.mark.parametrize("code", [4403, 4411, 1012])
@pytest.mark.parametrize("kind", ["heartbeat.ping", "printer.subscribe"])
def test_a_cloud_close_behind_a_request_stands_when_the_answer_fails(start_agent, cloud, platform_key, kind, code):
    agent = start_agent()
    bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)
    data = {"profile": "monitor", "objects": {"extruder": ["temperature"]}} if kind == "printer.subscribe" else None
    with paused(agent):
        relay.send_then_close_and_reset(relay.envelope(kind, data), code, "closed by the test", connection)

    if code == 4403:
        wait_until(lambda: not (agent.data_dir / "device-binding.json").exists(), what="binding removed")
        body = wait_until(lambda: (lambda b: b["tasks"]["cloud"] in ("stopped", "completed") and b)(health(agent)),
                          what="cloud task ended")
        assert body["binding"] == "unbound"
        assert body["lastErrors"]["cloud"] == ""
        _, identity = agent.get_json("/local/v3/identity")
        assert identity["binding"] == "unbound"
    else:
        expected = {4411: "subscription_required", 1012: "cloud_closed_1012"}[code]
        wait_until(lambda: health(agent)["lastErrors"]["cloud"] == expected, what="last error " + expected)
        assert (agent.data_dir / "device-binding.json").exists()
    if code == 1012:
        # The ordinary back-off: the agent comes back.
        welcomed(relay, number=2, timeout=20)
    else:
        time.sleep(2.5)
        assert len(relay.connections) == 1


def test_back_off_grows_when_the_relay_accepts_and_closes(start_agent, cloud, platform_key):
    cloud.relay.default_plan = {"close_after": "client.hello", "code": 1000}
    agent = start_agent()
    bind(agent, platform_key)
    relay = cloud.relay
    relay.wait_connections(4, timeout=40)
    opened = [c.opened_at for c in relay.connections[:4]]
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    # 1 to 1.2 s, then 2 to 2.4 s, then 4 to 4.8 s, plus the time of a connection.
    assert 0.95 <= gaps[0] < 1.9, gaps
    assert 1.95 <= gaps[1] < 3.4, gaps
    assert 3.95 <= gaps[2] < 5.8, gaps
    assert health(agent)["lastErrors"]["cloud"] == "cloud_closed_1000"


def test_the_agent_survives_a_misbehaving_relay(start_agent, cloud, platform_key):
    relay = cloud.relay
    relay.plans = [{"refuse": 403}, "stall"]
    agent = start_agent()
    bind(agent, platform_key)

    # Refused, then accepted but never welcomed: the agent says hello and waits.
    stalled = relay.wait_for(lambda: len(relay.connections) >= 2 and relay.connections[1].open
                             and relay.connections[1].received and relay.connections[1], what="stalled connection")
    assert relay.connections[0].accepted is False
    time.sleep(1.0)
    assert stalled.types() == ["client.hello"]
    assert health(agent)["cloud"] == "offline"
    relay.request("heartbeat.ping", connection=stalled)
    time.sleep(0.5)
    assert stalled.types() == ["client.hello"], "nothing bound to a session before the welcome"
    relay.drop(stalled)

    # A binary frame is skipped; the connection goes on.
    connection = welcomed(relay, number=3, timeout=20)
    relay.send(b"\x00\x01\x02", connection)
    relay.request("heartbeat.ping", connection=connection)
    relay.wait_message("heartbeat.pong", connection)

    # Text that is not JSON ends the connection; the agent comes back.
    relay.send("{not json", connection)
    relay.wait_closed(connection)
    connection = welcomed(relay, number=4, timeout=20)

    # A message over the size limit: the agent closes with 1009 and comes back.
    relay.send("x" * (1048576 + 1), connection)
    relay.wait_closed(connection)
    assert connection.agent_close[0] == 1009
    connection = welcomed(relay, number=5, timeout=20)

    # An envelope of another protocol version.
    relay.send(dict(relay.envelope("heartbeat.ping"), v=3), connection)
    relay.wait_closed(connection)
    assert connection.agent_close == (4410, "protocol v4 required")
    welcomed(relay, number=6, timeout=20)
    assert (agent.data_dir / "device-binding.json").exists()
    assert all(not c.problems for c in relay.connections)


def test_the_relay_socket_verifies_the_clouds_certificate_and_name(start_agent, cloud, platform_key, authority,
                                                                   tmp_path_factory):
    first = start_agent()
    bind(first, platform_key)
    welcomed(cloud.relay)
    assert first.stop() == 0

    # Another authority's certificate for the right name, and our authority's
    # certificate for another name: the bound agent talks to neither.
    stranger = TestAuthority(tmp_path_factory.mktemp("stranger-pki"))
    impostor = CloudDouble(*stranger.issue_server("localhost")).start()
    misnamed = CloudDouble(*authority.issue_server("relay.invalid", addresses=())).start()
    try:
        for double in (impostor, misnamed):
            double.relay.check_credentials = False
            agent = start_agent(QUORVEL_CLOUD_WS_URL=double.ws_url, QUORVEL_CLOUD_HTTP_URL=double.base_url)
            error = wait_until(lambda: health(agent)["lastErrors"]["cloud"], what="a failed attempt")
            assert error == "TlsError"
            assert double.relay.connections == []
            assert health(agent)["binding"] == "bound"
            assert agent.stop() == 0
    finally:
        impostor.stop()
        misnamed.stop()
