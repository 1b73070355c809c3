"""Configuration backup and restore while Moonraker fails: a backup says what
it could not read; a restore whose uploads fail loses no file, a rollback
that fails on one file puts back the others and keeps the previous files on
disk, and a rollback puts back a file that Moonraker's listing leaves out."""
import stat
import zipfile

from support.management import (bound_client, double_files, fresh_state, log_mark, put_double_file, relayed,
                                wait_until, writes, zip_of)

BINDING_ID = "bnd_e2e_faults01"
BACKUP_ID = "0b5f3d1e-7c2a-4e9b-8d6f-2a4c6e8f0a1b"
RESTORE_FAILED = (502, "Configuration restore failed and rollback was attempted")
UPLOAD = "/server/files/upload"


def configuration(files):
    return {path: content for path, content in files.items() if path.endswith((".cfg", ".conf"))}


def ready(start_agent, cloud, platform_key, moonraker):
    """A bound agent with an authorized relay connection, and a client's session."""
    agent, _, _, client, token = bound_client(start_agent, cloud, platform_key, moonraker, BINDING_ID)
    return agent, client, token


def restore(client, token):
    return client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": BACKUP_ID})


def restore_states(relay):
    return [m["data"]["state"] for m in relayed(relay, "config.restore.result")]


def snapshots(agent):
    return sorted(agent.data_dir.glob("config-snapshot-*.zip"))


def test_moonraker_failures_during_a_backup_are_502_naming_what_failed(start_agent, cloud, platform_key, moonraker):
    put_double_file(moonraker, "config", "macros/park.cfg", b"[gcode_macro PARK]\ngcode:\n  G1 X0\n")
    agent, client, token = ready(start_agent, cloud, platform_key, moonraker)
    park = "Unable to read configuration file 'macros/park.cfg' from Moonraker"
    park_rule = {"method": "GET", "path": "/server/files/config/macros/park.cfg", "count": 1}
    faults = [
        (dict(park_rule, status=404), park),
        (dict(park_rule, status=500), park),
        (dict(park_rule, action="drop"), park),
        (dict(park_rule, truncate_after=5), park),
        ({"method": "GET", "path": "/server/files/list", "count": 1, "status": 500},
         "Unable to list configuration files from Moonraker"),
    ]
    for rule, text in faults:
        moonraker.control("POST", "/_double/faults/http", rule)
        assert client.call("POST", "/local/v3/config/backup", token=token) == (502, text), rule
    assert [r for r in cloud.requests if r.path == "/api/v3/device/config-backup"] == []
    relay = cloud.relay
    relay.wait_for(lambda: len(relayed(relay, "config.backup.result")) == len(faults), what="a report per backup")
    assert {m["data"]["state"] for m in relayed(relay, "config.backup.result")} == {"failed"}


def test_a_restore_whose_uploads_fail_loses_no_file(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    agent, client, token = ready(start_agent, cloud, platform_key, moonraker)
    before = double_files(moonraker, "config")
    assert sorted(configuration(before)) == ["moonraker.conf", "printer.cfg", "variables.cfg"]

    # --- The backup holds only printer.cfg, and Moonraker answers two uploads
    # 500, as a full disk would: every file stays.
    cloud.backups[BACKUP_ID] = zip_of(("printer.cfg", b"[printer]\nkinematics: corexy\n"))
    moonraker.control("POST", "/_double/faults/http", {"method": "POST", "path": UPLOAD, "count": 2, "status": 500})
    fresh_state(agent)
    mark = log_mark(moonraker)
    assert restore(client, token) == RESTORE_FAILED
    assert double_files(moonraker, "config") == before
    # The upload came before any deletion; the rollback tried every file and,
    # as one failed, restarted nothing.
    assert writes(moonraker, mark) == [("upload", "printer.cfg"), ("upload", "moonraker.conf"),
                                       ("upload", "printer.cfg"), ("upload", "variables.cfg")]
    assert relay.wait_for(lambda: restore_states(relay)) == ["failed"]
    [first] = snapshots(agent)
    assert stat.S_IMODE(first.stat().st_mode) == 0o600
    with zipfile.ZipFile(first) as archive:
        assert {name: archive.read(name) for name in archive.namelist()} == configuration(before)
    line = (f"warning: a failed configuration restore could not be undone; the previous configuration files are "
            f"kept in {first}; files not put back: moonraker.conf")
    wait_until(lambda: line in agent.stderr_lines, what="the line naming the snapshot")
    moonraker.control("DELETE", "/_double/faults/http")

    # --- The restart fails, and so does putting moonraker.conf back: the
    # other files are back all the same, and the snapshot holds moonraker.conf.
    cloud.backups[BACKUP_ID] = zip_of(("moonraker.conf", b"[server]\nchanged: 1\n"),
                                      ("printer.cfg", b"[printer]\nchanged: 1\n"))
    moonraker.control("POST", "/_double/faults/http", {"method": "POST", "path": UPLOAD, "count": 2})
    moonraker.control("POST", "/_double/faults/http", {"method": "POST", "path": UPLOAD, "count": 1, "status": 500})
    moonraker.control("POST", "/_double/gcode/rules",
                      {"match": "RESTART", "result": "error", "message": "Klipper is busy", "count": 1})
    fresh_state(agent)
    mark = log_mark(moonraker)
    assert restore(client, token) == RESTORE_FAILED
    now = double_files(moonraker, "config")
    assert now["moonraker.conf"] == b"[server]\nchanged: 1\n"
    assert {path: now.get(path) for path in ("printer.cfg", "variables.cfg")} == {
        path: before[path] for path in ("printer.cfg", "variables.cfg")}
    assert writes(moonraker, mark) == [
        ("upload", "moonraker.conf"), ("upload", "printer.cfg"), ("delete", "variables.cfg"), ("gcode", "RESTART"),
        ("upload", "moonraker.conf"), ("upload", "printer.cfg"), ("upload", "variables.cfg")]
    assert relay.wait_for(lambda: len(restore_states(relay)) == 2 and restore_states(relay)) == ["failed"] * 2
    kept = snapshots(agent)
    assert len(kept) == 2 and kept[0] == first
    assert stat.S_IMODE(kept[1].stat().st_mode) == 0o600
    with zipfile.ZipFile(kept[1]) as archive:
        assert archive.read("moonraker.conf") == before["moonraker.conf"]
    line = (f"warning: a failed configuration restore could not be undone; the previous configuration files are "
            f"kept in {kept[1]}; files not put back: moonraker.conf")
    wait_until(lambda: line in agent.stderr_lines, what="the line naming the second snapshot")


def test_a_rollback_puts_back_a_file_the_listing_leaves_out(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    put_double_file(moonraker, "config", ".hidden/keep.cfg", b"[keep]\nbefore: 1\n")
    agent, client, token = ready(start_agent, cloud, platform_key, moonraker)
    listed = moonraker.control("GET", "/server/files/list?root=config")["result"]
    assert ".hidden/keep.cfg" not in [entry["path"] for entry in listed]
    before = double_files(moonraker, "config")

    cloud.backups[BACKUP_ID] = zip_of((".hidden/keep.cfg", b"[keep]\nrestored: 1\n"),
                                      ("printer.cfg", b"[printer]\nrestored: 1\n"))
    moonraker.control("POST", "/_double/gcode/rules",
                      {"match": "RESTART", "result": "error", "message": "Klipper is busy", "count": 1})
    fresh_state(agent)
    mark = log_mark(moonraker)
    assert restore(client, token) == RESTORE_FAILED
    assert double_files(moonraker, "config") == before
    assert ("delete", ".hidden/keep.cfg") not in writes(moonraker, mark)
    assert relay.wait_for(lambda: restore_states(relay)) == ["rolled_back"]
    assert snapshots(agent) == []
