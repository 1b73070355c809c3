"""The agent's mDNS/DNS-SD record, read back from a private avahi-daemon."""
import time

from conftest import DEVICE_ID

INSTANCE = f"Quorvel-{DEVICE_ID}._quorvel._tcp.local"


def wait_for_record(sandbox, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    records = []
    while time.monotonic() < deadline:
        records = [r for r in sandbox.browse() if r["name"] == f"Quorvel-{DEVICE_ID}"]
        if records and predicate(records[0]):
            return records[0]
        time.sleep(0.2)
    raise AssertionError(f"no matching record: {records}")


def test_the_record_is_published_and_follows_the_binding(start_agent, mdns_sandbox, platform_key):
    agent = start_agent(extra_env=mdns_sandbox.env)
    record = wait_for_record(mdns_sandbox, lambda r: True)
    assert record["type"] == "_quorvel._tcp"
    assert record["host"] == f"{DEVICE_ID}.local"
    assert record["port"] == agent.port
    assert not record["address"].startswith("127.")
    expected = ["id=" + DEVICE_ID, "protocol=3", "agent=0.0.32", "version=0.0.32", "tls=1", "binding=unbound"]
    assert record["txt"] == expected
    # The order on the wire, as a querier receives it.
    assert mdns_sandbox.query_txt(INSTANCE) == expected
    assert agent.get_json("/local/v3/health")[1]["tasks"]["discovery"] == "running"

    identity = agent.get_json("/local/v3/identity")[1]
    response = agent.request("POST", "/local/v3/bind",
                             body={"bindingTicket": platform_key.binding_ticket(identity)})
    assert response.status == 200, response.text
    # Announced at once, not at the next periodic refresh.
    bound = wait_for_record(mdns_sandbox, lambda r: "binding=bound" in r["txt"], timeout=10)
    assert bound["txt"][-1] == "binding=bound"
    assert mdns_sandbox.query_txt(INSTANCE) == expected[:-1] + ["binding=bound"]

    assert agent.stop() == 0
    assert agent.sanitizer_reports() == []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not [r for r in mdns_sandbox.browse() if r["name"] == f"Quorvel-{DEVICE_ID}"]:
            break
        time.sleep(0.2)
    else:
        raise AssertionError("the record was not withdrawn")
