#!/usr/bin/python3
"""The agent's main job as a user runs it: the Release agent, bound to the
relay double and watching the Moonraker double, measured from outside.

First the agent is bound and quiet (default subscription, idle printer).
Then, for each of two subscriptions, it runs status updates at a low rate and
at a high rate:
  dashboard  the 28 objects of a dashboard printer, about 2 KB per update,
             like `dashboard_printer` of bench/relay_pipeline;
  full       256 objects, the dashboard printer's changes and 64 of the other
             objects in turn, about 6 KB per update, like
             `full_subscription_256`.

The agent's CPU time in a phase holds fixed work besides the updates (the
Moonraker client's query of every subscribed object every 2 seconds, the flush
five times a second, heartbeats), so it is not divided by the updates: the
figure per update is the marginal one, the slope of the CPU time per second
between the two rates, total (from /proc/PID/task/*/schedstat) and split into
user and system time (from /proc/PID/stat, in clock ticks). Each phase also
gives its peak RSS (VmHWM, reset at the start of the phase) and anonymous
memory (the peak of `Anonymous` and `Private_Dirty` in smaps_rollup, sampled
every half second).

When bench/relay_pipeline is built beside the agent, the matching
`pipeline/<scenario>` runs before and after each phase of that subscription
(never during one), and the script gives the ratio of the marginal CPU per
update to the mean of those runs.

When bench/stream_floor is built beside the agent, it subscribes to the same
objects on a Moonraker double of its own: a process that only wakes, reads and
parses each update. Its windows alternate with the agent's (agent at the low
rate, floor at the low rate, agent at the high rate, floor at the high rate),
each alone with updates, so that both figures meet the same machine load; its
marginal CPU per update is the floor that any reader of these updates pays on
this machine, and the script gives the agent's ratio to it.

    bench/main_job.py [--agent build/bench/src/app/quorvel-agent] [--seconds 60] [--quiet-seconds 30]
                      [--low-rate 0.1] [--high-rate 10]
"""
import argparse
import json
import os
import pathlib
import random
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
from support.pki import TestAuthority  # noqa: E402
from support.tokens import PlatformKey  # noqa: E402

MAX_OBJECTS = 256
SETTLE_SECONDS = 5.0

# The printer of bench/relay_pipeline: a dashboard printer with every field it reports ...
DASHBOARD_OBJECTS = [
    ("webhooks", ["state", "state_message"]),
    ("print_stats", ["state", "filename", "print_duration", "total_duration", "filament_used", "message", "info"]),
    ("virtual_sdcard", ["is_active", "progress", "file_position"]),
    ("display_status", ["progress", "message"]),
    ("toolhead", ["position", "extruder", "homed_axes", "print_time", "estimated_print_time", "max_velocity"]),
    ("gcode_move", ["gcode_position", "speed", "speed_factor", "extrude_factor"]),
    ("motion_report", ["live_position", "live_velocity", "live_extruder_velocity"]),
    ("extruder", ["temperature", "target", "power", "can_extrude", "pressure_advance"]),
    ("extruder1", ["temperature", "target", "power", "can_extrude", "pressure_advance"]),
    ("heater_bed", ["temperature", "target", "power"]),
    ("fan", ["speed", "rpm"]),
    ("fan_generic aux", ["speed", "rpm"]),
    ("heater_fan hotend_fan", ["speed", "rpm"]),
    ("heater_fan hotend_fan1", ["speed", "rpm"]),
    ("controller_fan mcu_fan", ["speed", "rpm"]),
    ("temperature_fan exhaust_fan", ["speed", "temperature", "target"]),
] + [("temperature_sensor " + name, ["temperature", "measured_min_temp", "measured_max_temp"])
     for name in ("chamber", "host_cpu", "mcu_board", "raspberry_pi", "stepper_x", "stepper_y", "stepper_z",
                  "frame_left", "frame_right", "electronics_bay", "psu", "enclosure_top")]
# ... of which each update changes these, and 64 of the others in turn.
ROTATING_PER_UPDATE = 64
UPDATE_VARIANTS = 64


def full_objects():
    # The agent always asks Moonraker for exclude_object too (the safety
    # policy needs it); a subscription of 256 other objects would pass the
    # limit once it joins, and Moonraker would be asked for the safety objects alone.
    objects = list(DASHBOARD_OBJECTS) + [("exclude_object", ["objects", "excluded_objects", "current_object"])]
    i = 0
    while len(objects) < MAX_OBJECTS:
        kind = i % 4
        if kind == 0:
            objects.append((f"temperature_sensor probe_{i}", ["temperature", "measured_min_temp", "measured_max_temp"]))
        elif kind == 1:
            objects.append((f"tmc2209 stepper_{i}", ["temperature", "run_current", "hold_current", "phase_offset"]))
        elif kind == 2:
            objects.append((f"output_pin pin_{i}", ["value"]))
        else:
            objects.append((f"heater_generic zone_{i}", ["temperature", "target", "power"]))
        i += 1
    return objects


class Values:
    def __init__(self, seed):
        self.random = random.Random(seed)

    def spread(self):
        return self.random.uniform(-1.0, 1.0)

    def temperature(self, around):
        return int((around + self.spread()) * 100) / 100

    def precise(self, around, spread):
        return around + spread * self.spread()

    def fraction(self):
        return self.random.random()

    def position(self):
        return [self.precise(110.0, 80.0), self.precise(100.0, 80.0), self.precise(0.4, 0.2),
                self.precise(3.0, 3.0)]


def changing_fields(name, v, tick):
    """The fields Klipper reports anew at every status report of a print."""
    if name == "motion_report":
        return {"live_position": v.position(), "live_velocity": v.precise(80.0, 40.0),
                "live_extruder_velocity": v.precise(2.0, 2.0)}
    if name == "toolhead":
        return {"position": v.position(), "print_time": 1234.5 + tick * 0.25 + v.fraction(),
                "estimated_print_time": 1234.0 + tick * 0.25 + v.fraction()}
    if name == "gcode_move":
        return {"gcode_position": v.position(), "speed": v.precise(3000.0, 1500.0)}
    if name == "print_stats":
        return {"print_duration": 600.0 + tick * 0.25 + v.fraction(),
                "total_duration": 620.0 + tick * 0.25 + v.fraction(),
                "filament_used": 900.0 + tick * 0.7 + v.fraction()}
    if name == "virtual_sdcard":
        return {"progress": v.fraction(), "file_position": 100000 + tick * 37}
    if name == "display_status":
        return {"progress": int(v.fraction() * 100) / 100}
    if name.startswith("extruder") or name == "heater_bed" or name.startswith("heater_generic "):
        return {"temperature": v.temperature(60.0 if name == "heater_bed" else 215.0), "power": v.fraction()}
    if name.split(" ")[0] in ("fan", "fan_generic", "heater_fan", "controller_fan"):
        return {"speed": int(v.fraction() * 100) / 100, "rpm": v.precise(4000.0, 500.0)}
    if name.startswith("temperature_fan "):
        return {"speed": int(v.fraction() * 100) / 100, "temperature": v.temperature(45.0)}
    if name.startswith("temperature_sensor "):
        return {"temperature": v.temperature(40.0)}
    if name.startswith("tmc2209 "):
        return {"temperature": None, "run_current": v.precise(0.8, 0.1)}
    if name.startswith("output_pin ") or name.startswith("led "):
        return {"value": int(v.fraction() * 100) / 100}
    return {}


def full_state(name, fields, v):
    state = changing_fields(name, v, 0)
    for field in fields:
        state.setdefault(field, 0)
    if name == "webhooks":
        state.update(state="ready", state_message="Printer is ready")
    elif name == "print_stats":
        state.update(state="printing", filename="benchy_0.2mm_PLA_MK4_1h2m.gcode", message="",
                     info={"total_layer": 240, "current_layer": 12})
    elif name == "virtual_sdcard":
        state["is_active"] = True
    elif name == "toolhead":
        state.update(extruder="extruder", homed_axes="xyz")
    elif name.startswith("extruder"):
        state.update(can_extrude=True, target=215.0)
    return state


def subscription_of(objects):
    return {"profile": "dashboard", "objects": {name: fields for name, fields in objects}}


def dashboard_updates():
    """The dashboard printer's changes at each report."""
    v = Values(1)
    updates = []
    for tick in range(1, UPDATE_VARIANTS + 1):
        update = {}
        for name, _ in DASHBOARD_OBJECTS:
            fields = changing_fields(name, v, tick)
            if fields:
                update[name] = fields
        updates.append(update)
    return updates


def full_updates(objects):
    """The dashboard printer's changes and, in turn, 64 of the other objects."""
    v = Values(2)
    updates = []
    extra = len(DASHBOARD_OBJECTS)
    for tick in range(1, UPDATE_VARIANTS + 1):
        update = {}
        for name, _ in DASHBOARD_OBJECTS:
            fields = changing_fields(name, v, tick)
            if fields:
                update[name] = fields
        for _ in range(ROTATING_PER_UPDATE):
            name = objects[extra][0]
            update[name] = changing_fields(name, v, tick)
            extra = extra + 1 if extra + 1 < len(objects) else len(DASHBOARD_OBJECTS)
        updates.append(update)
    return updates


# ---------------------------------------------------------------- measuring the process

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, in seconds, from the scheduler."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total / 1e9


def user_system_seconds(pid):
    """User and system time of the process so far (ended threads included), in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS  # utime and stime, fields 14 and 15


def memory(pid):
    """kB figures: Rss, Anonymous, Private_Dirty (smaps_rollup) and VmHWM (status)."""
    figures = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].rstrip(":") in ("Rss", "Anonymous", "Private_Dirty"):
            figures[parts[0].rstrip(":")] = int(parts[1])
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            figures["VmHWM"] = int(line.split()[1])
    return figures


class Phase:
    """What the agent spent over one phase, per second of it."""

    def __init__(self, seconds, cpu, user, system, peaks):
        self.seconds = seconds
        self.cpu = cpu / seconds
        self.user = user / seconds
        self.system = system / seconds
        self.peaks = peaks
        self.updates = 0.0     # status updates per second, once counted
        self.frame_bytes = 0.0  # mean size of their frames
        self.messages = 0      # state messages the relay got


def measure(pid, seconds):
    """The agent's CPU time over `seconds` and the peak of each memory figure meanwhile."""
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak RSS starts over
    start_cpu, (start_user, start_system) = cpu_seconds(pid), user_system_seconds(pid)
    peaks = memory(pid)
    began = time.monotonic()
    deadline = began + seconds
    while time.monotonic() < deadline:
        time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))
        for key, value in memory(pid).items():
            peaks[key] = max(peaks.get(key, 0), value)
    elapsed = time.monotonic() - began
    user, system = user_system_seconds(pid)
    return Phase(elapsed, cpu_seconds(pid) - start_cpu, user - start_user, system - start_system, peaks)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.1)
    raise SystemExit(f"error: {what} did not happen within {timeout} s")


def pipeline_figure(path, scenario):
    """Mean CPU time of pipeline/<scenario> in µs, or None without the benchmark."""
    if not path.exists():
        return None
    answer = subprocess.run(
        [str(path), f"--benchmark_filter=pipeline/{scenario}$", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    for run in json.loads(answer.stdout)["benchmarks"]:
        if run.get("aggregate_name") == "mean":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
            return run["cpu_time"] * scale
    return None


class FloorReader:
    """bench/stream_floor subscribed to the objects on a Moonraker double of its own."""

    def __init__(self, path, objects, subscription):
        self.moonraker = MoonrakerDouble().start()
        self.reader = None
        try:
            add_objects(self.moonraker, objects)
            self.reader = subprocess.Popen(
                [str(path), "127.0.0.1", str(self.moonraker.port), json.dumps(subscription["objects"])],
                stdout=subprocess.PIPE, text=True)
            if self.reader.stdout.readline().strip() != "subscribed":
                raise SystemExit("error: the floor reader did not subscribe")
        except BaseException:
            self.stop()
            raise

    def updates_at(self, rate, updates, seconds):
        """A window with its double sending `updates` in turn at `rate` per
        second: (CPU seconds per second, updates per second)."""
        self.moonraker.control("DELETE", "/_double/log")
        self.moonraker.control("POST", "/_double/periodic", {"interval": 1.0 / rate, "heaters": False,
                                                             "updates": updates})
        start, began = cpu_seconds(self.reader.pid), time.monotonic()
        time.sleep(seconds)
        cpu, elapsed = cpu_seconds(self.reader.pid) - start, time.monotonic() - began
        self.moonraker.control("POST", "/_double/periodic", {"interval": None})
        return cpu / elapsed, len(status_frames(self.moonraker)) / elapsed

    def stop(self):
        if self.reader is not None:
            self.reader.terminate()
            self.reader.wait()
        self.moonraker.stop()


def status_frames(moonraker):
    """The status update frames the double sent since its log was cleared."""
    return [entry for entry in moonraker.control("GET", "/_double/log?kind=ws")["entries"]
            if entry.get("dir") == "out" and (entry.get("json") or {}).get("method") == "notify_status_update"]


def add_objects(moonraker, objects):
    """The printer reports all 256 objects from the start."""
    printer = moonraker.control("GET", "/_double/state")
    v = Values(1)
    moonraker.control("POST", "/_double/objects", {"add": {
        name: full_state(name, fields, v) for name, fields in objects if name not in printer["objects"]}})
    # Objects the double knows keep their own values; they gain the fields they lack.
    moonraker.control("POST", "/_double/status", {"notify": False, "status": {
        name: {key: value for key, value in full_state(name, fields, v).items()
               if key not in printer["status"].get(name, {})}
        for name, fields in objects if name in printer["objects"]}})
    moonraker.control("POST", "/_double/settings", {"temperature_sampling": False})


def mib(kb):
    return kb / 1024


def print_phase(label, phase):
    line = (f"  {label}: CPU {phase.cpu * 1e3:.2f} ms/s (user {phase.user * 1e3:.2f}, "
            f"system {phase.system * 1e3:.2f}), peak RSS {mib(phase.peaks['VmHWM']):.1f} MiB, "
            f"anonymous {mib(phase.peaks['Anonymous']):.2f} MiB, private dirty {mib(phase.peaks['Private_Dirty']):.2f} MiB")
    if phase.updates:
        line += f", {phase.updates:.2f} updates/s, {phase.messages / (phase.updates * phase.seconds):.2f} messages per update"
    print(line)


class Run:
    """The agent bound to the relay double and watching the Moonraker double."""

    def __init__(self, objects, work):
        authority = TestAuthority(work / "pki")
        platform_key = PlatformKey(work)
        self.cloud = CloudDouble(*authority.issue_server("localhost")).start()
        self.moonraker = MoonrakerDouble().start()
        self.agent = None
        add_objects(self.moonraker, objects)

        data_dir = work / "data"
        data_dir.mkdir(mode=0o700)
        env = {
            "QUORVEL_DEVICE_ID": "qv_bench_device01", "QUORVEL_PRINTER_ID": "prn_bench_printer01",
            "QUORVEL_MOONRAKER_URL": self.moonraker.url, "QUORVEL_LISTEN_HOST": "127.0.0.1",
            "QUORVEL_LISTEN_PORT": str(free_port()), "QUORVEL_DATA_DIR": str(data_dir),
            "QUORVEL_CLOUD_WS_URL": self.cloud.ws_url, "QUORVEL_CLOUD_HTTP_URL": self.cloud.base_url,
            "QUORVEL_PLATFORM_PUBLIC_KEY": str(platform_key.public_path),
            "SSL_CERT_FILE": str(authority.ca_file),
        }
        self.agent = AgentProcess(env)
        self.agent.wait_listening()
        self.pid = self.agent.proc.pid
        _, identity = self.agent.get_json("/local/v3/identity")
        bound = self.agent.request("POST", "/local/v3/bind", body={
            "bindingTicket": platform_key.binding_ticket(identity, binding_id="bnd_bench_0001")})
        if bound.status != 200:
            raise SystemExit(f"error: bind answered {bound.status} {bound.text}")
        wait_for(lambda: (lambda h: h["cloud"] == "online" and h["moonraker"] == "online")(
            self.agent.request("GET", "/local/v3/health").json()), 60, "the welcome and the first printer state")
        self.connection = self.cloud.relay.current()

    def subscribe(self, subscription):
        count = len(subscription["objects"])
        self.cloud.relay.request("telemetry.profile.set", subscription, connection=self.connection)
        wait_for(lambda: any(isinstance(m, dict) and m.get("type") == "printer.state.snapshot"
                             and len(m["data"]["status"]) == count for m in self.connection.received),
                 60, f"a snapshot of the {count} subscribed objects")
        time.sleep(SETTLE_SECONDS)

    def updates_at(self, rate, updates, seconds):
        """A phase with the double sending `updates` in turn at `rate` per second."""
        self.moonraker.control("DELETE", "/_double/log")
        received_before = len(self.connection.received)
        self.moonraker.control("POST", "/_double/periodic", {"interval": 1.0 / rate, "heaters": False,
                                                             "updates": updates})
        phase = measure(self.pid, seconds)
        self.moonraker.control("POST", "/_double/periodic", {"interval": None})
        frames = status_frames(self.moonraker)
        phase.updates = len(frames) / phase.seconds
        phase.frame_bytes = sum(len(entry["data"]) for entry in frames) / max(1, len(frames))
        phase.messages = sum(1 for m in self.connection.received[received_before:]
                             if isinstance(m, dict) and m.get("type", "").startswith("printer.state."))
        if self.agent.proc.poll() is not None:
            raise SystemExit(f"error: the agent ended with status {self.agent.proc.returncode}")
        return phase

    def stop(self):
        if self.agent is not None:
            self.agent.stop()
        self.moonraker.stop()
        self.cloud.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", type=pathlib.Path, default=ROOT / "build/bench/src/app/quorvel-agent")
    parser.add_argument("--pipeline", type=pathlib.Path, default=ROOT / "build/bench/bench/relay_pipeline")
    parser.add_argument("--floor", type=pathlib.Path, default=ROOT / "build/bench/bench/stream_floor")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each phase with updates")
    parser.add_argument("--quiet-seconds", type=float, default=30.0, help="length of the quiet phase")
    parser.add_argument("--low-rate", type=float, default=0.1, help="status updates per second, low")
    parser.add_argument("--high-rate", type=float, default=10.0, help="status updates per second, high")
    args = parser.parse_args()
    if not args.agent.exists():
        raise SystemExit(f"error: no agent at {args.agent}; build it with CMAKE_BUILD_TYPE=Release")
    agent_support.AGENT_BIN = str(args.agent)

    objects = full_objects()
    scenarios = [
        ("dashboard", "dashboard_printer", subscription_of(DASHBOARD_OBJECTS), dashboard_updates()),
        ("full", "full_subscription_256", subscription_of(objects), full_updates(objects)),
    ]
    print(f"agent {args.agent}")
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-main-job-"))
    run = Run(objects, work)
    try:
        time.sleep(SETTLE_SECONDS)
        quiet = measure(run.pid, args.quiet_seconds)
        print(f"quiet: {args.quiet_seconds:.0f} s bound and welcomed, default subscription, idle printer")
        print_phase("bound and quiet", quiet)
        for name, scenario, subscription, updates in scenarios:
            run.subscribe(subscription)
            floor = FloorReader(args.floor, objects, subscription) if args.floor.exists() else None
            try:
                # The agent's and the floor's windows alternate, each alone
                # with updates, so that both meet the machine's load alike.
                pipeline = [pipeline_figure(args.pipeline, scenario)]
                low = run.updates_at(args.low_rate, updates, args.seconds)
                floor_low = floor.updates_at(args.low_rate, updates, args.seconds) if floor else None
                pipeline.append(pipeline_figure(args.pipeline, scenario))
                high = run.updates_at(args.high_rate, updates, args.seconds)
                floor_high = floor.updates_at(args.high_rate, updates, args.seconds) if floor else None
                pipeline.append(pipeline_figure(args.pipeline, scenario))
            finally:
                if floor:
                    floor.stop()

            print(f"{name}: {len(subscription['objects'])} subscribed objects, "
                  f"{high.frame_bytes / 1024:.1f} KB per update")
            print_phase(f"{low.updates:.2f} updates/s", low)
            print_phase(f"{high.updates:.2f} updates/s", high)
            rates = high.updates - low.updates
            marginal = {key: (getattr(high, key) - getattr(low, key)) / rates * 1e6
                        for key in ("cpu", "user", "system")}
            print(f"  marginal CPU per update: {marginal['cpu']:.0f} µs "
                  f"(user {marginal['user']:.0f} µs, system {marginal['system']:.0f} µs)")
            if all(pipeline):
                mean = sum(pipeline) / len(pipeline)
                print(f"  pipeline/{scenario}: {mean:.1f} µs CPU per update (before, between and after: "
                      + ", ".join(f"{p:.1f}" for p in pipeline) + f"); the marginal CPU is {marginal['cpu'] / mean:.2f} times that")
            if floor_low and floor_high:
                (low_cpu, low_rate), (high_cpu, high_rate) = floor_low, floor_high
                floor_cpu = (high_cpu - low_cpu) / (high_rate - low_rate) * 1e6
                print(f"  floor, a reader that only wakes, reads and parses, in windows between the agent's: "
                      f"{floor_cpu:.0f} µs per update"
                      + (f" ({floor_cpu / mean:.2f} times the pipeline)" if all(pipeline) else "")
                      + f"; the agent's marginal CPU is {marginal['cpu'] / floor_cpu:.2f} times that")
        health = run.agent.request("GET", "/local/v3/health").json()
        print(f"health afterwards: {health['status']}, state age {health['stateAgeMs']} ms")
    finally:
        run.stop()


if __name__ == "__main__":
    main()
