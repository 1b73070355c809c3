"""The relay connection against a relay that stalls or sends hostile frames:
a relay that stops reading cannot hold the agent's shut-down or an unbinding,
nor can one that pings back to back; a write the relay never takes, and
compressed frames that would make the agent hold more than a message, end
the connection with the agent's own close code, reported as such."""
import base64
import contextlib
import os
import signal
import socket
import subprocess
import threading
import time
import zlib

import pytest

from support.agent import bind, health, wait_until
from support.management import LocalClient, authorized
from support.state import wait_state
from test_relay import welcomed

# A stopping agent has nothing left to wait for but its own clean-up.
EXIT_SECONDS = 10.0
# The empty stored deflate block: a compressed payload that inflates to nothing.
EMPTY_BLOCK = b"\x00\x00\x00\xff\xff"
# An unsolicited pong of the relay, which asks for no answer.
PONG_FRAME = b"\x8a\x00"


@contextlib.contextmanager
def stalled(relay, connection):
    """The relay reads nothing more of the connection; at the end it drops
    the connection, which it would not notice ending otherwise."""
    relay.stop_reading(connection)
    try:
        yield
    finally:
        relay.drop(connection)


def stop_within(agent, seconds=EXIT_SECONDS):
    """SIGTERM, then the exit status, which must come within `seconds`."""
    agent.proc.send_signal(signal.SIGTERM)
    try:
        return agent.wait_exit(seconds)
    except subprocess.TimeoutExpired:
        agent.kill()
        pytest.fail(f"the agent was still running {seconds} s after SIGTERM")


def compressed_frame_header(length):
    """The header of a final text frame of the relay with RSV1
    (permessage-deflate) and a payload of `length` bytes (126 or more)."""
    if length < 65536:
        return bytes([0xC1, 126]) + length.to_bytes(2, "big")
    return bytes([0xC1, 127]) + length.to_bytes(8, "big")


def resident_bytes(agent):
    with open(f"/proc/{agent.proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def trickle(relay, connection, pieces, interval=0.005):
    """Writes `pieces` one after another from a thread of its own, until
    the connection ends or they run out."""
    def run():
        for piece in pieces:
            if connection.closed_at is not None or connection.transport.is_closing():
                return
            relay.write_raw(piece, connection)
            time.sleep(interval)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("end", ["sigterm", "unbinding"])
def test_a_relay_that_stops_reading_and_pings_holds_up_nothing(start_agent, cloud, platform_key, moonraker, end):
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, "bnd_e2e_stalls01")
    connection = authorized(agent, relay)
    welcomed(relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], "bnd_e2e_stalls01")
    token = client.session()

    # The relay reads nothing more and pings until the agent takes no more
    # pings: its read waits on a pong that cannot go out.
    with stalled(relay, connection):
        relay.ping_until_stalled(connection)
        if end == "sigterm":
            assert stop_within(agent) == 0
            return
        # The cloud revokes the binding meanwhile: the cloud task ends at
        # once and the backup is answered.
        cloud.backup_answers.append((403, {"detail": "Binding revoked"}, None))
        answered = {}
        caller = threading.Thread(target=lambda: answered.update(
            reply=client.call("POST", "/local/v3/config/backup", token=token)), daemon=True)
        caller.start()
        caller.join(EXIT_SECONDS)
        assert "reply" in answered, f"the backup was still unanswered {EXIT_SECONDS} s after it was asked"
    assert answered["reply"] == (403, "Device binding was revoked")
    body = health(agent)
    assert body["binding"] == "unbound"
    assert body["tasks"]["cloud"] in ("stopped", "cancelled"), body["tasks"]


def test_sigterm_ends_the_agent_while_the_relay_pings_back_to_back(start_agent, cloud, platform_key):
    relay = cloud.relay
    agent = start_agent()
    bind(agent, platform_key)
    for run in range(10):
        if run:
            agent = start_agent()  # bound already: it connects at once
        connection = welcomed(relay, number=run + 1)
        relay.start_ping_storm(connection)
        try:
            # The agent reads and answers pings back to back meanwhile.
            relay.wait_for(lambda: connection.pings_sent >= 4000, what="a ping storm")
            status = stop_within(agent)
        finally:
            relay.stop_ping_storm()
        assert status == 0, f"run {run}: status {status}"


def test_a_write_the_relay_never_takes_ends_with_the_agents_own_close(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    connection = welcomed(relay)
    # The printer observed first: lines printed while the agent connects to
    # Moonraker reach the cloud in the console history instead.
    wait_state(relay, connection, lambda m: m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"],
               what="the printer observed")
    # The relay's side holds little of what it does not read: about 4 MiB
    # in the agent's socket buffer then fill the stalled connection.
    connection.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)

    def ended():
        # Console lines that do not compress fill the stalled socket until a
        # write outlasts its 3-second limit.
        lines = ["echo: " + base64.b64encode(os.urandom(48000)).decode() for _ in range(20)]
        moonraker.control("POST", "/_double/console", {"lines": lines}, timeout=60)
        return health(agent)["lastErrors"]["cloud"]

    with stalled(relay, connection):
        # The relay still shows it is alive, so that the agent's heartbeat
        # never gives up on it (after 25 to 50 s on a busy machine): only
        # the write's limit can end the connection.
        trickle(relay, connection, [PONG_FRAME] * 60, interval=5.0)
        error = wait_until(ended, timeout=240, interval=0.2, what="the connection's end")
    assert error == "cloud_closed_1011"
    # Reconnected once the console flood has gone through, on a busy machine too.
    welcomed(relay, number=2, timeout=120)


@pytest.mark.parametrize("declared", [1 << 30, 1 << 40], ids=["1GiB", "1TiB"])
def test_a_compressed_frame_declaring_a_huge_length_ends_as_1009(start_agent, cloud, platform_key, declared):
    relay = cloud.relay
    agent = start_agent()
    bind(agent, platform_key)
    connection = welcomed(relay)
    before = resident_bytes(agent)
    relay.write_raw(compressed_frame_header(declared), connection)
    trickle(relay, connection, [EMPTY_BLOCK] * 2000, interval=0.01)

    relay.wait_closed(connection)
    assert connection.agent_close[0] == 1009
    error = wait_until(lambda: health(agent)["lastErrors"]["cloud"], what="the connection's end")
    assert error == "cloud_closed_1009"
    assert resident_bytes(agent) - before < 100 << 20
    welcomed(relay, number=2, timeout=40)


def test_the_agents_own_1009_stands_when_the_tls_teardown_fails(start_agent, cloud, platform_key):
    relay = cloud.relay
    agent = start_agent()
    bind(agent, platform_key)
    connection = welcomed(relay)
    # A deflate bomb, trickled to a relay that reads nothing: its rest still
    # comes in while the agent's TLS teardown after its 1009 waits for the
    # relay's close_notify.
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = deflate.compress(bytes(64 << 20)) + deflate.flush(zlib.Z_SYNC_FLUSH)
    payload = payload[:-4]  # the 00 00 ff ff tail, as permessage-deflate sends it
    with stalled(relay, connection):
        relay.write_raw(compressed_frame_header(len(payload)), connection)
        trickle(relay, connection, [payload[i:i + 1024] for i in range(0, len(payload), 1024)])
        error = wait_until(lambda: health(agent)["lastErrors"]["cloud"], what="the connection's end")
    assert error == "cloud_closed_1009"
    welcomed(relay, number=2, timeout=40)
