"""A cloud certificate refused for its dates, as a host whose clock is days or
years off sees a current one: the agent says the clock looks wrong, and
forgets it once the relay link is back."""
import pytest

from support.agent import bind, health, wait_until

WRONG_CLOCK = "the system clock looks wrong"


@pytest.mark.parametrize("valid_days", [(10, 40), (-40, -10)], ids=["clock behind", "clock ahead"])
def test_a_certificate_refused_for_its_dates_says_the_clock_looks_wrong(
        start_agent, cloud, authority, platform_key, valid_days):
    agent = start_agent()
    bind(agent, platform_key)
    relay = cloud.relay
    first = relay.wait_connections(1)[0]
    wait_until(lambda: health(agent)["cloud"] == "online", what="cloud online")

    current = cloud.cert_file, cloud.key_file
    cloud.use_certificate(*authority.issue_server("localhost", valid_days=valid_days))
    relay.drop(first)
    wait_until(lambda: health(agent)["lastErrors"]["cloud"] == WRONG_CLOCK, timeout=60, what="the clock error")
    assert health(agent)["cloud"] == "offline"
    # Each attempt fails the same way; it is said once.
    attempts_before = len(relay.connections)
    warnings = [line for line in agent.stderr_lines if WRONG_CLOCK in line]
    assert len(warnings) == 1, agent.stderr_lines
    reason = "certificate is not yet valid" if valid_days[0] > 0 else "certificate has expired"
    assert warnings[0].startswith("warning: the system clock looks wrong: it reads 20"), warnings[0]
    assert warnings[0].endswith(
        f"and Quorvel Cloud was refused for the dates of its certificate "
        f"(TLS certificate verification failed: {reason})"), warnings[0]

    cloud.use_certificate(*current)
    relay.wait_connections(attempts_before + 1, timeout=60)
    body = wait_until(lambda: (lambda b: b["cloud"] == "online" and b)(health(agent)), timeout=60,
                      what="cloud online again")
    assert body["lastErrors"]["cloud"] == ""
    assert len([line for line in agent.stderr_lines if WRONG_CLOCK in line]) == 1
