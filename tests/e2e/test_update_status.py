"""GET /local/v3/update of the real agent against the update status file at
its fixed path, which here, in a private mount namespace, is a directory of
the test's own."""
import json
import time

import pytest

from support.agent import AgentProcess, bind
from support.management import LocalClient, authorized, fresh_state
from support.update_namespace import SCRIPT as NAMESPACE_SCRIPT, namespace_problem, unshare_command

BINDING_ID = "bnd_e2e_update01"
REQUEST_ID = "req-e2e-status01"


@pytest.fixture
def agent_and_status(tmp_path, agent_env, authority, moonraker):
    """An agent whose update status file is the returned path."""
    problem = namespace_problem()
    if problem is not None:
        pytest.skip("no private mount namespace here: " + problem)
    scratch = tmp_path / "namespace"
    (scratch / "status").mkdir(parents=True)
    env = {**agent_env, "QUORVEL_MOONRAKER_URL": moonraker.url, "SSL_CERT_FILE": str(authority.ca_file)}
    agent = AgentProcess(env, prefix=[*unshare_command(), "--", "/usr/bin/python3", str(NAMESPACE_SCRIPT), "--agent",
                                      str(scratch)])
    try:
        agent.wait_listening()
        yield agent, scratch / "status" / "status.json"
    finally:
        status = agent.stop()
    assert status == 0
    assert agent.sanitizer_reports() == []


def write_status(path, state, phase, progress, message, at):
    path.write_text(json.dumps({
        "currentVersion": "0.0.1", "message": message, "phase": phase, "progress": progress, "requestId": REQUEST_ID,
        "startedAt": at - 30, "state": state, "targetVersion": "99.0.0", "updatedAt": at,
    }, separators=(",", ":"), sort_keys=True))


def test_the_update_status_shows_a_dead_run_as_failed_and_a_new_order_under_a_recorded_id(
        agent_and_status, cloud, platform_key):
    agent, status_path = agent_and_status
    identity = bind(agent, platform_key, BINDING_ID)
    authorized(agent, cloud.relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], BINDING_ID)
    token = client.session(["agent_update"])
    now = int(time.time())

    # An update process that last wrote two hours ago is gone.
    write_status(status_path, "running", "downloading", 20, "Downloading stable release manifest", now - 7200)
    assert client.call("GET", "/local/v3/update", token=token) == (200, {
        "requestId": REQUEST_ID, "state": "failed", "phase": "complete", "progress": 100,
        "currentVersion": identity["agent"], "targetVersion": "99.0.0",
        "message": "Agent update process stopped responding", "startedAt": now - 7230, "updatedAt": now - 7200})
    # One that wrote a moment ago goes on.
    write_status(status_path, "running", "downloading", 20, "Downloading stable release manifest", now - 5)
    status, shown = client.call("GET", "/local/v3/update", token=token)
    assert (status, shown["state"], shown["phase"]) == (200, "running", "downloading")

    # A new order under the id of the recorded result shows as queued.
    write_status(status_path, "succeeded", "complete", 100, "Agent update completed", now - 60)
    fresh_state(agent)
    major = int(identity["agent"].split(".")[0])
    order = {"requestId": REQUEST_ID, "targetVersion": f"{major + 1}.0.0", "downloadToken": "T" * 40}
    status, queued = client.call("POST", "/local/v3/update", token=token, body=order)
    assert status == 202, queued
    status, shown = client.call("GET", "/local/v3/update", token=token)
    assert status == 200
    assert (shown["requestId"], shown["state"], shown["targetVersion"]) == (REQUEST_ID, "queued", f"{major + 1}.0.0")
    assert shown["startedAt"] >= now
