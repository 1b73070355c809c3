#!/usr/bin/python3
"""Runs `quorvel-agent --perform-update` inside a private mount namespace
(start it with unshare) where the system's directories are overlays on a
scratch file system: nothing it writes reaches this machine. In there,
dpkg, apt-get, systemctl and the installed agent are recording fakes, gpg
and curl are the real ones, and the release key is the test's key.

  update_namespace.py CONFIG.json
  update_namespace.py --agent SCRATCH AGENT [ARGUMENT ...]

CONFIG names the agent, the scratch directory, the files to place and where
to write the results (JSON) once the update process has ended.

By default one update process runs to its end. CONFIG's "steps" script more:
  {"start": NAME}             start an update process (in a session of its
                              own); "stale_temporary": true first leaves a
                              status temporary named with its process id
  {"wait": NAME, "timeout": S}  wait for it to end (killed after S seconds:
                              exit "timeout"); results["runs"][NAME] holds
                              its exit status, output and what it left
  {"snapshot": NAME}          results["runs"][NAME]: what is left now
  {"until": [TEXT, ...]}      wait until a process has an argument holding
                              each text (its program's path included)
  {"until_file": PATH}        wait until PATH (outside the overlays) exists
  {"signal": NAME, "number": N, "group": bool}
                              send a signal to the process (or its session)
  {"touch": FILE} / {"remove": FILE}   a file of the fakes' state directory
The fake apt-get waits while the state file "hold-install" exists.

With --agent it runs the agent in place of itself instead, /var/lib
overlaid as above and SCRATCH/status standing at the update status directory
/var/lib/quorvel-agent-update."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

OVERLAID = ("/usr/bin", "/usr/share", "/usr/lib", "/etc", "/var/lib")
SCRIPT = pathlib.Path(__file__).resolve()


def unshare_command():
    """The command that runs what follows "--" in a private mount namespace."""
    command = ["/usr/bin/unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    return command


def namespace_problem():
    """Why no private mount namespace can be had here, or None."""
    probe = subprocess.run(unshare_command() + ["--", "/usr/bin/mount", "-t", "tmpfs", "tmpfs", "/mnt"],
                           capture_output=True)
    return probe.stderr.decode(errors="replace").strip() if probe.returncode != 0 else None

FAKE_PROLOGUE = """#!/bin/sh
{{ printf '%s' "${{0##*/}}"; for a in "$@"; do printf '\\037%s' "$a"; done; printf '\\n'; }} >> {log}
"""

FAKE_DPKG = """echo {arch}
"""

FAKE_AGENT = """echo 'quorvel-agent {version}'
"""

# is-active answers "active" once the service has been restarted.
FAKE_SYSTEMCTL = """case "$1" in
  restart) touch {state}/restarted;;
  is-active) [ -f {state}/restarted ] || exit 3;;
esac
exit 0
"""

# Records what it was asked to install, then puts the new agent in place.
FAKE_APT_GET = """package=$5
while [ -f {state}/hold-install ]; do /usr/bin/sleep 0.05; done
{{ printf 'DEBIAN_FRONTEND=%s QUORVEL_AGENT_DEFER_RESTART=%s sha256=' "$DEBIAN_FRONTEND" "$QUORVEL_AGENT_DEFER_RESTART"
   /usr/bin/sha256sum < "$package" | /usr/bin/cut -d' ' -f1; }} >> {state}/installed
printf '#!/bin/sh\\necho "quorvel-agent {new_version}"\\n' > /usr/bin/quorvel-agent.new
chmod 755 /usr/bin/quorvel-agent.new
mv /usr/bin/quorvel-agent.new /usr/bin/quorvel-agent
"""


def mount(*arguments):
    subprocess.run(["/usr/bin/mount", *arguments], check=True)


def write(path, text, mode=0o644):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(mode)


def fake(name, body, log, **values):
    write(f"/usr/bin/{name}", FAKE_PROLOGUE.format(log=log) + body.format(**values), 0o755)


def gpg_agents_under(path):
    """gpg-agent processes whose command line names a path below `path`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if command and command[0].endswith(b"gpg-agent") and any(str(path).encode() in part for part in command):
            found.append(entry.name)
    return found


def process_with(texts):
    """True when a process has, for each text, an argument holding it."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        if all(any(text in part for part in command) for text in texts):
            return True
    return False


def wait_until(predicate, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached in {timeout} s")
        time.sleep(0.02)


def leave_status_temporary():
    """Runs in the update process before it starts: what a power loss during
    a status write leaves, named with the process id it will have."""
    path = pathlib.Path(f"/var/lib/quorvel-agent-update/.status.json.{os.getpid()}")
    path.parent.mkdir(mode=0o750, parents=True, exist_ok=True)
    path.write_text('{"state":"running"')


def overlay(layers, directories):
    """Each directory becomes an overlay whose changes stay in `layers`."""
    layers.mkdir(parents=True)
    mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", str(layers))
    for directory in directories:
        name = directory.strip("/").replace("/", "-")
        upper, work = layers / name / "upper", layers / name / "work"
        upper.mkdir(parents=True)
        work.mkdir(parents=True)
        mount("-t", "overlay", "overlay", "-o", f"lowerdir={directory},upperdir={upper},workdir={work}", directory)


def exec_agent(scratch, command):
    scratch = pathlib.Path(scratch)
    overlay(scratch / "layers", ["/var/lib"])
    status_directory = pathlib.Path("/var/lib/quorvel-agent-update")
    status_directory.mkdir(exist_ok=True)
    mount("--bind", str(scratch / "status"), str(status_directory))
    os.execv(command[0], command)


def main():
    if sys.argv[1] == "--agent":
        return exec_agent(sys.argv[2], sys.argv[3:])
    config = json.loads(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))
    scratch = pathlib.Path(config["scratch"])
    overlay(scratch / "layers", OVERLAID)

    state = scratch / "state"
    state.mkdir()
    log = scratch / "calls.log"
    fake("dpkg", FAKE_DPKG, log, arch=config["arch"])
    fake("quorvel-agent", FAKE_AGENT, log, version=config["installed_version"])
    fake("systemctl", FAKE_SYSTEMCTL, log, state=state)
    fake("apt-get", FAKE_APT_GET, log, state=state, new_version=config["new_version"])
    write("/usr/share/quorvel-agent/quorvel-agent-release.asc", config["trusted_key"])
    write("/usr/lib/quorvel-agent/defaults.env", "QUORVEL_LISTEN_PORT=7130\n")
    local_env = f"QUORVEL_LISTEN_PORT={config['listen_port']}\n"
    if config.get("listen_host"):
        local_env += f"QUORVEL_LISTEN_HOST={config['listen_host']}\n"
    write("/etc/quorvel-agent/agent.env", local_env)
    data_dir = pathlib.Path(config["data_dir"])
    request = data_dir / "update-request.json"
    if config["request"] is not None:
        write(request, config["request"], 0o600)
    status_path = pathlib.Path("/var/lib/quorvel-agent-update/status.json")
    if config.get("status") is not None:
        write(status_path, config["status"], 0o640)
    if config.get("status_read_only"):
        status_path.parent.mkdir(mode=0o750, parents=True, exist_ok=True)
        mount("--bind", str(status_path.parent), str(status_path.parent))
        mount("-o", "remount,bind,ro", str(status_path.parent))

    # A short private temporary directory: GnuPG puts the agent's socket in
    # the OpenPGP home below it, and socket paths are short.
    temporary = pathlib.Path("/var/tmp")
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", str(temporary))
    env = {
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "TMPDIR": str(temporary),
        "HOME": str(scratch),
        "CURL_CA_BUNDLE": config["ca_file"],
        "LSAN_OPTIONS": config["lsan_options"],
        **config["environment"],
    }

    def left():
        """What the update processes have left so far."""
        return {
            "status": status_path.read_text(encoding="ascii") if status_path.exists() else None,
            "status_mode": status_path.stat().st_mode & 0o777 if status_path.exists() else None,
            "status_directory": sorted(p.name for p in status_path.parent.iterdir())
            if status_path.parent.exists() else [],
            "request_left": os.path.lexists(request),
            "temporary_left": sorted(p.name for p in temporary.iterdir()),
            "temporary_files": sorted(str(p.relative_to(temporary)) for p in temporary.rglob("*") if p.is_file()),
            "gpg_agents_left": gpg_agents_under(temporary),
            "installed": (state / "installed").read_text().splitlines() if (state / "installed").exists() else [],
            "calls": [line.split("\x1f") for line in log.read_text().splitlines()] if log.exists() else [],
        }

    processes = {}
    runs = {}
    last = None
    for step in config.get("steps") or [{"start": "update"}, {"wait": "update"}]:
        if "start" in step:
            processes[step["start"]] = subprocess.Popen(
                [config["agent"], "--perform-update"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True, preexec_fn=leave_status_temporary if step.get("stale_temporary") else None)
        elif "wait" in step:
            process = processes[step["wait"]]
            try:
                stdout, stderr = process.communicate(timeout=step.get("timeout", 600))
                status = process.returncode
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                stdout, stderr = process.communicate()
                status = "timeout"
            last = runs[step["wait"]] = {"exit": status, "stdout": stdout.decode("utf-8", "replace"),
                                         "stderr": stderr.decode("utf-8", "replace"), **left()}
        elif "snapshot" in step:
            runs[step["snapshot"]] = left()
        elif "until" in step:
            wait_until(lambda: process_with(step["until"]), f"a process with {step['until']}")
        elif "until_file" in step:
            wait_until(pathlib.Path(step["until_file"]).exists, step["until_file"])
        elif "signal" in step:
            process = processes[step["signal"]]
            if step.get("group"):
                os.killpg(process.pid, step["number"])
            else:
                process.send_signal(step["number"])
        elif "touch" in step:
            (state / step["touch"]).touch()
        elif "remove" in step:
            (state / step["remove"]).unlink()

    results = {**{k: last[k] for k in ("exit", "stdout", "stderr")}, **left(), "runs": runs}
    pathlib.Path(config["results"]).write_text(json.dumps(results), encoding="utf-8")
    for pid in results["gpg_agents_left"]:
        os.kill(int(pid), signal.SIGTERM)
    return 0


if __name__ == "__main__":
    sys.exit(main())
