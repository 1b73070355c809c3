"""The local management routes as a client on the network sees them before
the cloud has authorized the agent: every route refuses an unbound agent,
then a bound agent whose relay connection is not authorized, whatever the
request carries; wrong methods are told apart. Also the cloud double's
configuration backup endpoints that the authorized round trip uses."""
import http.client
import json
import ssl

from support.agent import bind
from support.management import WRONG_METHODS

ROUTES = [
    ("POST", "/local/v3/auth/challenge"),
    ("POST", "/local/v3/auth/verify"),
    ("GET", "/local/v3/connection-info"),
    ("POST", "/local/v3/config/backup"),
    ("POST", "/local/v3/config/restore"),
    ("GET", "/local/v3/remote-gcode"),
    ("PUT", "/local/v3/remote-gcode"),
    ("GET", "/local/v3/update"),
    ("POST", "/local/v3/update"),
]

# What a request may carry; none of it changes the answer of the checks.
VARIANTS = [
    ("no body", None, {}),
    ("malformed json", b"{not json", {"Content-Type": "application/json"}),
    ("a bearer token", b"{}", {"Authorization": "Bearer not-a-session", "Content-Type": "application/json"}),
    ("lower-case scheme", b"{}", {"Authorization": "bearer x"}),
]
OVERSIZED = b" " * (1048576 + 10)

def send(agent, method, path, body, headers):
    """One request; an oversized body may be cut off by the agent once it has
    answered without reading it, so the answer is read as far as it came."""
    conn = http.client.HTTPSConnection("127.0.0.1", agent.port, timeout=30, context=agent.tls_context())
    try:
        try:
            conn.request(method, path, body=body, headers=headers)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8")
    finally:
        conn.close()


def expect_everywhere(agent, status, text):
    for method, path in ROUTES:
        for name, body, headers in VARIANTS:
            answer = send(agent, method, path, body, headers)
            assert answer == (status, text), (method, path, name)
        answer = send(agent, method, path, OVERSIZED, {"Content-Type": "application/json"})
        assert answer == (status, text), (method, path, "oversized body")


def test_an_unbound_agent_refuses_every_management_route(start_agent):
    agent = start_agent()
    expect_everywhere(agent, 403, "Agent is not bound")
    for method, path, allowed in WRONG_METHODS:
        response = agent.request(method, path)
        assert response.status == 405, (method, path)
        assert response.headers["Allow"] == allowed
    # A HEAD of a GET route is answered like the GET, without a body.
    head = agent.request("HEAD", "/local/v3/update")
    assert head.status == 403 and head.body == b""


def test_a_bound_agent_without_cloud_authorization_refuses_every_route(start_agent, cloud, platform_key):
    # The relay takes the connection and the hello but never welcomes it.
    cloud.relay.default_plan = "stall"
    agent = start_agent()
    bind(agent, platform_key)
    cloud.relay.wait_for(lambda: any(c.received for c in cloud.relay.connections), what="the hello")
    expect_everywhere(agent, 503, "Quorvel Cloud authorization is offline")
    # Nothing was changed: no policy file, no update request.
    assert not (agent.data_dir / "remote-gcode-policy.json").exists()
    assert not (agent.data_dir / "update-request.json").exists()


def test_the_cloud_double_keeps_and_returns_configuration_backups(cloud, authority):
    """The endpoints the backup and restore round trip talks to; unsigned
    requests are refused, scripted answers come first."""
    context = ssl.create_default_context(cafile=str(authority.ca_file))

    def call(method, path, body=None):
        conn = http.client.HTTPSConnection("localhost", cloud.port, timeout=10, context=context)
        try:
            conn.request(method, path, body=body)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    status, body = call("PUT", "/api/v3/device/config-backup", b"PK")
    assert status == 401 and json.loads(body) == {"detail": "Device signature is invalid"}
    cloud.backups["6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"] = b"archive bytes"
    cloud.download_answers.append((302, b"", {"Location": "https://elsewhere.example/"}))
    status, _ = call("GET", "/api/v3/device/config-backups/6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60/download")
    assert status == 302
    assert [r.path for r in cloud.requests] == [
        "/api/v3/device/config-backup",
        "/api/v3/device/config-backups/6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60/download"]
    assert not cloud.requests[1].signature_ok

