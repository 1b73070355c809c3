"""What a slow or oversized Moonraker answer can make the agent wait for or
hold: the reads before a Moonraker connection give up after a few seconds and
are tried again, and the G-code file list is read only up to its bound."""
import json

import pytest

from support.agent import bind


def welcomed(relay, timeout=30.0):
    def ready():
        connection = relay.connections[-1] if relay.connections else None
        return connection if connection is not None and "printer.state.snapshot" in connection.types() else None
    return relay.wait_for(ready, timeout, "a welcomed relay connection")


def snapshot(relay, connection, online, since=0, timeout=30.0, what="a snapshot"):
    """The first state snapshot after index `since` whose printer is observed (or not)."""
    def found():
        return next((m for m in connection.received[since:] if isinstance(m, dict)
                     and m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"] is online), None)
    return relay.wait_for(found, timeout, what)


def observed_agent(start_agent, cloud, platform_key, moonraker):
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    relay = cloud.relay
    connection = welcomed(relay)
    snapshot(relay, connection, True, what="the printer observed")
    return agent, relay, connection


def test_a_trickling_printer_info_holds_the_printer_offline_only_while_it_trickles(start_agent, cloud, platform_key,
                                                                                   moonraker):
    agent, relay, connection = observed_agent(start_agent, cloud, platform_key, moonraker)
    since_log = moonraker.control("GET", "/_double/log?kind=http")["next"]
    # One byte a second, for longer than the agent's limit on a whole request.
    moonraker.control("POST", "/_double/faults/http", {"method": "GET", "path": "/printer/info", "pad_to": 600,
                                                       "chunk_size": 1, "chunk_delay": 1.0})
    since = len(connection.received)
    moonraker.control("POST", "/_double/ws/drop", {})
    snapshot(relay, connection, False, since, what="the offline marking")
    # The connection's read and the check after its failure both meet the trickle.
    moonraker.control("POST", "/_double/log/wait", {"kind": "http", "path": "/printer/info", "since": since_log,
                                                    "count": 2, "timeout": 60}, timeout=70)
    moonraker.control("DELETE", "/_double/faults/http")
    since = len(connection.received)
    # Within a few limits of the trickle's end, not at the end of a 300-second request.
    snapshot(relay, connection, True, since, timeout=60, what="the printer observed again")
    assert agent.proc.poll() is None


def file_list(count):
    """Moonraker's answer for `count` files, the newest last."""
    files = [{"path": f"prints/part_{i:06d}.gcode", "modified": 1797458297.5 + i, "size": 100000 + i,
              "permissions": "rw"} for i in range(count)]
    return json.dumps({"result": files})


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_a_file_list_beyond_its_bound_is_refused_and_one_within_it_answered(start_agent, cloud, platform_key,
                                                                            moonraker, chunked):
    _, relay, connection = observed_agent(start_agent, cloud, platform_key, moonraker)
    # About 6 MB: more than the 4 MiB the agent reads of a file list.
    large = file_list(60000)
    assert len(large) > 4194304
    moonraker.control("POST", "/_double/faults/http", {"method": "GET", "path": "/server/files/list", "count": 1,
                                                       "body_text": large, "chunked": chunked}, timeout=30)
    refused = relay.wait_reply(relay.request("printer.files.request", {"requestId": "files-big", "root": "gcodes"}))
    assert refused["type"] == "printer.files.failed"
    assert refused["data"] == {"requestId": "files-big", "message": "Moonraker resource is unavailable"}

    # About 3 MB: the 1000 newest files, the rest left out.
    within = file_list(30000)
    assert len(within) < 4194304
    moonraker.control("POST", "/_double/faults/http", {"method": "GET", "path": "/server/files/list", "count": 1,
                                                       "body_text": within, "chunked": chunked}, timeout=30)
    answered = relay.wait_reply(relay.request("printer.files.request", {"requestId": "files-ok", "root": "gcodes"}))
    assert answered["type"] == "printer.files.snapshot"
    files = answered["data"]["files"]
    assert answered["data"]["truncated"] is True
    assert len(files) == 1000
    assert files[0] == {"path": "prints/part_029999.gcode", "size": 129999, "modified": 1797488296}
    assert files[-1]["path"] == "prints/part_029000.gcode"
    assert connection.problems == []
