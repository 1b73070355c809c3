#!/usr/bin/python3
"""Runs `quorvel-agent --perform-update` inside a private mount namespace
(start it with unshare) where the system's directories are overlays on a
scratch file system: nothing it writes reaches this machine. In there,
dpkg, apt-get, systemctl and the installed agent are recording fakes, gpg
and curl are the real ones, and the release key is the test's key.

  update_namespace.py CONFIG.json

CONFIG names the agent, the scratch directory, the files to place and where
to write the results (JSON) once the update process has ended."""
import json
import os
import pathlib
import subprocess
import sys

OVERLAID = ("/usr/bin", "/usr/share", "/usr/lib", "/etc", "/var/lib")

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


def main():
    config = json.loads(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))
    scratch = pathlib.Path(config["scratch"])
    layers = scratch / "layers"
    layers.mkdir(parents=True)
    mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", str(layers))
    for directory in OVERLAID:
        name = directory.strip("/").replace("/", "-")
        upper, work = layers / name / "upper", layers / name / "work"
        upper.mkdir(parents=True)
        work.mkdir(parents=True)
        mount("-t", "overlay", "overlay", "-o", f"lowerdir={directory},upperdir={upper},workdir={work}", directory)

    state = scratch / "state"
    state.mkdir()
    log = scratch / "calls.log"
    fake("dpkg", FAKE_DPKG, log, arch=config["arch"])
    fake("quorvel-agent", FAKE_AGENT, log, version=config["installed_version"])
    fake("systemctl", FAKE_SYSTEMCTL, log, state=state)
    fake("apt-get", FAKE_APT_GET, log, state=state, new_version=config["new_version"])
    write("/usr/share/quorvel-agent/quorvel-agent-release.asc", config["trusted_key"])
    write("/usr/lib/quorvel-agent/defaults.env", "QUORVEL_LISTEN_PORT=7130\n")
    write("/etc/quorvel-agent/agent.env", f"QUORVEL_LISTEN_PORT={config['listen_port']}\n")
    data_dir = pathlib.Path(config["data_dir"])
    request = data_dir / "update-request.json"
    if config["request"] is not None:
        write(request, config["request"], 0o600)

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
    run = subprocess.run([config["agent"], "--perform-update"], env=env, capture_output=True, timeout=600)

    status_path = pathlib.Path("/var/lib/quorvel-agent-update/status.json")
    results = {
        "exit": run.returncode,
        "stdout": run.stdout.decode("utf-8", "replace"),
        "stderr": run.stderr.decode("utf-8", "replace"),
        "status": status_path.read_text(encoding="ascii") if status_path.exists() else None,
        "status_mode": status_path.stat().st_mode & 0o777 if status_path.exists() else None,
        "request_left": os.path.lexists(request),
        "temporary_left": sorted(p.name for p in temporary.iterdir()),
        "gpg_agents_left": gpg_agents_under(temporary),
        "installed": (state / "installed").read_text().splitlines() if (state / "installed").exists() else [],
        "calls": [line.split("\x1f") for line in log.read_text().splitlines()] if log.exists() else [],
    }
    pathlib.Path(config["results"]).write_text(json.dumps(results), encoding="utf-8")
    for pid in results["gpg_agents_left"]:
        os.kill(int(pid), 15)
    return 0


if __name__ == "__main__":
    sys.exit(main())
