"""Configuration backup and restore end to end: the agent zips the Moonraker
double's configuration files, uploads them to the cloud double, and puts
them back from there; a failure part-way puts the files back as they were,
and a printer that prints is left alone. Every outcome is reported to the
cloud over the relay."""
import io
import threading
import zipfile

from support.agent import bind
from support.management import (LocalClient, authorized, double_files, double_requests, fresh_state, log_mark,
                                put_double_file, relayed, wait_until, writes)

BINDING_ID = "bnd_e2e_config01"
ROLLED_BACK = (502, "Configuration restore failed and rollback was attempted")
NOT_IDLE = (409, "Printer must be idle with a fresh state before restore")
CONFIG_SUFFIXES = (".cfg", ".conf")


def configuration(files):
    return {path: content for path, content in files.items() if path.lower().endswith(CONFIG_SUFFIXES)}


def reports(relay):
    return [m["data"] for m in relayed(relay, "config.restore.result")]


def idle_as_the_agent_sees_it(client, token):
    """Asks the agent's own idle and freshness test, through an update order it
    refuses either way: 409 while the printer is busy (or its state stale),
    400 for the order itself once it is idle."""
    order = {"requestId": "short", "targetVersion": "99.0.0", "downloadToken": "t" * 40}
    status, _ = client.call("POST", "/local/v3/update", token=token, body=order)
    assert status in (400, 409)
    return status == 400


def wait_restarted_and_idle(moonraker, client, token):
    """Klipper back from its restart, and the agent finding the printer idle."""
    wait_until(lambda: moonraker.control("GET", "/_double/state")["klippy"]["state"] == "ready",
               what="Klipper ready again")
    wait_until(lambda: idle_as_the_agent_sees_it(client, token), what="an idle printer")


def test_backup_and_restore_round_trip_with_rollback_and_a_busy_printer(start_agent, cloud, platform_key, moonraker):
    relay = cloud.relay
    moonraker.control("POST", "/_double/print", {"print_seconds": None})
    put_double_file(moonraker, "config", "macros/park.cfg", b"[gcode_macro PARK]\ngcode:\n  G1 X0 Y0 F6000\n")
    put_double_file(moonraker, "config", "notes.txt", b"not configuration\n")
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, BINDING_ID)
    connection = authorized(agent, relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], BINDING_ID)
    token = client.session()
    original = double_files(moonraker, "config")
    saved = configuration(original)
    assert sorted(saved) == ["macros/park.cfg", "moonraker.conf", "printer.cfg", "variables.cfg"]

    # --- Backup: the configuration files, zipped and uploaded signed.
    mark = log_mark(moonraker)
    status, answer = client.call("POST", "/local/v3/config/backup", token=token)
    assert status == 200, answer
    backup_id = answer["backupId"]
    upload = next(r for r in cloud.requests if r.path == "/api/v3/device/config-backup")
    assert upload.signature_ok, upload.signature_reason
    assert upload.header("Content-Type") == "application/zip"
    assert upload.header("X-Quorvel-Credential")
    archive = zipfile.ZipFile(io.BytesIO(cloud.backups[backup_id]))
    assert archive.namelist() == sorted(saved)
    assert {name: archive.read(name) for name in archive.namelist()} == saved
    assert answer == {"backupId": backup_id, "sizeBytes": len(cloud.backups[backup_id])}
    assert writes(moonraker, mark) == [], "a backup changes nothing"
    backup_report = relay.wait_for(lambda: relayed(relay, "config.backup.result"), what="the backup report")
    assert backup_report[0]["data"]["state"] == "succeeded"
    assert backup_report[0]["connectionEpoch"] == connection.connection_epoch

    # --- Restore: the printer's files are changed, then put back.
    put_double_file(moonraker, "config", "printer.cfg", b"[printer]\nkinematics: none\n")
    put_double_file(moonraker, "config", "extra.cfg", b"[extra]\n")
    put_double_file(moonraker, "config", "extra/nested.conf", b"[nested]\n")
    put_double_file(moonraker, "config", "notes.txt", b"changed, and not restored\n")
    moonraker.control("DELETE", "/_double/files/config/variables.cfg")
    fresh_state(agent)
    mark = log_mark(moonraker)
    status, answer = client.call("POST", "/local/v3/config/restore", token=token,
                                 body={"backupId": "{" + backup_id.upper() + "}"})
    assert (status, answer) == (200, {"backupId": backup_id, "restoredFiles": 4, "state": "restarted"})
    now = double_files(moonraker, "config")
    assert configuration(now) == saved, "every configuration file back, byte for byte; the extra ones gone"
    assert now["notes.txt"] == b"changed, and not restored\n"
    done = writes(moonraker, mark)
    # Every upload before the first deletion.
    assert done[:4] == [("upload", path) for path in sorted(saved)]
    assert sorted(done[4:6]) == [("delete", "extra.cfg"), ("delete", "extra/nested.conf")]
    assert done[6:] == [("gcode", "RESTART")]
    download = [r for r in cloud.requests if r.path.endswith("/download")]
    assert [r.path for r in download] == [f"/api/v3/device/config-backups/{backup_id}/download"]
    assert download[0].signature_ok, download[0].signature_reason
    report = relay.wait_for(lambda: reports(relay), what="the restore report")[-1]
    assert report["state"] == "succeeded" and isinstance(report["durationMs"], int)

    # --- A Moonraker fault part-way: the files as they were before, Klipper restarted.
    wait_restarted_and_idle(moonraker, client, token)
    put_double_file(moonraker, "config", "printer.cfg", b"[printer]\nkinematics: corexy\n")
    put_double_file(moonraker, "config", "extra.cfg", b"[extra]\nagain: 1\n")
    moonraker.control("DELETE", "/_double/files/config/variables.cfg")
    before = double_files(moonraker, "config")
    # The first upload goes through, the second fails.
    moonraker.control("POST", "/_double/faults/http", {"method": "POST", "path": "/server/files/upload", "count": 1})
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "POST", "path": "/server/files/upload", "count": 1, "status": 500})
    mark = log_mark(moonraker)
    assert client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": backup_id}) == ROLLED_BACK
    assert double_files(moonraker, "config") == before
    done = writes(moonraker, mark)
    assert done[:2] == [("upload", "macros/park.cfg"), ("upload", "moonraker.conf")]
    # Undone: the backup's file the printer lacked is deleted (gone already,
    # which Moonraker answers 400), every earlier file is uploaded again, and
    # Klipper is restarted once.
    assert done[2:] == ([("delete", "variables.cfg")] + [("upload", path) for path in sorted(configuration(before))]
                        + [("gcode", "RESTART")])
    assert relay.wait_for(lambda: len(reports(relay)) == 2 and reports(relay))[-1]["state"] == "rolled_back"
    moonraker.control("DELETE", "/_double/faults/http")

    # --- A print that starts while the restore fetches what it needs stops it
    # before the first change.
    wait_restarted_and_idle(moonraker, client, token)
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "GET", "path": "/server/files/list", "count": 1, "action": "hold"})
    mark = log_mark(moonraker)
    answers = []
    restore = threading.Thread(target=lambda: answers.append(
        client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": backup_id})))
    restore.start()
    wait_until(lambda: double_requests(moonraker, mark, "GET", "/server/files/list"), what="the held listing")
    moonraker.control("POST", "/printer/print/start", {"filename": "cube_prusa.gcode"})
    wait_until(lambda: not idle_as_the_agent_sees_it(client, token), what="the print seen by the agent")
    moonraker.control("POST", "/_double/faults/http/release")
    restore.join(60)
    assert answers == [NOT_IDLE]
    assert writes(moonraker, mark) == []
    assert double_files(moonraker, "config") == before
    assert relay.wait_for(lambda: len(reports(relay)) == 3 and reports(relay))[-1]["state"] == "failed"

    # --- While the print runs, a restore is refused at once.
    downloads = len([r for r in cloud.requests if r.path.endswith("/download")])
    mark = log_mark(moonraker)
    assert client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": backup_id}) == NOT_IDLE
    assert [w for w in writes(moonraker, mark) if w[0] != "gcode"] == []
    assert len([r for r in cloud.requests if r.path.endswith("/download")]) == downloads
    assert double_files(moonraker, "config") == before
    assert relay.wait_for(lambda: len(reports(relay)) == 4 and reports(relay))[-1]["state"] == "failed"
    moonraker.control("POST", "/_double/print/finish", {"status": "completed"})
    assert all(not c.problems for c in relay.connections)


def test_a_restore_across_a_change_of_cloud_authorization(start_agent, cloud, platform_key, moonraker):
    """The relay connection is made anew while a restore runs: during the
    uploads the restore stops and is undone; once Klipper's restart was sent
    the restore has succeeded. Each is reported on the connection that is
    authorized when it ends."""
    relay = cloud.relay
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, BINDING_ID)
    first = authorized(agent, relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], BINDING_ID)
    token = client.session()
    status, answer = client.call("POST", "/local/v3/config/backup", token=token)
    assert status == 200, answer
    backup_id = answer["backupId"]
    saved = configuration(double_files(moonraker, "config"))

    def restore_in_background(token):
        answers = []
        thread = threading.Thread(target=lambda: answers.append(
            client.call("POST", "/local/v3/config/restore", token=token, body={"backupId": backup_id})))
        thread.start()
        return thread, answers

    # --- During the uploads: the second upload is held while the relay
    # connection is made anew.
    put_double_file(moonraker, "config", "printer.cfg", b"[printer]\nkinematics: delta\n")
    put_double_file(moonraker, "config", "extra.cfg", b"[extra]\n")
    before = double_files(moonraker, "config")
    moonraker.control("POST", "/_double/faults/http", {"method": "POST", "path": "/server/files/upload", "count": 1})
    moonraker.control("POST", "/_double/faults/http",
                      {"method": "POST", "path": "/server/files/upload", "count": 1, "action": "hold"})
    fresh_state(agent)
    mark = log_mark(moonraker)
    thread, answers = restore_in_background(token)
    wait_until(lambda: len(double_requests(moonraker, mark, "POST", "/server/files/upload")) == 2,
               what="the held upload")
    relay.close(code=1012, connection=first)
    second = authorized(agent, relay, number=2)
    moonraker.control("POST", "/_double/faults/http/release")
    thread.join(60)
    assert answers == [ROLLED_BACK]
    assert double_files(moonraker, "config") == before
    done = writes(moonraker, mark)
    assert done[:2] == [("upload", "moonraker.conf"), ("upload", "printer.cfg")]
    assert done[2:] == [("upload", path) for path in sorted(configuration(before))] + [("gcode", "RESTART")]
    report = relay.wait_for(lambda: relayed(relay, "config.restore.result", second), what="the report")
    assert report[0]["data"]["state"] == "rolled_back"
    assert relayed(relay, "config.restore.result", first) == []
    moonraker.control("DELETE", "/_double/faults/http")

    # --- After the restart was sent: the files are in place, the restore succeeded.
    token = client.session()  # the new connection ended every session
    wait_until(lambda: moonraker.control("GET", "/_double/state")["klippy"]["state"] == "ready",
               what="Klipper ready again")
    wait_until(lambda: idle_as_the_agent_sees_it(client, token), what="an idle printer")
    moonraker.control("POST", "/_double/gcode/rules", {"match": "RESTART", "result": "hold", "count": 1})
    mark = log_mark(moonraker)
    thread, answers = restore_in_background(token)
    wait_until(lambda: ("gcode", "RESTART") in writes(moonraker, mark), what="the held restart")
    relay.close(code=1012, connection=second)
    third = authorized(agent, relay, number=3)
    moonraker.control("POST", "/_double/gcode/release")
    thread.join(60)
    assert answers == [(200, {"backupId": backup_id, "restoredFiles": len(saved), "state": "restarted"})]
    assert configuration(double_files(moonraker, "config")) == saved
    assert writes(moonraker, mark)[-1] == ("gcode", "RESTART")
    report = relay.wait_for(lambda: relayed(relay, "config.restore.result", third), what="the report")
    assert report[0]["data"]["state"] == "succeeded"
    assert relayed(relay, "config.restore.result", second)[1:] == []
