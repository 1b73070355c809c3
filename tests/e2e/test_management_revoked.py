"""Withdrawn access changes nothing: a session the cloud ends (a new grant
version) while a request is under way has its change refused, and a late
refusal of an old binding leaves the binding made since."""
import http.client
import json
import socket
import threading

from support.agent import bind, health
from support.management import (authorized, bound_client, double_requests, fresh_state, log_mark, wait_until,
                                writes)

BINDING_ID = "bnd_e2e_revoked01"
NO_SESSION = (401, "Valid local session required")


class WaitingBody:
    """A request whose headers carry Expect: 100-continue; once the agent asks
    for the body, i.e. has checked the session, only its first byte is sent,
    the rest by finish()."""

    def __init__(self, agent, method, path, token, body):
        self.method = method
        self.body = json.dumps(body).encode("utf-8")
        raw = socket.create_connection(("127.0.0.1", agent.port), timeout=60)
        self.tls = agent.tls_context().wrap_socket(raw)
        self.tls.sendall((f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(self.body)}\r\n"
                          "Expect: 100-continue\r\n\r\n").encode("ascii"))
        interim = b""
        while not interim.endswith(b"\r\n\r\n"):
            byte = self.tls.recv(1)
            assert byte, f"{method} {path} closed: {interim!r}"
            interim += byte
        assert interim.startswith(b"HTTP/1.1 100 "), interim
        self.tls.sendall(self.body[:1])

    def finish(self):
        self.tls.sendall(self.body[1:])
        response = http.client.HTTPResponse(self.tls, method=self.method)
        try:
            response.begin()
            return response.status, response.read().decode("utf-8")
        finally:
            self.tls.close()


def raise_grant_version(agent, relay, connection, version):
    """The cloud's new grant version, once the agent has taken it."""
    relay.request("local.grant.version", {"grantVersion": version}, connection=connection)
    binding_file = agent.data_dir / "device-binding.json"
    wait_until(lambda: json.loads(binding_file.read_bytes())["grantVersion"] == version,
               what=f"grant version {version} taken")


def test_a_session_ended_while_a_request_is_under_way_changes_nothing(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    agent, identity, connection, client, token = bound_client(start_agent, cloud, platform_key, moonraker,
                                                              BINDING_ID)
    status, answer = client.call("POST", "/local/v3/config/backup", token=token)
    assert status == 200, answer
    backup_id = answer["backupId"]
    uploads = len(cloud.requests)

    # --- The switch, an update order and a restore, each with its body half sent.
    major = int(identity["agent"].split(".")[0])
    fresh_state(agent)
    waiting = [
        WaitingBody(agent, "PUT", "/local/v3/remote-gcode", token, {"enabled": True}),
        WaitingBody(agent, "POST", "/local/v3/update", token,
                    {"requestId": "req-e2e-revoked1", "targetVersion": f"{major + 1}.0.0",
                     "downloadToken": "T" * 40}),
        WaitingBody(agent, "POST", "/local/v3/config/restore", token, {"backupId": backup_id}),
    ]
    raise_grant_version(agent, relay, connection, 2)
    fresh_state(agent)
    mark = log_mark(moonraker)
    assert [request.finish() for request in waiting] == [NO_SESSION] * 3
    assert not (agent.data_dir / "remote-gcode-policy.json").exists()
    assert not (agent.data_dir / "update-request.json").exists()
    assert writes(moonraker, mark) == []
    assert len(cloud.requests) == uploads, "nothing downloaded"

    # --- A backup whose session ends while Moonraker lists the files.
    token = client.session(grant_version=2)
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/files/list", "count": 1, "action": "hold"})
    mark = log_mark(moonraker)
    answers = []
    backup = threading.Thread(target=lambda: answers.append(
        client.call("POST", "/local/v3/config/backup", token=token)))
    backup.start()
    wait_until(lambda: double_requests(moonraker, mark, "GET", "/server/files/list"), what="the held listing")
    raise_grant_version(agent, relay, connection, 3)
    moonraker.control("POST", "/_double/faults/http/release")
    backup.join(60)
    assert answers == [NO_SESSION]
    assert len(cloud.requests) == uploads, "nothing uploaded"


def test_a_late_refusal_of_an_old_binding_leaves_the_new_one(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    # The relay revokes the first binding once the agent answers a ping the
    # test sends.
    relay.plans = [{"close_after": "heartbeat.pong", "code": 4403}]
    agent, _, first, client, token = bound_client(start_agent, cloud, platform_key, moonraker, BINDING_ID)

    # The cloud holds the backup upload while the relay revokes the binding
    # and a client binds the agent anew; then it refuses the upload.
    cloud.backup_hold = threading.Event()
    cloud.backup_answers.append((403, {"detail": "Binding revoked"}, None))
    answers = []
    backup = threading.Thread(target=lambda: answers.append(
        client.call("POST", "/local/v3/config/backup", token=token)))
    backup.start()
    try:
        wait_until(lambda: any(r.path == "/api/v3/device/config-backup" for r in cloud.requests),
                   what="the held upload")
        relay.request("heartbeat.ping", connection=first)
        wait_until(lambda: health(agent)["binding"] == "unbound", what="the binding revoked")
        bind(agent, platform_key, "bnd_e2e_revoked02")
        authorized(agent, relay, number=2)
    finally:
        cloud.backup_hold.set()
    backup.join(60)
    assert answers == [(403, "Device binding was revoked")]

    binding = json.loads((agent.data_dir / "device-binding.json").read_bytes())
    assert binding["bindingId"] == "bnd_e2e_revoked02"
    state = health(agent)
    assert (state["binding"], state["cloud"], state["tasks"]["cloud"]) == ("bound", "online", "running")
    assert agent.get_json("/local/v3/identity")[1]["binding"] == "bound"
