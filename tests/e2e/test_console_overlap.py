"""Console lines around a renewed Moonraker subscription: a line printed
between the subscription's answer and the console history read after it
reaches the cloud once, and lines printed later still arrive one by one."""
from support.agent import bind

PROFILE = {"profile": "dashboard", "objects": {"extruder": ["temperature", "target"]}}


def of_type(connection, kind, since=0):
    return [m for m in connection.received[since:] if isinstance(m, dict) and m["type"] == kind]


def snapshot_lines(message):
    return [line["message"] for line in message["data"]["messages"]]


def test_a_line_printed_during_a_subscription_renewal_reaches_the_cloud_once(start_agent, cloud, platform_key,
                                                                          moonraker):
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    bind(agent, platform_key)
    relay = cloud.relay
    connection = relay.wait_for(lambda: next((c for c in relay.connections if any(
        isinstance(m, dict) and m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"]
        for m in c.received)), None), 30, "the printer observed")

    # The history read that follows the renewed subscription waits until the
    # line is printed: Moonraker streams it after the subscription's answer
    # and stores it before the history is read.
    since_log = moonraker.control("GET", "/_double/log?kind=http")["next"]
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/gcode_store", "action": "hold", "count": 1})
    since = len(connection.received)
    relay.request("telemetry.profile.set", PROFILE, connection=connection)
    moonraker.control("POST", "/_double/log/wait", {"kind": "http", "path": "/server/gcode_store",
                                                    "since": since_log, "timeout": 20}, timeout=30)
    moonraker.control("POST", "/_double/console", {"lines": ["echo: printed during the renewal"]})
    moonraker.control("POST", "/_double/faults/http/release")

    renewed = relay.wait_for(lambda: next(iter(of_type(connection, "printer.console.snapshot", since)), None),
                             30, "the console of the renewed subscription")
    assert snapshot_lines(renewed)[-1] == "echo: printed during the renewal"
    # A line printed afterwards arrives as it comes, and alone.
    after = connection.received.index(renewed) + 1
    moonraker.control("POST", "/_double/console", {"lines": ["echo: printed after the renewal"]})
    lines = relay.wait_for(lambda: (lambda found: found if any(
        m["data"]["message"]["message"] == "echo: printed after the renewal" for m in found) else None)(
        of_type(connection, "printer.console.message", after)), 30, "the later line")
    assert [m["data"]["message"]["message"] for m in lines] == ["echo: printed after the renewal"]
    assert lines[0]["data"]["consoleSequence"] == renewed["data"]["consoleSequence"] + 1

    # The console the cloud gets again holds each line once.
    since = len(connection.received)
    relay.request("printer.console.resync.request", connection=connection)
    resync = relay.wait_for(lambda: next(iter(of_type(connection, "printer.console.snapshot", since)), None),
                            30, "the console resync")
    assert snapshot_lines(resync)[-2:] == ["echo: printed during the renewal", "echo: printed after the renewal"]
    assert snapshot_lines(resync).count("echo: printed during the renewal") == 1
    assert connection.problems == []
