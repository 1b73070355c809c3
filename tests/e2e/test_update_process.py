"""The update process (`quorvel-agent --perform-update`) end to end: the real
executable, real gpg and curl, a release double over TLS, signatures made
with throw-away OpenPGP keys; dpkg, apt-get, systemctl and the installed
agent are recording fakes in a private mount namespace, so nothing on this
machine changes."""
import json
import signal
import subprocess
import threading
import time

import pytest

from doubles.release_double import ReleaseDouble
from support.agent import AGENT_BIN, LSAN_SUPPRESSIONS, SANITIZER_REPORTS
from support.releases import Release, SigningKey, sha256
from support.update_namespace import SCRIPT as NAMESPACE_SCRIPT, namespace_problem, unshare_command

TOKEN = "dl_" + "Tk9" * 15
REQUEST_ID = "req-e2e-0001"
INSTALLED = "0.0.32"


@pytest.fixture(scope="session")
def namespaces():
    problem = namespace_problem()
    if problem is not None:
        pytest.skip("no private mount namespace here: " + problem)


@pytest.fixture(scope="session")
def release_keys(tmp_path_factory):
    directory = tmp_path_factory.mktemp("release-keys")
    keys = {"trusted": SigningKey(directory, "trusted"), "rogue": SigningKey(directory, "rogue")}
    yield keys
    for key in keys.values():
        key.close()


@pytest.fixture
def release_cloud(authority):
    cert, key = authority.issue_server("localhost")
    double = ReleaseDouble(cert, key).start()
    yield double
    double.stop()


def request_text(target_version, request_id=REQUEST_ID, token=TOKEN):
    return json.dumps({"downloadToken": token, "requestId": request_id, "targetVersion": target_version},
                      separators=(",", ":"), sort_keys=True)


class UpdateRun:
    def __init__(self, results):
        self.__dict__.update(results)
        self.record = json.loads(self.status) if self.status else None
        self.runs = {name: UpdateRun(run) for name, run in results.get("runs", {}).items()}

    def calls_of(self, name):
        return [call[1:] for call in self.calls if call[0] == name]


def run_update(tmp_path, cloud, keys, authority, request, data_dir="/var/lib/quorvel-agent", environment=None,
               new_version="0.1.0", installed=INSTALLED, listen_port=None, **options):
    """Runs the harness; `options` are further keys of its configuration
    (steps, status, status_read_only, listen_host)."""
    scratch = tmp_path / "ns"
    scratch.mkdir()
    config = {
        "agent": AGENT_BIN,
        "scratch": str(scratch),
        "results": str(tmp_path / "results.json"),
        "arch": "amd64",
        "installed_version": installed,
        "new_version": new_version,
        "trusted_key": keys["trusted"].public_key.read_text(),
        "listen_port": listen_port or cloud.port,
        "data_dir": data_dir,
        "request": request,
        "ca_file": str(authority.ca_file),
        "lsan_options": f"suppressions={LSAN_SUPPRESSIONS}:print_suppressions=0",
        "environment": {"QUORVEL_CLOUD_HTTP_URL": cloud.base_url, **(environment or {})},
        **options,
    }
    config_path = tmp_path / "config.json"
    config_path.write_text(json.dumps(config))
    completed = subprocess.run(unshare_command() + ["--", "/usr/bin/python3", str(NAMESPACE_SCRIPT), str(config_path)],
                               capture_output=True, timeout=900)
    assert completed.returncode == 0, completed.stderr.decode(errors="replace")
    run = UpdateRun(json.loads((tmp_path / "results.json").read_text()))
    for each in [run, *run.runs.values()]:
        for report in SANITIZER_REPORTS:
            assert report not in getattr(each, "stderr", ""), each.stderr
    return run


def assert_left_clean(run):
    assert not run.request_left
    assert run.temporary_left == []
    assert run.gpg_agents_left == []
    assert run.status_mode == 0o640
    for call in run.calls:
        assert not any(TOKEN in argument for argument in call), call


def test_a_signed_release_installs_restarts_and_reports_completion(tmp_path, namespaces, release_keys,
                                                                  release_cloud, authority):
    release = Release(release_cloud.base_url, "0.1.0", release_keys["trusted"])
    release.publish(release_cloud)
    release_cloud.identity_version = "0.1.0"

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"))

    assert run.exit == 0, run.stderr
    assert run.record["state"] == "succeeded"
    assert run.record["phase"] == "complete"
    assert run.record["progress"] == 100
    assert run.record["message"] == "Agent update completed"
    assert run.record["currentVersion"] == "0.1.0"
    assert (run.record["requestId"], run.record["targetVersion"]) == (REQUEST_ID, "0.1.0")
    assert run.installed == [
        f"DEBIAN_FRONTEND=noninteractive QUORVEL_AGENT_DEFER_RESTART=1 sha256={sha256(release.package)}"]
    assert run.calls_of("systemctl")[:3] == [
        ["daemon-reload"], ["restart", "quorvel-agent.service"], ["is-active", "--quiet", "quorvel-agent.service"]]
    assert run.calls_of("dpkg") == [["--print-architecture"]]

    base = "/api/v3/agent-releases/0.1.0/"
    assert [r.path for r in release_cloud.downloads()] == [
        base + "agent-stable.json", base + release.package_name, base + release.package_name + ".asc",
        base + "SHA256SUMS", base + "SHA256SUMS.asc"]
    for request in release_cloud.downloads():
        assert request.headers["authorization"] == f"Bearer {TOKEN}"
    completions = release_cloud.completions()
    assert len(completions) == 1
    assert completions[0].headers["authorization"] == f"Bearer {TOKEN}"
    assert completions[0].headers["content-type"] == "application/json"
    assert json.loads(completions[0].body) == {"version": "0.1.0"}
    assert any(r.path == "/local/v3/identity" for r in release_cloud.requests)
    assert_left_clean(run)


def _tamper_signature(release, keys, cloud):
    release.package_signature = keys["trusted"].sign(release.package + b"tampered")


def _package_by_rogue(release, keys, cloud):
    release.package_signature = keys["rogue"].sign(release.package)


def _sums_by_rogue(release, keys, cloud):
    release.sums_signature = keys["rogue"].sign(release.sums)


def _manifest_names_rogue(release, keys, cloud):
    release.manifest["signingKey"]["fingerprint"] = keys["rogue"].fingerprint


def _digest_mismatch(release, keys, cloud):
    release.manifest["architectures"]["amd64"]["sha256"] = sha256(b"another package")


def _not_in_sums(release, keys, cloud):
    release.sums = f"{sha256(release.package)}  quorvel-agent_0.1.1_amd64.deb\n".encode()
    release.sums_signature = keys["trusted"].sign(release.sums)


def _foreign_url(release, keys, cloud):
    release.manifest["architectures"]["amd64"]["url"] = "https://downloads.example/" + release.package_name


def _redirect(release, keys, cloud):
    cloud.behaviour["agent-stable.json"] = "redirect"


def _truncated(release, keys, cloud):
    cloud.behaviour[release.package_name] = "truncate"


def _oversized_chunked(release, keys, cloud):
    release.manifest_bytes = json.dumps(release.manifest).encode() + b" " * 200000
    cloud.behaviour["agent-stable.json"] = "chunked"


def _oversized_with_length(release, keys, cloud):
    release.package_signature = b"-" * (1048576 + 1)


def _stalled(release, keys, cloud):
    cloud.behaviour[release.package_name] = "stall"


TAMPERED = [
    # (case, release version served, mutation, message or message prefix)
    ("bad package signature", "0.1.0", _tamper_signature, "gpg: BAD signature from"),
    ("package signed by an untrusted key", "0.1.0", _package_by_rogue, "gpg: Can't check signature: No public key"),
    ("checksums signed by an untrusted key", "0.1.0", _sums_by_rogue, "gpg: Can't check signature: No public key"),
    ("manifest names an untrusted key", "0.1.0", _manifest_names_rogue, "Stable release signing key is not trusted"),
    ("digest mismatch", "0.1.0", _digest_mismatch, "Agent package checksum does not match the manifest"),
    ("package missing from SHA256SUMS", "0.1.0", _not_in_sums, "Signed checksums do not contain the selected package"),
    ("older version", "0.0.40", None, "Requested version is no longer the stable release"),
    ("the installed version", INSTALLED, None, "Requested version is no longer the stable release"),
    ("URL outside the allowed base", "0.1.0", _foreign_url, "Stable release contains an unexpected download URL"),
    ("redirect", "0.1.0", _redirect, "curl: (47) Maximum (0) redirects followed"),
    ("truncated package", "0.1.0", _truncated, "curl: (18) "),
    ("oversized manifest without a length", "0.1.0", _oversized_chunked, "Downloaded update file exceeds its size limit"),
    ("oversized signature with a length", "0.1.0", _oversized_with_length, "curl: (63) Maximum file size exceeded"),
    ("stalled server", "0.1.0", _stalled, "curl: (28) Operation too slow"),
]


@pytest.mark.parametrize("case,served,mutate,message", TAMPERED, ids=[case[0] for case in TAMPERED])
def test_a_tampered_release_installs_nothing(tmp_path, namespaces, release_keys, release_cloud, authority, case,
                                             served, mutate, message):
    release = Release(release_cloud.base_url, served, release_keys["trusted"])
    if mutate:
        mutate(release, release_keys, release_cloud)
    release.publish(release_cloud, under_version="0.1.0")
    release_cloud.identity_version = "0.1.0"

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"))

    assert run.exit == 1, run.stderr
    assert (run.record["state"], run.record["phase"], run.record["progress"]) == ("failed", "complete", 100)
    assert run.record["message"].startswith(message), run.record["message"]
    assert run.record["currentVersion"] == INSTALLED
    assert run.installed == []
    assert run.calls_of("apt-get") == []
    assert run.calls_of("systemctl") == []
    assert release_cloud.completions() == []
    assert_left_clean(run)


def test_a_failed_completion_call_is_a_warning(tmp_path, namespaces, release_keys, release_cloud, authority):
    Release(release_cloud.base_url, "0.1.0", release_keys["trusted"]).publish(release_cloud)
    release_cloud.identity_version = "0.1.0"
    release_cloud.completion_status = 500

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"))

    assert run.exit == 0, run.stderr
    assert run.record["state"] == "succeeded"
    assert run.record["message"] == ("Agent update completed; reporting the download to Quorvel Cloud failed: "
                                     "curl: (22) The requested URL returned error: 500")
    assert len(release_cloud.completions()) == 1  # sent once, never repeated
    assert_left_clean(run)


def test_an_oversized_identity_answer_is_refused(tmp_path, namespaces, release_keys, release_cloud, authority):
    # Whatever holds the agent's port while it restarts answers the probe.
    Release(release_cloud.base_url, "0.1.0", release_keys["trusted"]).publish(release_cloud)
    release_cloud.identity_version = "0.1.0"
    release_cloud.identity_oversized = ["normal", "chunked"]

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"))

    assert run.exit == 0, run.stderr
    assert run.record["state"] == "succeeded"
    assert release_cloud.identity_oversized == []
    assert len([r for r in release_cloud.requests if r.path == "/local/v3/identity"]) == 3
    assert_left_clean(run)


def test_the_request_is_read_from_the_configured_data_directory(tmp_path, namespaces, release_keys, release_cloud,
                                                                authority):
    Release(release_cloud.base_url, "0.1.0", release_keys["trusted"]).publish(release_cloud)
    release_cloud.identity_version = "0.1.0"

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"),
                     data_dir="/var/lib/quorvel-printer-data",
                     environment={"QUORVEL_DATA_DIR": "/var/lib/quorvel-printer-data"})

    assert run.exit == 0, run.stderr
    assert run.record["requestId"] == REQUEST_ID
    assert run.record["state"] == "succeeded"
    assert not run.request_left


def test_a_missing_request_is_recorded_as_invalid(tmp_path, namespaces, release_keys, release_cloud, authority):
    run = run_update(tmp_path, release_cloud, release_keys, authority, None)

    assert run.exit == 1
    assert run.record["state"] == "failed"
    assert run.record["message"] == "Invalid Agent update request"
    assert (run.record["requestId"], run.record["targetVersion"]) == ("", "")
    assert release_cloud.requests == []
    assert run.calls_of("dpkg") == []


# --- Every run ends in a record that is true, and leaves nothing behind.

def publish(cloud, keys, version="0.1.0"):
    release = Release(cloud.base_url, version, keys["trusted"])
    release.publish(cloud)
    cloud.identity_version = version
    return release


def status_text(state, phase, progress, message, at, request_id=REQUEST_ID, target="0.1.0"):
    return json.dumps({"currentVersion": INSTALLED, "message": message, "phase": phase, "progress": progress,
                       "requestId": request_id, "startedAt": at, "state": state, "targetVersion": target,
                       "updatedAt": at}, separators=(",", ":"), sort_keys=True)


def when_requested(cloud, path, marker):
    """Stops stalling `path` once the double has been asked for it (a later
    run gets it at once), then creates `marker`, which a harness step waits for."""
    def watch():
        deadline = time.monotonic() + 120
        while not any(r.path == path for r in list(cloud.requests)) and time.monotonic() < deadline:
            time.sleep(0.02)
        cloud.behaviour.pop(path.rsplit("/", 1)[1], None)
        marker.touch()
    threading.Thread(target=watch, daemon=True).start()


def assert_failed(run, message):
    assert (run.record["state"], run.record["phase"], run.record["progress"]) == ("failed", "complete", 100)
    assert run.record["message"] == message, run.record["message"]


def test_a_leftover_status_temporary_of_the_same_process_id_does_not_block_the_record(
        tmp_path, namespaces, release_keys, release_cloud, authority):
    # What a power loss during a status write leaves, named with the id the process gets.
    publish(release_cloud, release_keys)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"),
                     steps=[{"start": "update", "stale_temporary": True}, {"wait": "update"}])

    assert run.exit == 0, run.stderr
    assert run.record["state"] == "succeeded"
    assert run.status_directory == ["status.json"]
    assert_left_clean(run)


def test_a_status_that_cannot_be_written_keeps_the_request(tmp_path, namespaces, release_keys, release_cloud,
                                                           authority):
    publish(release_cloud, release_keys)
    earlier = status_text("running", "installing", 70, "Installing Agent package", 1_700_000_000)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), status=earlier,
                     status_read_only=True)

    assert run.exit == 1
    assert "Read-only file system" in run.stderr, run.stderr
    assert run.status == earlier
    # The next run, once the status can be written, carries the update out.
    assert run.request_left
    assert release_cloud.downloads() == [] and run.installed == []


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_is_recorded_as_an_interrupted_update(tmp_path, namespaces, release_keys, release_cloud, authority,
                                                       number):
    release = publish(release_cloud, release_keys)
    release_cloud.behaviour[release.package_name] = "stall"

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), steps=[
        {"start": "update"}, {"until": ["/usr/bin/curl", release.manifest["architectures"]["amd64"]["url"]]},
        {"signal": "update", "number": number}, {"wait": "update"}])

    assert run.exit == 128 + number, run.stderr
    assert_failed(run, "Agent update was interrupted")
    assert (run.record["requestId"], run.record["targetVersion"]) == (REQUEST_ID, "0.1.0")
    assert run.installed == []
    assert_left_clean(run)


def test_a_killed_run_keeps_its_files_private_and_the_next_run_removes_them(tmp_path, namespaces, release_keys,
                                                                            release_cloud, authority):
    release = publish(release_cloud, release_keys)
    release_cloud.behaviour[release.package_name] = "stall"
    requested = tmp_path / "package-requested"
    when_requested(release_cloud, f"/api/v3/agent-releases/0.1.0/{release.package_name}", requested)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), steps=[
        {"start": "killed"}, {"until_file": str(requested)},
        {"signal": "killed", "number": signal.SIGKILL, "group": True}, {"wait": "killed"},
        {"start": "next"}, {"wait": "next"}])

    killed, following = run.runs["killed"], run.runs["next"]
    assert killed.exit == -signal.SIGKILL
    assert killed.request_left and killed.record["state"] == "running"
    # The run's private directory holds everything, the token's header file too.
    [private] = killed.temporary_left
    assert private.startswith("quorvel-agent-update-")
    assert any(name.startswith(private + "/authorization-") for name in killed.temporary_files), killed.temporary_files
    assert killed.gpg_agents_left

    assert following.exit == 0, following.stderr
    assert following.record["state"] == "succeeded"
    assert following.record["startedAt"] == killed.record["startedAt"]
    assert_left_clean(following)


def test_the_health_probe_asks_the_host_the_agent_listens_on(tmp_path, namespaces, release_keys, release_cloud,
                                                             authority):
    publish(release_cloud, release_keys)
    release_cloud.identity_version = None
    cert, key = authority.issue_server("localhost")
    agent = ReleaseDouble(cert, key, host="127.0.0.2").start()
    agent.identity_version = "0.1.0"
    try:
        run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"),
                         listen_port=agent.port, listen_host="127.0.0.2")
    finally:
        agent.stop()

    assert run.exit == 0, run.record
    assert run.record["state"] == "succeeded"
    assert [r.path for r in agent.requests] == ["/local/v3/identity"]


@pytest.mark.parametrize("installed", ["0.2.0", "0.1.0"], ids=["older", "same"])
def test_a_request_is_compared_with_the_installed_version(tmp_path, namespaces, release_keys, release_cloud,
                                                          authority, installed):
    # A request left waiting while the agent was upgraded by other means.
    publish(release_cloud, release_keys)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), installed=installed)

    assert release_cloud.downloads() == []
    assert run.calls_of("apt-get") == []
    if installed == "0.2.0":
        assert run.exit == 1
        assert_failed(run, "Requested version is older than the installed version")
        assert run.calls_of("systemctl") == [] and release_cloud.completions() == []
    else:
        assert run.exit == 0, run.stderr
        assert run.record["state"] == "succeeded"
        assert ["restart", "quorvel-agent.service"] in run.calls_of("systemctl")
        assert len(release_cloud.completions()) == 1
    assert_left_clean(run)


def test_a_second_update_process_leaves_everything_to_the_first(tmp_path, namespaces, release_keys, release_cloud,
                                                                authority):
    release = publish(release_cloud, release_keys)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), steps=[
        {"touch": "hold-install"}, {"start": "first"},
        {"until": ["/usr/bin/apt-get", "/var/tmp/quorvel-agent-update-", release.package_name]},
        {"snapshot": "installing"}, {"start": "second"}, {"wait": "second", "timeout": 60},
        {"remove": "hold-install"}, {"wait": "first"}])

    installing, second, first = run.runs["installing"], run.runs["second"], run.runs["first"]
    assert second.exit == 1
    assert "Another Agent update process is running" in second.stderr
    assert (second.status, second.calls, second.request_left) == (installing.status, installing.calls, True)
    assert first.exit == 0, first.stderr
    assert first.record["state"] == "succeeded"
    assert len(first.installed) == 1 and len(release_cloud.completions()) == 1
    assert_left_clean(first)


def test_a_new_run_under_a_reused_request_id_starts_anew(tmp_path, namespaces, release_keys, release_cloud,
                                                         authority):
    publish(release_cloud, release_keys)
    earlier = status_text("succeeded", "complete", 100, "Agent update completed", 1_600_000_000)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text("0.1.0"), status=earlier)

    assert run.exit == 0, run.stderr
    assert run.record["startedAt"] > 1_600_000_000
    assert run.record["startedAt"] <= run.record["updatedAt"]


def test_a_version_too_long_for_a_file_name_says_so(tmp_path, namespaces, release_keys, release_cloud, authority):
    version = "1" + "0" * 295 + ".0.0"
    publish(release_cloud, release_keys, version)

    run = run_update(tmp_path, release_cloud, release_keys, authority, request_text(version))

    assert run.exit == 1
    assert_failed(run, "Requested version is too long for a package file name")
    assert release_cloud.downloads() == []
    assert_left_clean(run)
