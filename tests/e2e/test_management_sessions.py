"""The local management routes of a bound agent whose relay connection the
cloud has authorized: every route against every way a request can lack the
right to act (no session, a bad bearer token, a session without the
permission, a session that has ended, a bad challenge or grant), against
wrong methods, malformed and oversized bodies, and each route's own
successful answer, with one agent for the whole table."""
import json
import os
import stat
import time

from cryptography.hazmat.primitives.asymmetric import ec

from support.agent import bind
from support.management import (ALL_PERMISSIONS, WRONG_METHODS, ClientKey, LocalClient, authorized, fresh_state,
                                relayed, wait_until)
from support.tokens import PlatformKey

BINDING_ID = "bnd_e2e_sessions01"
OVERSIZED = b" " * (1048576 + 10)
TOO_LARGE = (413, "413: Payload Too Large")
NO_SESSION = (401, "Valid local session required")
UPDATE_STATUS_PATH = "/var/lib/quorvel-agent-update/status.json"

CHALLENGE = ("POST", "/local/v3/auth/challenge")
VERIFY = ("POST", "/local/v3/auth/verify")
CONNECTION_INFO = ("GET", "/local/v3/connection-info")
BACKUP = ("POST", "/local/v3/config/backup")
RESTORE = ("POST", "/local/v3/config/restore")
GCODE_GET = ("GET", "/local/v3/remote-gcode")
GCODE_PUT = ("PUT", "/local/v3/remote-gcode")
UPDATE_GET = ("GET", "/local/v3/update")
UPDATE_POST = ("POST", "/local/v3/update")

# Session-bound routes, the permission each needs and its refusal.
SESSION_ROUTES = {
    CONNECTION_INFO: (None, None),
    BACKUP: ("config_backup", (403, "403: Forbidden")),
    RESTORE: ("config_restore", (403, "Configuration restore permission is required")),
    GCODE_GET: ("remote_gcode", (403, "Remote G-code management permission is required")),
    GCODE_PUT: ("remote_gcode", (403, "Remote G-code management permission is required")),
    UPDATE_GET: ("agent_update", (403, "Agent update permission is required")),
    UPDATE_POST: ("agent_update", (403, "Agent update permission is required")),
}
# A body each route would act on, had it the right to.
ACTING_BODY = {
    RESTORE: {"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"},
    GCODE_PUT: {"enabled": True},
    UPDATE_POST: {"requestId": "req-e2e-matrix", "targetVersion": "99.0.0",
                  "downloadToken": "t" * 40},
}

def newer_than(version):
    major, _, _ = version.split(".")
    return f"{int(major) + 1}.0.0"


def nothing_changed(agent):
    assert not (agent.data_dir / "remote-gcode-policy.json").exists()
    assert not (agent.data_dir / "update-request.json").exists()


def reports(relay, operation):
    return [m["data"]["state"] for m in relayed(relay, f"config.{operation}.result")]


def test_every_route_against_every_refusal_and_its_own_success(start_agent, cloud, platform_key, moonraker,
                                                               tmp_path):
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, BINDING_ID)
    connection = authorized(agent, relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], BINDING_ID)
    # Taken now and presented once it has lived past its 30 seconds.
    early = client.challenge()
    early_at = time.monotonic()
    assert len(early["challengeId"]) == 24 and len(early["nonce"]) == 43
    full = client.session()
    backups = restores = 0

    # --- No session: a missing, malformed or unknown bearer token.
    bearers = [
        ("no header", {}),
        ("lower-case scheme", {"Authorization": "bearer " + full}),
        ("no blank", {"Authorization": "Bearer" + full}),
        ("two blanks", {"Authorization": "Bearer  " + full}),
        ("empty token", {"Authorization": "Bearer "}),
        ("another scheme", {"Authorization": "Basic " + full}),
        ("unknown token", {"Authorization": "Bearer " + "A" * 43}),
    ]
    for name, headers in bearers:
        for route in SESSION_ROUTES:
            answer = client.call(*route, body=ACTING_BODY.get(route), headers=headers)
            assert answer == NO_SESSION, (route, name, answer)
        backups, restores = backups + 1, restores + 1
        # The challenge needs no session, whatever the request carries.
        status, body = client.call(*CHALLENGE, body=b"{not json", headers=headers)
        assert status == 200 and list(body) == ["challengeId", "nonce"], name
    nothing_changed(agent)

    # --- Sessions that hold every permission but the route's.
    sessions = {name: client.session([name]) for name in ALL_PERMISSIONS}
    sessions["none"] = client.session([])
    for route, (permission, refusal) in SESSION_ROUTES.items():
        for name, token in sessions.items():
            if name == permission and route[0] != "GET":
                continue  # what it may do comes below
            status, answer = client.call(*route, token=token, body=ACTING_BODY.get(route))
            if permission is None:
                assert (status, answer) == (200, {"moonrakerUrl": moonraker.url}), name
            elif name == permission:
                assert status == 200, (route, name, answer)
            else:
                assert (status, answer) == refusal, (route, name, answer)
                backups += route == BACKUP
                restores += route == RESTORE
    nothing_changed(agent)
    # Every backup and restore request was reported to the cloud, refusals too.
    relay.wait_for(lambda: len(reports(relay, "backup")) == backups and len(reports(relay, "restore")) == restores,
                   what="a report per refused request")
    assert set(reports(relay, "backup")) == set(reports(relay, "restore")) == {"failed"}

    # --- Verification: what a grant, a challenge or a signature can get wrong.
    stranger = PlatformKey(tmp_path)
    grant = client.grant()
    fresh = client.challenge
    refusals = [
        ("a body that is not JSON", b"{not json", None),
        ("a JSON array", [grant], "Verify request must be a JSON object"),
        ("no grant", {"challengeId": "x", "clientSignature": "y"}, "'grant'"),
        ("no grant, no challenge", {"clientSignature": "y"}, "'grant'"),
        ("no challenge", {"grant": grant, "clientSignature": "y"}, "'challengeId'"),
        ("no signature", {"grant": grant, "challengeId": "x"}, "'clientSignature'"),
        ("no grant but a signature that is not text", {"challengeId": "x", "clientSignature": 7}, "'grant'"),
        ("a grant that is not text", {"grant": 7, "challengeId": "x", "clientSignature": "y"},
         "Challenge is invalid or expired"),
    ]
    for name, body, text in refusals:
        status, answer = client.call(*VERIFY, body=body)
        assert status == 401 and answer, name
        if text is not None:
            assert answer == text, (name, answer)
    grants = [
        ("an unknown challenge", grant, {"challengeId": "A" * 24}, "Challenge is invalid or expired"),
        ("a grant signed by another key", client.grant(signer=stranger), {}, "Grant signature is invalid"),
        ("a malformed grant", "no-dot-here", {}, None),
        ("another device", client.grant(deviceId="qv_someone_else"), {}, "Grant targets another device"),
        ("another binding", client.grant(bindingId="bnd_someone_else"), {}, "Grant belongs to another binding"),
        ("an expired grant", client.grant(ttl=-5), {}, "Grant is expired"),
        ("a grant version below the current one", client.grant(grant_version=0), {}, "Grant version was revoked"),
        ("a grant version above the current one", client.grant(grant_version=2), {}, "Grant version was revoked"),
        ("a grant without a client key", client.grant(drop=("clientPublicKey",)), {}, "'clientPublicKey'"),
        ("a client key of another curve", client.grant(key=ClientKey(ec.SECP384R1())), {},
         "Client key must be ECDSA P-256"),
        ("a signature by another client key", grant, {"key": ClientKey()}, "Client signature is invalid"),
    ]
    for name, presented, override, text in grants:
        status, answer = client.verify(presented, **override)
        assert status == 401 and answer, name
        if text is not None:
            assert answer == text, (name, answer)

    # A challenge serves one verification, whatever its outcome; a body
    # refused before the authorizer (a member missing) leaves it in place.
    replayed = fresh()
    assert client.call(*VERIFY, body={"grant": grant, "challengeId": replayed["challengeId"]}) == (
        401, "'clientSignature'")
    assert client.verify(grant, replayed)[0] == 200
    assert client.verify(grant, replayed) == (401, "Challenge is invalid or expired")
    spent = fresh()
    assert client.verify(client.grant(signer=stranger), spent) == (401, "Grant signature is invalid")
    assert client.verify(grant, spent) == (401, "Challenge is invalid or expired")
    spent = fresh()
    assert client.verify(grant, spent, clientSignature=None) == (401, "Client signature must be text")
    assert client.verify(grant, spent) == (401, "Challenge is invalid or expired")

    # --- Wrong methods.
    for method, path, allowed in WRONG_METHODS:
        response = agent.request(method, path, headers={"Authorization": "Bearer " + full})
        assert response.status == 405, (method, path)
        assert response.headers["Allow"] == allowed

    # --- Malformed and oversized bodies from a session that may do everything.
    fresh_state(agent)
    malformed = [
        (GCODE_PUT, b"{not json", (400, "A boolean enabled value is required")),
        (GCODE_PUT, b"", (400, "A boolean enabled value is required")),
        (GCODE_PUT, [True], (400, "A boolean enabled value is required")),
        (GCODE_PUT, {}, (400, "A boolean enabled value is required")),
        (GCODE_PUT, {"enabled": 1}, (400, "A boolean enabled value is required")),
        (GCODE_PUT, {"enabled": "true"}, (400, "A boolean enabled value is required")),
        (UPDATE_POST, b"{not json", None),
        (UPDATE_POST, [], (400, "Update request must be a JSON object")),
        (UPDATE_POST, {"targetVersion": "99.0.0"}, (400, "'requestId'")),
        (UPDATE_POST, dict(ACTING_BODY[UPDATE_POST], requestId="short"), (400, "A valid requestId is required")),
        (UPDATE_POST, dict(ACTING_BODY[UPDATE_POST], targetVersion="1.2"), (400, "Agent version must use X.Y.Z")),
        (UPDATE_POST, dict(ACTING_BODY[UPDATE_POST], targetVersion=identity["agent"]),
         (400, "Target version must be newer than the installed version")),
        (UPDATE_POST, dict(ACTING_BODY[UPDATE_POST], downloadToken="t" * 39),
         (400, "A valid downloadToken is required")),
        (RESTORE, b"{not json", (400, "A valid backupId is required")),
        (RESTORE, [], (400, "A valid backupId is required")),
        (RESTORE, {"backupId": "6f1c2e4a0b1d4c3e9f2a1b2c3d4e5f6"}, (400, "A valid backupId is required")),
    ]
    for route, body, expected in malformed:
        status, answer = client.call(*route, token=full, body=body)
        if expected is None:
            assert status == 400 and answer, (route, body)
        else:
            assert (status, answer) == expected, (route, body, answer)
        restores += route == RESTORE
    for route in (VERIFY, GCODE_PUT, UPDATE_POST, RESTORE):
        assert client.call(*route, token=full, body=OVERSIZED) == TOO_LARGE, route
        restores += route == RESTORE
    # A body the route never reads may be of any size.
    assert client.call(*CHALLENGE, body=OVERSIZED)[0] == 200
    nothing_changed(agent)

    # --- Each route's own success.
    assert client.call(*CONNECTION_INFO, token=full) == (200, {"moonrakerUrl": moonraker.url})

    assert client.call(*GCODE_GET, token=full) == (200, {"enabled": False})
    before = len(relayed(relay, "capabilities.snapshot", connection))
    assert client.call(*GCODE_PUT, token=full, body={"enabled": True, "other": 1}) == (200, {"enabled": True})
    assert json.loads((agent.data_dir / "remote-gcode-policy.json").read_bytes()) == {"enabled": True}
    announced = relay.wait_for(lambda: relayed(relay, "capabilities.snapshot", connection)[before:],
                               what="the capabilities after the change")
    assert announced[0]["data"]["features"]["rawGcode"] is True
    assert announced[0]["connectionEpoch"] == connection.connection_epoch
    assert client.call(*GCODE_GET, token=full) == (200, {"enabled": True})
    assert client.call(*GCODE_PUT, token=full, body={"enabled": False}) == (200, {"enabled": False})

    status, idle = client.call(*UPDATE_GET, token=full)
    assert status == 200 and list(idle) == ["requestId", "state", "phase", "progress", "currentVersion",
                                            "targetVersion", "message", "startedAt", "updatedAt"]
    assert idle["currentVersion"] == identity["agent"]
    if not os.path.exists(UPDATE_STATUS_PATH):
        assert idle["state"] == "idle" and idle["requestId"] == ""
    target = newer_than(identity["agent"])
    order = {"requestId": "req-e2e-000001", "targetVersion": target, "downloadToken": "T" * 40}
    status, queued = client.call(*UPDATE_POST, token=full, body=order)
    assert status == 202, queued
    assert {k: queued[k] for k in ("requestId", "state", "phase", "progress", "targetVersion", "message")} == {
        "requestId": "req-e2e-000001", "state": "queued", "phase": "preparing", "progress": 5,
        "targetVersion": target, "message": "Update queued"}
    request_file = agent.data_dir / "update-request.json"
    assert request_file.read_bytes() == json.dumps(
        {"downloadToken": "T" * 40, "requestId": "req-e2e-000001", "targetVersion": target},
        separators=(",", ":")).encode("ascii")
    assert stat.S_IMODE(request_file.stat().st_mode) == 0o600
    status, shown = client.call(*UPDATE_GET, token=full)
    assert status == 200 and shown["state"] == "queued" and shown["requestId"] == "req-e2e-000001"
    assert client.call(*UPDATE_POST, token=full, body=dict(order, requestId="req-e2e-000002")) == (
        409, "An Agent update is already in progress")

    # The backup never reads its body.
    status, answer = client.call(*BACKUP, token=full, body=b"{not json")
    backups += 1
    assert status == 200 and list(answer) == ["backupId", "sizeBytes"], answer
    assert answer["backupId"] in cloud.backups
    status, answer = client.call(*RESTORE, token=full, body={"backupId": answer["backupId"].upper()})
    restores += 1
    assert status == 200, answer
    assert list(answer) == ["backupId", "restoredFiles", "state"] and answer["state"] == "restarted"
    relay.wait_for(lambda: len(reports(relay, "backup")) == backups and len(reports(relay, "restore")) == restores,
                   what="a report per request")
    assert reports(relay, "backup")[-1] == reports(relay, "restore")[-1] == "succeeded"

    # --- A new grant version ends every session; older grants are refused.
    relay.request("local.grant.version", {"grantVersion": 2}, connection=connection)
    binding_file = agent.data_dir / "device-binding.json"
    wait_until(lambda: json.loads(binding_file.read_bytes())["grantVersion"] == 2, what="grant version 2 stored")
    for token in [full, *sessions.values()]:
        for route in SESSION_ROUTES:
            assert client.call(*route, token=token, body=ACTING_BODY.get(route)) == NO_SESSION, route
    assert client.verify(client.grant()) == (401, "Grant version was revoked")
    current = client.session(grant_version=2)
    assert client.call(*CONNECTION_INFO, token=current)[0] == 200

    # --- A challenge expires after 30 seconds.
    time.sleep(max(0.0, early_at + 31 - time.monotonic()))
    assert client.verify(client.grant(grant_version=2), early) == (401, "Challenge is invalid or expired")

    # --- A new relay connection ends every session and every challenge.
    pending = client.challenge()
    relay.grant_version = 2
    relay.close(code=1012, connection=connection)
    authorized(agent, relay, number=2)
    assert client.call(*CONNECTION_INFO, token=current) == NO_SESSION
    assert client.verify(client.grant(grant_version=2), pending) == (401, "Challenge is invalid or expired")
    assert client.call(*CONNECTION_INFO, token=client.session(grant_version=2))[0] == 200
    assert all(not c.problems for c in relay.connections)
