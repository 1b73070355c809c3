"""The agent's mDNS/DNS-SD record, read back from a private avahi-daemon."""
import time

from conftest import DEVICE_ID
from support.agent import bind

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


def records_named(sandbox, name, timeout=20.0):
    """The records of the instance `name` once one is resolved."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        seen = sandbox.browse()
        found = [r for r in seen if r["name"] == name]
        if found:
            return found
        time.sleep(0.2)
    raise AssertionError(f"no record named {name!r}: {seen}")


def test_a_service_name_another_responder_holds_is_replaced_by_the_next_free_one(
        start_agent, mdns_sandbox, platform_key):
    # As a second printer made from a cloned card, or anything else, holds it.
    mdns_sandbox.publish("-s", f"Quorvel-{DEVICE_ID}", "_quorvel._tcp", "9")
    agent = start_agent(extra_env=mdns_sandbox.env)
    [record] = records_named(mdns_sandbox, f"Quorvel-{DEVICE_ID} #2")
    assert record["host"] == f"{DEVICE_ID}.local"
    assert record["port"] == agent.port
    assert record["txt"][0] == "id=" + DEVICE_ID
    assert f'warning: mDNS service name "Quorvel-{DEVICE_ID}" is already in use; advertising as ' \
           f'"Quorvel-{DEVICE_ID} #2"' in agent.stderr_lines
    assert agent.get_json("/local/v3/health")[1]["lastErrors"]["discovery"] == ""
    # The name taken stays: binding updates the record under it.
    bind(agent, platform_key)
    deadline = time.monotonic() + 20
    while "binding=bound" not in records_named(mdns_sandbox, f"Quorvel-{DEVICE_ID} #2")[0]["txt"]:
        assert time.monotonic() < deadline, "the renamed record was not updated"
        time.sleep(0.2)
    assert sorted(r["name"] for r in mdns_sandbox.browse()) == [f"Quorvel-{DEVICE_ID}", f"Quorvel-{DEVICE_ID} #2"]


def test_a_device_id_of_64_bytes_is_advertised_under_labels_that_fit(start_agent, mdns_sandbox):
    device_id = "qv_" + "0123456789" * 6 + "a"
    assert len(device_id) == 64
    agent = start_agent(extra_env=mdns_sandbox.env, QUORVEL_DEVICE_ID=device_id)
    [record] = records_named(mdns_sandbox, ("Quorvel-" + device_id)[:63])
    assert record["host"] == device_id[:63] + ".local"
    assert record["txt"][0] == "id=" + device_id
    assert agent.get_json("/local/v3/health")[1]["lastErrors"]["discovery"] == ""
