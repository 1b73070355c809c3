"""What the configuration backup and restore routes make of the cloud's
answers (errors, redirects, oversized or hostile archives, a revoked
binding), and one backup or restore at a time. Nothing on the printer
changes unless a restore succeeds."""
import threading
import urllib.parse
import zipfile

from support.agent import bind
from support.management import (LocalClient, authorized, double_files, double_requests, fresh_state, log_mark,
                                put_double_file, relayed, wait_until, writes, zip_of)

BACKUP_ID = "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"
UNREACHABLE = "Unable to upload configuration backup to Quorvel Cloud"
NOT_DOWNLOADED = (502, "Unable to download configuration backup from Quorvel Cloud")
REDIRECT = (302, b"", {"Location": "https://elsewhere.example/"})


def test_cloud_answers_to_backups_and_restores(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, "bnd_e2e_answers01")
    authorized(agent, relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], "bnd_e2e_answers01")
    token = client.session()
    files = double_files(moonraker, "config")

    backups = [
        ((500, {"detail": "Storage is full"}, None), (502, "Storage is full")),
        ((500, {"code": 7}, None), (502, "Cloud backup failed")),
        ((503, b"", None), (502, "Cloud backup failed")),
        ((402, {"detail": "Subscription required"}, None), (502, "Subscription required")),
        ((413, b"", None), (413, "Configuration backup archive exceeds 128 KiB")),
        (REDIRECT, (502, "Quorvel Cloud redirects are not allowed")),
        ((302, b"<html>moved</html>", {"Location": "https://elsewhere.example/"}), (502, UNREACHABLE)),
        ((201, b"<html>created</html>", None), (502, UNREACHABLE)),
        # The answer is read as JSON before its status is looked at: a proxy's
        # page is no word of the cloud, and the binding stays.
        ((403, b"<html>Forbidden</html>", None), (502, UNREACHABLE)),
        ((201, [1, 2], None), (502, "Quorvel Cloud returned an invalid backup response")),
        ((204, b"", None), (502, "Quorvel Cloud returned an invalid backup response")),
        # An answer no backup needs is not read whole.
        ((201, b'{"backupId": "' + b"x" * 2000000 + b'"}', None), (502, UNREACHABLE)),
        # A backup the restore could not name, or not the one that was sent.
        ((201, {"backupId": "not-a-uuid", "sizeBytes": 1}, None),
         (502, "Quorvel Cloud returned an invalid backup response")),
        ((200, {}, None), (502, "Quorvel Cloud returned an invalid backup response")),
        ((201, {"foo": 1}, None), (502, "Quorvel Cloud returned an invalid backup response")),
        (lambda r: (201, {"backupId": BACKUP_ID, "sizeBytes": len(r.body) - 1}, None),
         (502, "Quorvel Cloud returned an invalid backup response")),
    ]
    for answer, expected in backups:
        cloud.backup_answers.append(answer)
        assert client.call("POST", "/local/v3/config/backup", token=token) == expected, answer
    # A confirmation is passed on as the cloud sent it.
    cloud.backup_answers.append(
        lambda r: (201, {"note": "kept as sent", "sizeBytes": len(r.body), "backupId": BACKUP_ID}, None))
    assert client.call("POST", "/local/v3/config/backup", token=token) == (
        200, {"note": "kept as sent", "sizeBytes": len(cloud.requests[-1].body), "backupId": BACKUP_ID})
    relay.wait_for(lambda: len(relayed(relay, "config.backup.result")) == len(backups) + 1, what="the reports")
    assert [m["data"]["state"] for m in relayed(relay, "config.backup.result")] == \
        ["failed"] * len(backups) + ["succeeded"]
    assert (agent.data_dir / "device-binding.json").exists()

    fresh_state(agent)
    mark = log_mark(moonraker)
    bomb = zip_of(("printer.cfg", b"\0" * (10485760 + 1)))
    assert len(bomb) < 131072
    restores = [
        (REDIRECT, (502, "Quorvel Cloud redirects are not allowed")),
        ((404, {"detail": "Backup not found"}, None), NOT_DOWNLOADED),
        ((500, b"", None), NOT_DOWNLOADED),
        ((402, {"detail": "Subscription required"}, None), NOT_DOWNLOADED),
        ((200, b"", None), (422, "Configuration archive size is invalid")),
        ((200, zip_of(("printer.cfg", b"x" * 200000), compression=zipfile.ZIP_STORED), None),
         (422, "Configuration archive size is invalid")),
        # Far beyond the limit: refused once the limit is passed, not read whole.
        ((200, b"PK" + b"\0" * (16 * 1048576), None), (422, "Configuration archive size is invalid")),
        ((200, b"not a zip archive", None), (422, "Configuration archive is not a ZIP file")),
        ((200, zip_of(("../printer.cfg", b"[printer]\n")), None), (422, "Invalid configuration path")),
        ((200, zip_of(("/etc/printer.cfg", b"[printer]\n")), None), (422, "Invalid configuration path")),
        ((200, zip_of(("printer.cfg", b"a"), ("notes.txt", b"b")), None),
         (422, "Configuration archive contains an invalid entry")),
        ((200, zip_of(("printer.cfg", b"a"), ("printer.cfg", b"a")), None),
         (422, "Configuration archive contains an invalid entry")),
        ((200, zip_of(("macros\\park.cfg", b"a")), None), (422, "Configuration archive contains an invalid entry")),
        ((200, bomb, None), (422, "Configuration archive expands beyond the limit")),
        ((200, zip_of(("empty/", b"")), None), (422, "Configuration archive is empty")),
    ]
    for answer, expected in restores:
        cloud.download_answers.append(answer)
        assert client.call("POST", "/local/v3/config/restore", token=token,
                           body={"backupId": BACKUP_ID}) == expected, answer[:2]
    relay.wait_for(lambda: len(relayed(relay, "config.restore.result")) == len(restores), what="the reports")
    assert {m["data"]["state"] for m in relayed(relay, "config.restore.result")} == {"failed"}
    assert double_files(moonraker, "config") == files
    assert writes(moonraker, mark) == []

    # --- One backup or restore at a time.
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/files/list", "count": 1, "action": "hold"})
    cloud.backups[BACKUP_ID] = zip_of(*[(path, content) for path, content in files.items()
                                        if path.endswith((".cfg", ".conf"))])
    mark = log_mark(moonraker)
    answers = []
    first = threading.Thread(target=lambda: answers.append(
        client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": BACKUP_ID})))
    first.start()
    wait_until(lambda: double_requests(moonraker, mark, "GET", "/server/files/list"), what="the held listing")
    busy = (409, "A configuration backup or restore is already in progress")
    assert client.call("POST", "/local/v3/config/backup", token=token) == busy
    assert client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": BACKUP_ID}) == busy
    moonraker.control("POST", "/_double/faults/http/release")
    first.join(60)
    assert answers == [(200, {"backupId": BACKUP_ID, "restoredFiles": 3, "state": "restarted"})]
    assert double_files(moonraker, "config") == files

    wait_until(lambda: moonraker.control("GET", "/_double/state")["klippy"]["state"] == "ready", what="Klipper ready")
    wait_until(lambda: client.call("POST", "/local/v3/update", token=token,
                                   body={"requestId": "short", "targetVersion": "99.0.0",
                                         "downloadToken": "t" * 40})[0] == 400, what="an idle printer")

    # --- A configuration file whose name a restore could not send back to
    # Moonraker: neither backed up nor, while it is there, restored over.
    put_double_file(moonraker, "config", 'say "hi".cfg', b"[hi]\n")
    uploads = len([r for r in cloud.requests if r.path == "/api/v3/device/config-backup"])
    mark = log_mark(moonraker)
    assert client.call("POST", "/local/v3/config/backup", token=token) == (400, "Invalid configuration path")
    assert len([r for r in cloud.requests if r.path == "/api/v3/device/config-backup"]) == uploads
    assert client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": BACKUP_ID}) == (
        422, "Invalid configuration path")
    assert writes(moonraker, mark) == []
    moonraker.control("DELETE", "/_double/files/config/" + urllib.parse.quote('say "hi".cfg'))

    # --- The cloud revokes the binding: it is dropped before the answer.
    cloud.download_answers.append((403, {"detail": "Binding revoked"}, None))
    mark = log_mark(moonraker)
    assert client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": BACKUP_ID}) == (
        403, "Device binding was revoked")
    assert not (agent.data_dir / "device-binding.json").exists()
    assert agent.get_json("/local/v3/identity")[1]["binding"] == "unbound"
    assert client.call("GET", "/local/v3/connection-info", token=token) == (403, "Agent is not bound")
    assert writes(moonraker, mark) == []

    # Bound again, the same holds for a backup.
    count = len(relay.connections)
    bind(agent, platform_key, "bnd_e2e_answers02")
    authorized(agent, relay, number=count + 1)
    client.binding_id = "bnd_e2e_answers02"
    token = client.session()
    cloud.backup_answers.append((403, {"detail": "Binding revoked"}, None))
    assert client.call("POST", "/local/v3/config/backup", token=token) == (403, "Device binding was revoked")
    assert not (agent.data_dir / "device-binding.json").exists()
    assert agent.get_json("/local/v3/identity")[1]["binding"] == "unbound"
