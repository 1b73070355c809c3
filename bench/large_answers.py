#!/usr/bin/python3
"""Resident memory of the Release agent around large Moonraker answers: four
file-list requests of the cloud at once against file lists of several sizes
(within the agent's 4 MiB bound and beyond it), then a Moonraker reconnection
that reads an object list of 10,000 objects. For each: the agent's RSS before,
its peak while the answers are read (sampled every 10 ms), and its RSS two
seconds after the last answer, with the agent's CPU time for the round.

    bench/large_answers.py [--agent build/bench/src/app/quorvel-agent] [--rounds 3] [--files 10000,35000,100000]
"""
import argparse
import json
import pathlib
import shutil
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from doubles.cloud_double import CloudDouble  # noqa: E402
from doubles.moonraker_double import MoonrakerDouble  # noqa: E402
from support import agent as agent_support  # noqa: E402
from support.agent import AgentProcess, bind, free_port  # noqa: E402
from support.pki import TestAuthority  # noqa: E402
from support.tokens import PlatformKey  # noqa: E402

from main_job import cpu_seconds  # noqa: E402

OBJECT_COUNT = 10000


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise SystemExit("error: no VmRSS")


def minor_faults(pid):
    """Page faults of `pid` so far that needed no read from disk."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[7])


class PeakSampler:
    """The highest RSS of `pid` while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_mib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, rss_mib(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def file_list(count):
    files = [{"path": f"prints/batch_{i % 50:02d}/part_{i:06d}.gcode", "modified": 1797458297.5 + i,
              "size": 100000 + i, "permissions": "rw"} for i in range(count)]
    return json.dumps({"result": files})


def observed(relay):
    return any(isinstance(m, dict) and m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"]
               for c in relay.connections for m in c.received)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", type=pathlib.Path, default=ROOT / "build/bench/src/app/quorvel-agent")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=lambda text: [int(n) for n in text.split(",")], default=[10000, 35000, 100000],
                        help="sizes of the file lists, comma-separated")
    args = parser.parse_args()
    if not args.agent.exists():
        raise SystemExit(f"error: no agent at {args.agent}; build it with CMAKE_BUILD_TYPE=Release")
    agent_support.AGENT_BIN = str(args.agent)

    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-large-answers-"))
    authority = TestAuthority(work / "pki")
    platform_key = PlatformKey(work)
    cloud = CloudDouble(*authority.issue_server("localhost")).start()
    moonraker = MoonrakerDouble().start()
    agent = None
    try:
        data_dir = work / "data"
        data_dir.mkdir(mode=0o700)
        agent = AgentProcess({
            "QUORVEL_DEVICE_ID": "qv_bench_device01", "QUORVEL_PRINTER_ID": "prn_bench_printer01",
            "QUORVEL_MOONRAKER_URL": moonraker.url, "QUORVEL_LISTEN_HOST": "127.0.0.1",
            "QUORVEL_LISTEN_PORT": str(free_port()), "QUORVEL_DATA_DIR": str(data_dir),
            "QUORVEL_CLOUD_WS_URL": cloud.ws_url, "QUORVEL_CLOUD_HTTP_URL": cloud.base_url,
            "QUORVEL_PLATFORM_PUBLIC_KEY": str(platform_key.public_path),
            "SSL_CERT_FILE": str(authority.ca_file)})
        agent.wait_listening()
        bind(agent, platform_key)
        relay = cloud.relay
        relay.wait_for(lambda: observed(relay), 60, "the printer observed")
        pid = agent.proc.pid
        time.sleep(2)
        print(f"agent {args.agent}")
        print(f"RSS when bound and observing: {rss_mib(pid):.1f} MiB")
        print(f"{'answer':<34} {'RSS before':>10} {'peak':>8} {'after 2 s':>10} {'CPU':>8} {'faults':>7}  replies")

        for count in args.files:
            body = file_list(count)
            moonraker.control("POST", "/_double/faults/http", {"method": "GET", "path": "/server/files/list",
                                                               "body_text": body}, timeout=60)
            for round_number in range(args.rounds):
                before, cpu, faults = rss_mib(pid), cpu_seconds(pid), minor_faults(pid)
                with PeakSampler(pid) as sampler:
                    requests = [relay.request("printer.files.request",
                                              {"requestId": f"f{count}-{round_number}-{i}", "root": "gcodes"})
                                for i in range(4)]
                    replies = [relay.wait_reply(r, timeout=60)["type"].rsplit(".", 1)[1] for r in requests]
                cpu, faults = cpu_seconds(pid) - cpu, minor_faults(pid) - faults
                time.sleep(2)
                name = f"{count} files ({len(body) / 1048576:.1f} MiB), 4 at once"
                print(f"{name:<34} {before:>10.1f} {sampler.peak:>8.1f} {rss_mib(pid):>10.1f} {cpu:>7.2f}s {faults:>7}  "
                      f"{','.join(sorted(set(replies)))}")
            moonraker.control("DELETE", "/_double/faults/http")

        before, cpu, faults = rss_mib(pid), cpu_seconds(pid), minor_faults(pid)
        moonraker.control("POST", "/_double/objects", {"add": {
            f"temperature_sensor probe_{i:05d}": {"temperature": 25.0, "measured_min_temp": 20.0,
                                                 "measured_max_temp": 30.0} for i in range(OBJECT_COUNT)}},
            timeout=60)
        connection = relay.connections[-1]

        def snapshot(online, since):
            return next((i for i, m in enumerate(connection.received) if i >= since and isinstance(m, dict)
                         and m["type"] == "printer.state.snapshot" and m["data"]["moonrakerOnline"] is online),
                        None)
        since = len(connection.received)
        with PeakSampler(pid) as sampler:
            moonraker.control("POST", "/_double/ws/drop", {})
            offline = relay.wait_for(lambda: snapshot(False, since), 60, "the offline marking")
            online = relay.wait_for(lambda: snapshot(True, offline), 60, "observed again")
        objects = connection.received[online]["data"]["availableObjects"]
        cpu, faults = cpu_seconds(pid) - cpu, minor_faults(pid) - faults
        time.sleep(2)
        name = f"reconnection, {OBJECT_COUNT} objects"
        print(f"{name:<34} {before:>10.1f} {sampler.peak:>8.1f} {rss_mib(pid):>10.1f} {cpu:>7.2f}s {faults:>7}  "
              f"{len(objects)} objects available")
    finally:
        if agent is not None:
            agent.stop()
        moonraker.stop()
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
