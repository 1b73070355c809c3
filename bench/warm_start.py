#!/usr/bin/python3
"""Warm start of the Release agent: the time from starting the process to the
first answer of the health route (200 or 503), with the binary and the data
directory already on disk and the device keys created by an earlier run.

The agent watches the Moonraker double. By default it trusts the system's
trust store together with the test authority (so the store has a real size);
--test-authority-only trusts the test authority alone. --bound binds the
device first, so that every start also starts the observer and the cloud
connection (to the cloud double). --mdns runs an avahi-daemon for the agent
(on a private D-Bus system bus, in a network namespace of its own that holds
only loopback), as on most printer hosts: the start then waits for the
service's registration before it serves. Without it the agent finds no
daemon and serves at once.

    bench/warm_start.py [--agent build/bench/src/app/quorvel-agent] [--runs 20] [--bound] [--mdns]
"""
import argparse
import http.client
import pathlib
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from doubles.cloud_double import CloudDouble  # noqa: E402
from doubles.moonraker_double import MoonrakerDouble  # noqa: E402
from support import agent as agent_support  # noqa: E402
from support.agent import AgentProcess, free_port  # noqa: E402
from support.mdns import MdnsSandbox, available as mdns_available  # noqa: E402
from support.pki import TestAuthority  # noqa: E402
from support.tokens import PlatformKey  # noqa: E402

from main_job import cpu_seconds  # noqa: E402

SYSTEM_TRUST_STORE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
POLL_SECONDS = 0.001


def client_context():
    # Made once, before any start is timed, and without a trust store (the
    # device certificate is self-signed): loading one costs this side tens
    # of milliseconds that are not the agent's.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


CLIENT_CONTEXT = client_context()


def health_once(port):
    """The health route's status, or None while nothing listens."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    except (ConnectionRefusedError, ConnectionResetError):
        return None
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=CLIENT_CONTEXT)
    conn.sock = CLIENT_CONTEXT.wrap_socket(raw)
    try:
        conn.request("GET", "/local/v3/health")
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def timed_start(env):
    """(seconds from the start of the process to the first 200/503 health
    answer, the agent's CPU seconds until then)."""
    port = int(env["QUORVEL_LISTEN_PORT"])
    started = time.monotonic()
    process = subprocess.Popen([agent_support.AGENT_BIN], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        while True:
            status = health_once(port)
            if status in (200, 503):
                return time.monotonic() - started, cpu_seconds(process.pid)
            if status is not None:
                raise SystemExit(f"error: the health route answered {status}")
            if process.poll() is not None:
                raise SystemExit(f"error: the agent ended with status {process.returncode}: "
                                 f"{process.stderr.read().decode(errors='replace')}")
            time.sleep(POLL_SECONDS)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(90)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stderr.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", type=pathlib.Path, default=ROOT / "build/bench/src/app/quorvel-agent")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--bound", action="store_true", help="bind the device before the measured starts")
    parser.add_argument("--test-authority-only", action="store_true",
                        help="trust the test authority alone instead of the system store with it")
    parser.add_argument("--mdns", action="store_true", help="run an avahi-daemon the agent registers with")
    args = parser.parse_args()
    if not args.agent.exists():
        raise SystemExit(f"error: no agent at {args.agent}; build it with CMAKE_BUILD_TYPE=Release")
    if args.mdns and not mdns_available():
        raise SystemExit("error: --mdns needs root, dbus-daemon, avahi-daemon, avahi-utils, unshare and nsenter")
    agent_support.AGENT_BIN = str(args.agent)

    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-warm-start-"))
    authority = TestAuthority(work / "pki")
    trust = authority.ca_file
    if not args.test_authority_only:
        trust = work / "trust.pem"
        trust.write_bytes(SYSTEM_TRUST_STORE.read_bytes() + b"\n" + authority.ca_file.read_bytes())
    platform_key = PlatformKey(work)
    cloud = CloudDouble(*authority.issue_server("localhost")).start()
    moonraker = MoonrakerDouble().start()
    mdns = MdnsSandbox(work / "mdns").start() if args.mdns else None
    try:
        data_dir = work / "data"
        data_dir.mkdir(mode=0o700)
        env = {
            "PATH": "/usr/bin:/bin",
            "QUORVEL_DEVICE_ID": "qv_bench_device01", "QUORVEL_PRINTER_ID": "prn_bench_printer01",
            "QUORVEL_MOONRAKER_URL": moonraker.url, "QUORVEL_LISTEN_HOST": "127.0.0.1",
            "QUORVEL_LISTEN_PORT": str(free_port()), "QUORVEL_DATA_DIR": str(data_dir),
            "QUORVEL_CLOUD_WS_URL": cloud.ws_url, "QUORVEL_CLOUD_HTTP_URL": cloud.base_url,
            "QUORVEL_PLATFORM_PUBLIC_KEY": str(platform_key.public_path),
            "SSL_CERT_FILE": str(trust),
            **(mdns.env if mdns else {}),
        }
        # The first start creates the keys (and binds when asked); it is not measured.
        first = AgentProcess(env)
        try:
            first.wait_listening()
            if args.bound:
                _, identity = first.get_json("/local/v3/identity")
                bound = first.request("POST", "/local/v3/bind", body={
                    "bindingTicket": platform_key.binding_ticket(identity, binding_id="bnd_bench_0001")})
                if bound.status != 200:
                    raise SystemExit(f"error: bind answered {bound.status} {bound.text}")
        finally:
            first.stop()
        runs = [timed_start(env) for _ in range(args.runs)]
    finally:
        if mdns:
            mdns.stop()
        moonraker.stop()
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)

    ms = sorted(elapsed * 1e3 for elapsed, _ in runs)
    cpu_ms = statistics.median(cpu * 1e3 for _, cpu in runs)
    store = "test authority only" if args.test_authority_only else f"{SYSTEM_TRUST_STORE} and the test authority"
    print(f"agent {args.agent}")
    print(f"warm start to an answered health, {args.runs} runs, {'bound' if args.bound else 'unbound'}, "
          f"trusting {store}, {'with' if args.mdns else 'without'} an mDNS daemon")
    print(f"  median {statistics.median(ms):.1f} ms, min {ms[0]:.1f} ms, max {ms[-1]:.1f} ms; "
          f"the agent's CPU time until the answer: median {cpu_ms:.1f} ms")


if __name__ == "__main__":
    main()
