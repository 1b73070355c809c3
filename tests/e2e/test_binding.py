"""Binding the agent to Quorvel Cloud through the local bind route, against
the cloud double, which checks the device signature on every request."""
import concurrent.futures
import json
import os
import pathlib
import stat

import pytest

COMPLETE_PREFIX = "/api/v3/device-bindings/"


def bind(agent, ticket):
    return agent.request("POST", "/local/v3/bind", body={"bindingTicket": ticket})


def identity_of(agent):
    return agent.get_json("/local/v3/identity")[1]


def completions(cloud):
    return [r for r in cloud.requests if r.path.startswith(COMPLETE_PREFIX)]


def confirmation(recorded, identity, **changes):
    """A correct answer to one recorded completion request, with changes."""
    sent = json.loads(recorded.body)
    answer = {
        "bindingId": recorded.path[len(COMPLETE_PREFIX):-len("/complete")],
        "agentDeviceSpkiSha256": identity["spkiSha256"],
        "agentTlsSpkiSha256": sent["tlsSpkiSha256"],
        "grantVersion": 1,
    }
    answer.update(changes)
    return answer


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_bind_completes_with_a_signed_request_and_stores_the_binding(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = identity_of(agent)
    cloud.grant_version = 3
    ticket = platform_key.binding_ticket(identity, binding_id="bnd_e2e_0001")

    response = bind(agent, ticket)
    assert response.status == 200, response.text
    answer = response.json()
    assert answer == {"bindingId": "bnd_e2e_0001", "agentDeviceSpkiSha256": identity["spkiSha256"],
                      "agentTlsSpkiSha256": identity["tlsSpkiSha256"], "grantVersion": 3}

    [request] = completions(cloud)
    assert request.method == "POST"
    assert request.path == "/api/v3/device-bindings/bnd_e2e_0001/complete"
    assert request.signature_ok, request.signature_reason
    assert request.header("X-Quorvel-Device") == identity["deviceId"]
    assert request.header("X-Quorvel-Credential") is None
    assert request.header("Content-Type") == "application/json"
    names = [name for name, _ in request.headers if name.startswith("X-Quorvel-")]
    assert names == ["X-Quorvel-Device", "X-Quorvel-Timestamp", "X-Quorvel-Nonce",
                     "X-Quorvel-Public-Key", "X-Quorvel-Signature"]

    binding_file = agent.data_dir / "device-binding.json"
    stored = json.loads(binding_file.read_bytes())
    credential = stored["credential"]
    assert len(credential) == 43
    # The exact bytes that were signed: compact, members in their order.
    assert request.body == (
        '{"bindingTicket":"%s","deviceCredential":"%s","tlsSpkiSha256":"%s"}'
        % (ticket, credential, identity["tlsSpkiSha256"])).encode("ascii")
    assert binding_file.read_bytes() == (
        '{"bindingId":"bnd_e2e_0001","credential":"%s","grantVersion":3}' % credential).encode("ascii")
    assert mode_of(binding_file) == 0o600
    assert not (agent.data_dir / "device-binding.pending.json").exists()

    assert identity_of(agent)["binding"] == "bound"
    health = agent.get_json("/local/v3/health")[1]
    assert health["binding"] == "bound"
    assert health["tasks"]["state"] == "running"
    assert health["tasks"]["cloud"] == "running"

    again = bind(agent, platform_key.binding_ticket(identity, binding_id="bnd_e2e_0002"))
    assert (again.status, again.text) == (409, "Agent is already bound")
    assert len(completions(cloud)) == 1

    # Bound across a restart, with the same credential.
    agent.stop()
    restarted = start_agent()
    assert identity_of(restarted)["binding"] == "bound"
    assert json.loads(binding_file.read_bytes())["credential"] == credential


def test_failed_exchanges_keep_the_pending_credential(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = identity_of(agent)
    ticket = platform_key.binding_ticket(identity, binding_id="bnd_e2e_0003")
    cloud.binding_answers = [
        (302, b"", {"Location": "https://localhost:1/elsewhere"}),
        (302, b"<html>moved</html>", {"Location": "https://localhost:1/elsewhere"}),
        (400, {"detail": "Ticket was already used"}, None),
        (403, [1, 2], None),
        (200, None, None),
        lambda r: (200, confirmation(r, identity, bindingId="bnd_other"), None),
        lambda r: (200, confirmation(r, identity, agentDeviceSpkiSha256=None,
                                     agentSpkiSha256=identity["spkiSha256"]), None),
        lambda r: (200, confirmation(r, identity, agentTlsSpkiSha256="AAAA"), None),
    ]
    expected = [
        "Quorvel Cloud redirects are not allowed",
        "Unable to complete binding with Quorvel Cloud",
        "Ticket was already used",
        "Cloud binding failed",
        "Cloud binding failed",
        "Quorvel Cloud returned an invalid binding response",
        "Quorvel Cloud confirmed an invalid device identity",
        "Quorvel Cloud confirmed an invalid TLS identity",
    ]
    for reason in expected:
        response = bind(agent, ticket)
        assert (response.status, response.text) == (502, reason)
    sent = [json.loads(r.body)["deviceCredential"] for r in completions(cloud)]
    assert len(sent) == len(expected) and len(set(sent)) == 1
    # The redirect target was never asked.
    assert all(r.path.startswith(COMPLETE_PREFIX) for r in cloud.requests)
    pending = json.loads((agent.data_dir / "device-binding.pending.json").read_bytes())
    assert pending == {"bindingId": "bnd_e2e_0003", "credential": sent[0], "grantVersion": 1}
    assert mode_of(agent.data_dir / "device-binding.pending.json") == 0o600
    assert identity_of(agent)["binding"] == "pending"
    assert agent.get_json("/local/v3/health")[1]["binding"] == "unbound"

    # Only the agentSpkiSha256 fallback, matching, and no grantVersion: bound with version 1.
    cloud.binding_answers = [lambda r: (200, {
        "bindingId": "bnd_e2e_0003", "agentSpkiSha256": identity["spkiSha256"],
        "agentTlsSpkiSha256": identity["tlsSpkiSha256"]}, None)]
    assert bind(agent, ticket).status == 200
    stored = json.loads((agent.data_dir / "device-binding.json").read_bytes())
    assert stored == {"bindingId": "bnd_e2e_0003", "credential": sent[0], "grantVersion": 1}


def test_cloud_detail_stays_in_the_body(start_agent, cloud, platform_key):
    agent = start_agent()
    ticket = platform_key.binding_ticket(identity_of(agent))
    cloud.binding_answers = [(400, {"detail": "No\r\nX-Injected: yes"}, None)]
    response = bind(agent, ticket)
    assert response.status == 502
    assert response.reason == "Bad Gateway"
    assert response.text == "No\r\nX-Injected: yes"
    assert "X-Injected" not in response.headers


@pytest.mark.parametrize("version", [0, False, -1])
def test_a_grant_version_below_one_changes_nothing(start_agent, cloud, platform_key, version):
    agent = start_agent()
    identity = identity_of(agent)
    ticket = platform_key.binding_ticket(identity)
    cloud.binding_answers = [lambda r: (200, confirmation(r, identity, grantVersion=version), None)]
    response = bind(agent, ticket)
    assert (response.status, response.text) == (502, "Quorvel Cloud returned an invalid binding response")
    assert not (agent.data_dir / "device-binding.json").exists()
    assert identity_of(agent)["binding"] == "pending"
    # Not stuck: the next good answer binds.
    assert bind(agent, ticket).status == 200
    assert identity_of(agent)["binding"] == "bound"


def test_a_binding_file_that_cannot_be_written_leaves_the_agent_unbound(start_agent, agent_env, platform_key):
    blocker = pathlib.Path(agent_env["QUORVEL_DATA_DIR"]) / "device-binding.json"
    blocker.mkdir()
    (blocker / "keep").write_text("x")
    agent = start_agent()
    ticket = platform_key.binding_ticket(identity_of(agent))
    assert bind(agent, ticket).status == 500
    assert identity_of(agent)["binding"] == "pending"
    assert agent.get_json("/local/v3/health")[1]["tasks"]["state"] == "stopped"
    (blocker / "keep").unlink()
    blocker.rmdir()
    assert bind(agent, ticket).status == 200
    assert identity_of(agent)["binding"] == "bound"


def test_a_ticket_binding_id_unfit_for_a_path_is_refused(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = identity_of(agent)
    for binding_id in ("../../admin", ".", "..", "a b", "", "x" * 129, 7, None):
        response = bind(agent, platform_key.binding_ticket(identity, binding_id=binding_id))
        assert (response.status, response.text) == (401, "Ticket binding id is invalid"), binding_id
    assert cloud.requests == []
    assert not (agent.data_dir / "device-binding.pending.json").exists()


def test_concurrent_binds_complete_once(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = identity_of(agent)
    cloud.binding_delay = 1.0
    tickets = [platform_key.binding_ticket(identity, binding_id=f"bnd_e2e_10{i}") for i in range(2)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        responses = list(pool.map(lambda t: bind(agent, t), tickets))
    assert sorted(r.status for r in responses) == [200, 409]
    assert len(completions(cloud)) == 1
    stored = json.loads((agent.data_dir / "device-binding.json").read_bytes())
    winner = responses[0] if responses[0].status == 200 else responses[1]
    assert stored["bindingId"] == winner.json()["bindingId"]


def test_the_completion_answer_is_read_up_to_one_mebibyte(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = identity_of(agent)
    ticket = platform_key.binding_ticket(identity)

    def padded(size):
        def answer(recorded):
            body = confirmation(recorded, identity, padding="")
            text = json.dumps(body, separators=(",", ":"))
            body["padding"] = "x" * (size - len(text))
            data = json.dumps(body, separators=(",", ":")).encode("ascii")
            assert len(data) == size
            return 200, data, {"Content-Type": "application/json"}
        return answer

    cloud.binding_answers = [padded(1048577), padded(1048576)]
    response = bind(agent, ticket)
    assert (response.status, response.text) == (502, "Unable to complete binding with Quorvel Cloud")
    assert bind(agent, ticket).status == 200

