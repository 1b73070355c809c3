"""The simulated printer behind the Moonraker double: Klippy states, printer objects,
G-code, prints, files, print history, job queue and Spoolman.

Everything here runs on the double's event loop. The transport (moonraker_double.py) installs
hooks to push notifications and status changes to its WebSockets.
"""

import asyncio
import copy
import hashlib
import json
import math
import mimetypes
import posixpath
import re
import shlex
import time
import uuid

try:
    from . import moonraker_data as data
except ImportError:  # run as a script from this directory
    import moonraker_data as data


KLIPPY_STATES = ("startup", "ready", "shutdown", "error", "disconnected")
ROOTS = ("config", "logs", "gcodes", "config_examples", "docs")
WRITABLE_ROOTS = ("gcodes", "config")
ROOT_PATHS = {
    "config": "/home/pi/printer_data/config",
    "logs": "/home/pi/printer_data/logs",
    "gcodes": "/home/pi/printer_data/gcodes",
    "config_examples": "/home/pi/klipper/config",
    "docs": "/home/pi/klipper/docs",
}
VALID_GCODE_EXTS = (".gcode", ".g", ".gco", ".ufp", ".nc")
# Commands Klipper still runs while it is not ready.
NOT_READY_COMMANDS = {"RESTART", "FIRMWARE_RESTART", "STATUS", "HELP", "M112", "M115", "ECHO"}
# Traditional commands the simulation knows; any other G/M command is unknown to Klipper.
TRADITIONAL_COMMANDS = {"G0", "G1", "G4", "G28", "G90", "G91", "G92", "M18", "M82", "M83", "M84",
                        "M104", "M105", "M106", "M107", "M109", "M112", "M114", "M115", "M117",
                        "M140", "M190", "M220", "M221", "M400", "M73", "M21"}
TEMPERATURE_STORE_SIZE = 1200
TRUSTED_USER = "_TRUSTED_USER_"

DEFAULT_SETTINGS = {
    "restart_seconds": 1.0,
    "shutdown_delay": 0.05,
    "print_seconds": 3.0,
    "print_update_interval": 0.25,
    "print_report_delay": 0.0,
    "heat_rate": 100.0,
    "temperature_sampling": True,
    "proc_stats_interval": None,
    "components": list(data.SERVER_INFO["components"]),
    "gcode_help": dict(data.GCODE_HELP),
    "printer_info": {},
    "server_info": {},
    "identify_required": False,
}

HTTP_REASONS = {
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 408: "Request Timeout", 409: "Conflict", 413: "Payload Too Large",
    422: "Unprocessable Entity", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}


class MoonrakerError(Exception):
    """An error Moonraker reports: HTTP status and JSON-RPC code `code`, text `message`.

    `reason` is set for the handlers where Moonraker's HTTP answer carries only the status's
    reason phrase and hides the real message in the traceback (file downloads and deletes).
    """

    def __init__(self, message, code=400, reason=None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.reason = reason


class DropConnection(Exception):
    """The request's connection is to be dropped without an answer."""


def reason_phrase(code):
    return HTTP_REASONS.get(code, "Unknown")


def _same(a, b):
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def _round2(value):
    return round(float(value), 2)


class FileEntry:
    def __init__(self, content, modified, metadata=None):
        self.content = content
        self.modified = modified
        self.metadata = metadata


class PrintJob:
    def __init__(self, filename, history_job, total_layer, objects):
        self.filename = filename
        self.history_job = history_job
        self.total_layer = total_layer
        self.objects = objects
        self.print_duration = 0.0
        self.total_duration = 0.0
        self.paused = False
        self.started = False
        self.task = None


class Printer:
    def __init__(self):
        # Hooks installed by the transport.
        self.emit = lambda method, params=None: None
        self.status_changed = lambda diff, eventtime, force=False: None
        self.subscriptions_reset = lambda: None
        self.websocket_count = lambda: 0
        self._tasks = set()
        self._gcode_lock = None
        self.reset()

    # ------------------------------------------------------------------ state and reset

    def reset(self):
        for task in list(self._tasks):
            task.cancel()
        self._tasks.clear()
        self._gcode_lock = asyncio.Lock()
        self.settings = copy.deepcopy(DEFAULT_SETTINGS)
        self.klippy_state = "ready"
        self.klippy_message = data.STATE_MESSAGES["ready"]
        # Counts Klippy's connections: a request that saw another one was in flight
        # when the connection closed.
        self.klippy_connection = 0
        self.objects = list(data.OBJECT_LIST)
        self.status = copy.deepcopy(data.DEFAULT_STATUS)
        for name in self.objects:
            self.status.setdefault(name, {})
        self.gcode_store = []
        self.temperature_store = {}
        self.files = {root: {} for root in ROOTS}
        for name, content, modified in data.GCODE_FILES:
            meta = copy.deepcopy(data.GCODE_METADATA[name])
            meta["print_start_time"] = None
            meta["job_id"] = None
            self.files["gcodes"][name] = FileEntry(content.encode(), modified, meta)
        for name, content, modified in data.CONFIG_FILES:
            self.files["config"][name] = FileEntry(content.encode(), modified)
        for name, content, modified in data.LOG_FILES:
            self.files["logs"][name] = FileEntry(content.encode(), modified)
        self.history = []
        self.next_job_number = 1
        self.queue = []
        self.queue_state = "paused"
        self.next_queue_id = 0x00007F53343C3F90
        self.spoolman_mode = "not_running"
        self.spools = copy.deepcopy(data.DEFAULT_SPOOLS)
        self.spool_id = None
        self.proxy_responses = {}
        self.print_job = None
        self.saved_states = {}
        self.gcode_rules = []
        self.next_rule_id = 1
        self.held_scripts = []
        self.klippy_sequence_task = None
        self.periodic_task = None
        # Klippy starts ready: Moonraker sets up the store and samples at once.
        self.init_temperature_store()
        if self.settings["temperature_sampling"]:
            self.sample_temperatures()
        self._start_background()

    async def shutdown(self):
        """Stops every timer and simulation task (the double is going away)."""
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        self.release_scripts()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _start_background(self):
        self.spawn(self._temperature_sampler())
        self.spawn(self._proc_stats())

    def spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def snapshot(self):
        return {
            "klippy": {"state": self.klippy_state, "message": self.klippy_message},
            "objects": list(self.objects),
            "status": self.full_status(),
            "queue": self.queue_status(),
            "history": [self._history_entry(job) for job in self.history],
            "spoolman": {"mode": self.spoolman_mode, "spool_id": self.spool_id,
                         "spools": self.spools, "proxy_responses": self.proxy_responses},
            "gcode_store": list(self.gcode_store),
            "settings": self.settings,
            "print": {"active": self.print_job is not None,
                      "filename": self.print_job.filename if self.print_job else None,
                      "job_id": self.print_job.history_job["job_id"] if self.print_job else None},
        }

    def full_status(self):
        result = {}
        for name in self.objects:
            result[name] = self.object_status(name)
        return result

    def object_status(self, name):
        if name == "gcode":
            return {"commands": {cmd: {"help": text} for cmd, text in self.settings["gcode_help"].items()}}
        return self.status.get(name, {})

    def apply_settings(self, values):
        checked = {}
        for key, value in values.items():
            if key not in DEFAULT_SETTINGS:
                raise ValueError("unknown setting: %s" % key)
            default = DEFAULT_SETTINGS[key]
            nullable = key in ("print_seconds", "proc_stats_interval")
            if isinstance(default, bool) or key == "identify_required":
                ok = isinstance(value, bool)
            elif isinstance(default, float) or nullable:
                ok = (value is None and nullable) or (
                    isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0)
            elif isinstance(default, list):
                ok = isinstance(value, list) and all(isinstance(v, str) for v in value)
            else:
                ok = isinstance(value, dict)
            if not ok:
                raise ValueError("invalid value for setting %s: %r" % (key, value))
            checked[key] = copy.deepcopy(value)
        self.settings.update(checked)

    def has_component(self, name):
        if name == "spoolman" and self.spoolman_mode == "not_configured":
            return False
        return name in self.settings["components"]

    @staticmethod
    def eventtime():
        return time.monotonic()

    # ------------------------------------------------------------------ status changes

    def update_status(self, changes, notify=True, force=False, eventtime=None):
        """Merges `changes` ({object: {field: value}}) into the status; pushes what changed."""
        diff = {}
        for name, fields in changes.items():
            if (_is_extruder(name) and "temperature" in fields and "can_extrude" not in fields
                    and "can_extrude" in self.status.get(name, {})):
                fields = dict(fields)
                fields["can_extrude"] = float(fields["temperature"]) >= self._min_extrude_temp(name)
            if name not in self.objects:
                self.objects.append(name)
            current = self.status.setdefault(name, {})
            for key, value in fields.items():
                if force or key not in current or not _same(current[key], value):
                    diff.setdefault(name, {})[key] = copy.deepcopy(value)
                current[key] = copy.deepcopy(value)
        if notify and diff:
            # Klipper batches its status reports: they follow the answer of the request
            # that caused them, while console lines come before it.
            asyncio.get_running_loop().call_soon(
                self.status_changed, diff, eventtime if eventtime is not None else self.eventtime(), force)
        return diff

    @staticmethod
    def _min_extrude_temp(name):
        return float(data.CONFIG_SETTINGS.get(name, {}).get("min_extrude_temp", 170.0))

    def change_objects(self, add=None, remove=None):
        for name in remove or []:
            if name in self.objects:
                self.objects.remove(name)
            self.status.pop(name, None)
        for name, status in (add or {}).items():
            if name not in self.objects:
                self.objects.append(name)
            self.status[name] = copy.deepcopy(status or {})

    def query_objects(self, objects, unknown_fields_as_null=True):
        """Klipper's objects/query: requested fields in request order; unknown objects -> {}.
        A query answers unknown fields of a known object with null; a subscription leaves
        them out (both recorded)."""
        objects = dict(objects)
        result = {}
        for name, fields in objects.items():
            known = name in self.objects
            status = self.object_status(name) if known else {}
            if fields is None:
                result[name] = copy.deepcopy(status)
            else:
                if isinstance(fields, str):
                    fields = [fields]
                result[name] = {f: copy.deepcopy(status.get(f)) for f in fields
                                if f in status or (known and unknown_fields_as_null)}
        return {"eventtime": self.eventtime(), "status": result}

    # ------------------------------------------------------------------ Klippy states

    def require_klippy(self):
        """Refuses a Klippy request while Klippy is not connected."""
        if self.klippy_state == "disconnected":
            raise MoonrakerError(data.KLIPPY_NOT_CONNECTED, 503)

    def require_same_connection(self, since):
        """Refuses a Klippy request that was in flight when Klippy's connection closed
        (`since`: klippy_connection when the request arrived), as Moonraker does."""
        if since != self.klippy_connection:
            raise MoonrakerError(data.KLIPPY_DISCONNECTED, 503)

    def printer_info(self):
        self.require_klippy()
        info = {"state": self.klippy_state, "state_message": self.klippy_message}
        info.update(copy.deepcopy(data.PRINTER_INFO))
        info.update(copy.deepcopy(self.settings["printer_info"]))
        return info

    def server_info(self):
        info = copy.deepcopy(data.SERVER_INFO)
        info["klippy_connected"] = self.klippy_state != "disconnected"
        info["klippy_state"] = self.klippy_state
        info["components"] = [c for c in self.settings["components"] if self.has_component(c)]
        info["websocket_count"] = self.websocket_count()
        info.update(copy.deepcopy(self.settings["server_info"]))
        return info

    def set_klippy_state(self, state, message=None, notify=True, console_line=True):
        if state not in KLIPPY_STATES:
            raise ValueError("unknown Klippy state: %r" % (state,))
        previous = self.klippy_state
        if message is None:
            message = data.STATE_MESSAGES[state]
        self.klippy_state = state
        self.klippy_message = message
        if state == "disconnected":
            if previous != "disconnected":
                self.klippy_connection += 1
            if self.print_job is not None:
                self._finish_print("klippy_disconnect", notify_console=False)
            self.subscriptions_reset()
            if notify and previous != "disconnected":
                self.console("// Klipper state: Disconnect")
                self.emit("notify_klippy_disconnected")
            return
        if previous == "disconnected":
            self._restart_objects()
        if state == "shutdown" and self.print_job is not None:
            self._finish_print("klippy_shutdown", notify_console=False,
                               message=message.split("\n")[0])
        if state == "shutdown" and notify and console_line and previous != "shutdown":
            self.console("// Klipper state: Shutdown")
        self.update_status({"webhooks": {"state": state, "state_message": message}}, notify=notify)
        if state == "ready":
            self.init_temperature_store()
        if notify and previous != state:
            if state == "shutdown":
                self.emit_later("notify_klippy_shutdown")
            elif state == "ready":
                self.emit_later("notify_klippy_ready")

    def _restart_objects(self):
        """Klipper came back: its objects report their start-up values again (the
        configuration and the saved variables live in files and stay)."""
        defaults = copy.deepcopy(data.DEFAULT_STATUS)
        for name in self.objects:
            if name in defaults and name not in ("configfile", "save_variables"):
                self.status[name] = defaults[name]
        self.saved_states = {}

    def run_klippy_sequence(self, steps):

        async def run():
            for step in steps:
                await asyncio.sleep(float(step.get("after", 0)))
                self.set_klippy_state(step["state"], step.get("message"), step.get("notify", True))

        for step in steps:
            if not isinstance(step, dict) or step.get("state") not in KLIPPY_STATES:
                raise ValueError("unknown Klippy state in step: %r" % (step,))
        if self.klippy_sequence_task is not None:
            self.klippy_sequence_task.cancel()
        self.klippy_sequence_task = self.spawn(run())

    def emergency_stop(self, message=None):
        self.require_klippy()
        message = message or data.STATE_MESSAGES["shutdown"]
        if self.klippy_state == "shutdown":
            return "ok"
        self.console("// Klipper state: Shutdown")
        delay = float(self.settings["shutdown_delay"])

        async def shut_down():
            await asyncio.sleep(delay)
            self.set_klippy_state("shutdown", message, notify=True, console_line=False)

        # The console line goes out before the answer, the state change after it.
        self.spawn(shut_down())
        return "ok"

    def restart(self, firmware):
        self.require_klippy()
        total = float(self.settings["restart_seconds"])

        async def run():
            await asyncio.sleep(0.03)
            self.set_klippy_state("disconnected")
            await asyncio.sleep(total / 2)
            self.set_klippy_state("startup")
            await asyncio.sleep(total / 2)
            self.set_klippy_state("ready")

        if self.klippy_sequence_task is not None:
            self.klippy_sequence_task.cancel()
        self.klippy_sequence_task = self.spawn(run())
        return "ok"

    # ------------------------------------------------------------------ console

    def console(self, line, kind="response", store=True):
        if store:
            self._store(line, kind)
        self.emit("notify_gcode_response", [line])

    def _store(self, message, kind):
        self.gcode_store.append({"message": message, "time": time.time(), "type": kind})
        del self.gcode_store[:-1000]

    def gcode_store_answer(self, count=100):
        count = int(count)
        entries = self.gcode_store[-count:] if count > 0 else []
        return {"gcode_store": copy.deepcopy(entries)}

    # ------------------------------------------------------------------ G-code rules

    def add_rule(self, rule):
        mode = rule.get("mode", "command")
        if mode not in ("command", "exact", "contains", "regex"):
            raise ValueError("unknown rule mode: %r" % (mode,))
        result = rule.get("result", "ok")
        if result not in ("ok", "error", "simulate", "hold", "disconnect"):
            raise ValueError("unknown rule result: %r" % (result,))
        if not isinstance(rule.get("match"), str):
            raise ValueError("rule needs a text 'match'")
        if mode == "regex":
            re.compile(rule["match"])
        rule = dict(rule)
        rule["rule_id"] = self.next_rule_id
        self.next_rule_id += 1
        self.gcode_rules.append(rule)
        return rule["rule_id"]

    def _matching_rule(self, script):
        for rule in self.gcode_rules:
            mode = rule.get("mode", "command")
            match = rule["match"]
            if mode == "exact":
                hit = script == match
            elif mode == "contains":
                hit = match in script
            elif mode == "regex":
                hit = re.search(match, script) is not None
            else:
                hit = any(self._parse_line(line)[0] == match.upper()
                          for line in script.split("\n") if self._parse_line(line)[0])
            if hit:
                if rule.get("count") is not None:
                    rule["count"] -= 1
                    if rule["count"] <= 0:
                        self.gcode_rules.remove(rule)
                return rule
        return None

    def release_scripts(self):
        held, self.held_scripts = self.held_scripts, []
        for future in held:
            if not future.done():
                future.set_result("ok")
        return len(held)

    # ------------------------------------------------------------------ G-code

    async def run_script(self, script):
        """printer.gcode.script: "ok", or a MoonrakerError with Klipper's message."""
        if not isinstance(script, str):
            raise MoonrakerError("No data for argument: script", 400)
        self.require_klippy()
        self._store(script, "command")
        rule = self._matching_rule(script)
        if rule is not None:
            if rule.get("delay"):
                await asyncio.sleep(float(rule["delay"]))
            for line in rule.get("responses") or []:
                self.console(line)
            result = rule.get("result", "ok")
            if result == "ok":
                return "ok"
            if result == "error":
                message = rule.get("message", "Internal error")
                self.console("!! " + message)
                raise MoonrakerError(message, int(rule.get("code", 400)))
            if result == "hold":
                future = asyncio.get_running_loop().create_future()
                self.held_scripts.append(future)
                return await future
            if result == "disconnect":
                raise DropConnection()
        async with self._gcode_lock:
            for line in script.split("\n"):
                await self._run_line(line)
        return "ok"

    @staticmethod
    def _parse_line(line):
        line = line.split(";", 1)[0].strip()
        if not line:
            return None, {}, ""
        parts = line.split(None, 1)
        command = parts[0].upper()
        rest = parts[1] if len(parts) > 1 else ""
        params = {}
        if re.fullmatch(r"[A-Z][0-9.]+", command) or command.startswith("M117"):
            for token in rest.split():
                if token[0].isalpha():
                    params[token[0].upper()] = token[1:]
        else:
            try:
                tokens = shlex.split(rest)
            except ValueError:
                tokens = rest.split()
            for token in tokens:
                if "=" in token:
                    key, value = token.split("=", 1)
                    params[key.upper()] = value
                else:
                    params[token.upper()] = ""
        return command, params, rest

    async def _run_line(self, line):
        command, params, rest = self._parse_line(line)
        if command is None:
            return
        if self.klippy_state != "ready" and command not in NOT_READY_COMMANDS:
            if command in ("M105", "M21"):
                return
            self._gcode_error(self.klippy_message)
        handler = getattr(self, "_gc_" + command, None)
        if handler is not None:
            result = handler(params, rest)
            if asyncio.iscoroutine(result):
                await result
            return
        macro = _MACROS.get(command)
        if macro is not None and "gcode_macro " + command in self.objects:
            for sub in macro(self, params):
                await self._run_line(sub)
            return
        if command in self.settings["gcode_help"] or command in TRADITIONAL_COMMANDS:
            return
        self.console('// Unknown command:"%s"' % command)

    def _gcode_error(self, message):
        self.console("!! " + message)
        raise MoonrakerError(message, 400)

    @staticmethod
    def _float(params, key, default=None):
        if key not in params or params[key] == "":
            if default is None:
                raise MoonrakerError("Error on '%s': missing %s" % (key, key), 400)
            return default
        try:
            value = float(params[key])
        except ValueError:
            raise MoonrakerError("Error on '%s': unable to parse '%s'" % (key, params[key]), 400)
        if not math.isfinite(value):
            raise MoonrakerError("Error on '%s': unable to parse '%s'" % (key, params[key]), 400)
        return value

    # heaters ---------------------------------------------------------------

    def _heater_object(self, name):
        if name == "heater_bed" or _is_extruder(name):
            obj = name
        else:
            obj = "heater_generic " + name
        if obj not in self.objects:
            self._gcode_error("Unknown heater '%s'" % name)
        return obj

    def _heater_limits(self, obj):
        section = obj.split(" ", 1)[1] if obj.startswith("heater_generic ") else obj
        settings = data.CONFIG_SETTINGS.get(obj, data.CONFIG_SETTINGS.get(section, {}))
        return float(settings.get("min_temp", 0.0)), float(settings.get("max_temp", 300.0))

    def _set_target(self, obj, target):
        low, high = self._heater_limits(obj)
        if target and (target < low or target > high):
            self._gcode_error("Requested temperature (%.1f) out of range (%.1f:%.1f)" % (target, low, high))
        self.update_status({obj: {"target": float(target)}})

    async def _wait_for(self, obj, target):
        if not target:
            return
        rate = max(float(self.settings["heat_rate"]), 0.001)
        last_report = 0.0
        while True:
            temperature = float(self.status[obj].get("temperature", 25.0))
            if abs(temperature - target) <= 0.5:
                break
            step = min(abs(target - temperature), rate * 0.25)
            new = temperature + step if target > temperature else temperature - step
            self.update_status({obj: {"temperature": _round2(new), "power": 1.0 if target > new else 0.0}})
            await asyncio.sleep(0.25)
            last_report += 0.25
            if last_report >= 1.0:
                last_report = 0.0
                self.console(self._temperature_report(), store=False)
        self.update_status({obj: {"temperature": float(target), "power": 0.0}})

    def _temperature_report(self):
        def fmt(obj):
            status = self.status.get(obj, {})
            return "%.1f /%.1f" % (status.get("temperature", 0.0), status.get("target", 0.0))
        parts = []
        if "heater_bed" in self.objects:
            parts.append("B:" + fmt("heater_bed"))
        if "heater_generic chamber_heater" in self.objects:
            parts.append("C:" + fmt("heater_generic chamber_heater"))
        if "extruder" in self.objects:
            parts.append("T0:" + fmt("extruder"))
        return " ".join(parts)

    def _gc_M104(self, params, rest):
        self._set_target("extruder", self._float(params, "S", 0.0))

    async def _gc_M109(self, params, rest):
        target = self._float(params, "S", 0.0)
        self._set_target("extruder", target)
        await self._wait_for("extruder", target)

    def _gc_M140(self, params, rest):
        self._set_target("heater_bed", self._float(params, "S", 0.0))

    async def _gc_M190(self, params, rest):
        target = self._float(params, "S", 0.0)
        self._set_target("heater_bed", target)
        await self._wait_for("heater_bed", target)

    def _gc_SET_HEATER_TEMPERATURE(self, params, rest):
        obj = self._heater_object(params.get("HEATER", ""))
        self._set_target(obj, self._float(params, "TARGET", 0.0))

    def _gc_TEMPERATURE_WAIT(self, params, rest):
        if "SENSOR" not in params:
            self._gcode_error("Error on 'TEMPERATURE_WAIT': missing SENSOR")

    def _gc_SET_TEMPERATURE_FAN_TARGET(self, params, rest):
        name = params.get("TEMPERATURE_FAN", "")
        obj = "temperature_fan " + name
        if obj not in self.objects:
            self._gcode_error("The value '%s' is not valid for TEMPERATURE_FAN" % name)
        self.update_status({obj: {"target": self._float(params, "TARGET", 0.0)}})

    def _gc_TURN_OFF_HEATERS(self, params, rest):
        changes = {}
        for obj in self.status.get("heaters", {}).get("available_heaters", []):
            if obj in self.objects:
                changes[obj] = {"target": 0.0}
        self.update_status(changes)

    def _gc_M105(self, params, rest):
        self.console("ok " + self._temperature_report(), store=False)

    # fans and pins ---------------------------------------------------------

    def _gc_M106(self, params, rest):
        speed = min(max(self._float(params, "S", 255.0) / 255.0, 0.0), 1.0)
        self.update_status({"fan": {"speed": round(speed, 4)}})

    def _gc_M107(self, params, rest):
        self.update_status({"fan": {"speed": 0.0}})

    def _gc_SET_FAN_SPEED(self, params, rest):
        name = params.get("FAN", "")
        obj = "fan_generic " + name
        if obj not in self.objects:
            self._gcode_error("The value '%s' is not valid for FAN" % name)
        speed = min(max(self._float(params, "SPEED", 0.0), 0.0), 1.0)
        self.update_status({obj: {"speed": speed}})

    def _gc_SET_PIN(self, params, rest):
        name = params.get("PIN", "")
        obj = "output_pin " + name
        if obj not in self.objects:
            self._gcode_error("The value '%s' is not valid for PIN" % name)
        value = self._float(params, "VALUE", 0.0)
        if value < 0.0 or value > 1.0:
            self._gcode_error("Invalid pin value")
        self.update_status({obj: {"value": value}})

    def _gc_SET_LED(self, params, rest):
        name = params.get("LED", "")
        obj = next((o for o in self.objects
                    if o.split(" ", 1)[0] in ("led", "neopixel", "dotstar", "pca9533", "pca9632")
                    and o.split(" ", 1)[-1] == name), None)
        if obj is None:
            self._gcode_error("The value '%s' is not valid for LED" % name)
        color = [self._float(params, key, 0.0) for key in ("RED", "GREEN", "BLUE", "WHITE")]
        self.update_status({obj: {"color_data": [color]}})

    # motion ----------------------------------------------------------------

    def _positions(self):
        move = self.status["gcode_move"]
        return list(move["gcode_position"]), list(self.status["toolhead"]["position"])

    def _set_position(self, gcode_position, position):
        self.update_status({
            "gcode_move": {"gcode_position": gcode_position, "position": list(position)},
            "toolhead": {"position": list(position)},
            "motion_report": {"live_position": list(position)},
        })

    def _move_axes(self):
        """(letter, index) of every axis a move takes besides E: X, Y, Z and the extra axes."""
        axis_map = self.status["gcode_move"].get("axis_map") or {"X": 0, "Y": 1, "Z": 2}
        return [(axis, index) for axis, index in axis_map.items() if axis != "E"]

    def register_extra_axis(self, stepper, axis, notify=True):
        """Makes manual stepper `stepper` the extra G-code axis `axis`, as Klipper's
        `MANUAL_STEPPER STEPPER=<stepper> GCODE_AXIS=<axis>` does (recording 62): every position
        grows by one element, and toolhead.extra_axes and gcode_move.axis_map name the elements."""
        if not isinstance(stepper, str) or not re.fullmatch(r"[a-z0-9_]+", stepper):
            raise ValueError("'stepper' must be a manual stepper name")
        if not isinstance(axis, str) or not re.fullmatch(r"[A-Z]", axis) or axis in "XYZEFN":
            raise ValueError("'axis' must be a free G-code axis letter")
        name = "manual_stepper " + stepper
        toolhead, move = self.status["toolhead"], self.status["gcode_move"]
        extra_axes = dict(toolhead.get("extra_axes") or {"extruder": 3})
        axis_map = dict(move.get("axis_map") or {"X": 0, "Y": 1, "Z": 2, "E": 3})
        if name in extra_axes or axis in axis_map:
            raise ValueError("%s or axis %s is registered already" % (name, axis))
        if name not in self.objects:
            self.change_objects(add={name: {"position": 0.0, "enabled": False}})
        index = len(toolhead["position"])
        extra_axes[name] = index
        axis_map[axis] = index
        gcode_position, position = self._positions()
        return self.update_status({
            "toolhead": {"position": position + [0.0], "extra_axes": extra_axes},
            "gcode_move": {"gcode_position": gcode_position + [0.0], "position": position + [0.0],
                           "axis_map": axis_map},
            "motion_report": {"live_position": position + [0.0]},
        }, notify=notify)

    def _move(self, params):
        move = self.status["gcode_move"]
        gcode_position, position = self._positions()
        if "E" in params and params["E"] != "":
            extrude = self._float(params, "E")
            delta = extrude if not move["absolute_extrude"] else extrude - gcode_position[3]
            if delta and not self.status.get("extruder", {}).get("can_extrude", False):
                self._gcode_error("Extrude below minimum temp\n"
                                  "See the 'min_extrude_temp' config option for details")
            gcode_position[3] += delta
            position[3] += delta
        for axis, index in self._move_axes():
            if axis in params and params[axis] != "":
                value = self._float(params, axis)
                delta = value if not move["absolute_coordinates"] else value - gcode_position[index]
                gcode_position[index] += delta
                position[index] += delta
        if "F" in params and params["F"] != "":
            feed = self._float(params, "F")
            if feed <= 0:
                self._gcode_error("Invalid speed in 'G1 F%s'" % params["F"])
            self.update_status({"gcode_move": {"speed": feed}})
        self._set_position(gcode_position, position)

    def _gc_G0(self, params, rest):
        self._move(params)

    def _gc_G1(self, params, rest):
        self._move(params)

    async def _gc_G4(self, params, rest):
        await asyncio.sleep(max(self._float(params, "P", 0.0), 0.0) / 1000.0)

    def _gc_G28(self, params, rest):
        axes = [a for a in "XYZ" if a in params] or list("XYZ")
        homed = set(self.status["toolhead"].get("homed_axes", ""))
        homed.update(a.lower() for a in axes)
        gcode_position, position = self._positions()
        for axis in axes:
            index = "XYZ".index(axis)
            gcode_position[index] = 0.0
            position[index] = 0.0
        self.update_status({"toolhead": {"homed_axes": "".join(a for a in "xyz" if a in homed)}})
        self._set_position(gcode_position, position)

    def _gc_G90(self, params, rest):
        self.update_status({"gcode_move": {"absolute_coordinates": True}})

    def _gc_G91(self, params, rest):
        self.update_status({"gcode_move": {"absolute_coordinates": False}})

    def _gc_M82(self, params, rest):
        self.update_status({"gcode_move": {"absolute_extrude": True}})

    def _gc_M83(self, params, rest):
        self.update_status({"gcode_move": {"absolute_extrude": False}})

    def _gc_G92(self, params, rest):
        gcode_position, position = self._positions()
        for index, axis in enumerate("XYZE"):
            if axis in params:
                gcode_position[index] = self._float(params, axis, 0.0)
        self.update_status({"gcode_move": {"gcode_position": gcode_position}})

    def _gc_M84(self, params, rest):
        self.update_status({"toolhead": {"homed_axes": ""}})

    _gc_M18 = _gc_M84

    def _gc_M220(self, params, rest):
        self.update_status({"gcode_move": {"speed_factor": self._float(params, "S", 100.0) / 100.0}})

    def _gc_M221(self, params, rest):
        self.update_status({"gcode_move": {"extrude_factor": self._float(params, "S", 100.0) / 100.0}})

    def _gc_SAVE_GCODE_STATE(self, params, rest):
        move = self.status["gcode_move"]
        self.saved_states[params.get("NAME", "default").lower()] = {
            key: copy.deepcopy(move[key]) for key in
            ("absolute_coordinates", "absolute_extrude", "speed_factor", "extrude_factor", "speed")}

    def _gc_RESTORE_GCODE_STATE(self, params, rest):
        name = params.get("NAME", "default")
        state = self.saved_states.get(name.lower())
        if state is None:
            self._gcode_error("Unknown g-code state: %s" % name)
        self.update_status({"gcode_move": copy.deepcopy(state)})

    def _gc_GET_POSITION(self, params, rest):
        gcode_position, position = self._positions()
        self.console("// toolhead: X:%.6f Y:%.6f Z:%.6f E:%.6f" % tuple(position[:4]))
        self.console("// gcode: X:%.6f Y:%.6f Z:%.6f E:%.6f" % tuple(gcode_position[:4]))

    def _gc_M114(self, params, rest):
        gcode_position, _ = self._positions()
        self.console("X:%.3f Y:%.3f Z:%.3f E:%.3f" % tuple(gcode_position[:4]), store=False)

    # system ----------------------------------------------------------------

    def _gc_M112(self, params, rest):
        self.emergency_stop(data.M112_SHUTDOWN_MESSAGE)

    def _gc_M115(self, params, rest):
        self.console(data.M115_RESPONSE)

    def _gc_STATUS(self, params, rest):
        text = {"ready": "Ready", "startup": "Startup", "shutdown": "Shutdown",
                "error": "Error"}.get(self.klippy_state, "Disconnect")
        self.console("// Klipper state: " + text)

    def _gc_HELP(self, params, rest):
        self.console("// Available extended commands:")
        for cmd, text in sorted(self.settings["gcode_help"].items()):
            self.console("// %-10s: %s" % (cmd, text))

    def _gc_RESTART(self, params, rest):
        self.restart(firmware=False)

    def _gc_FIRMWARE_RESTART(self, params, rest):
        self.restart(firmware=True)

    def _gc_M117(self, params, rest):
        self.update_status({"display_status": {"message": rest or None}})

    def _gc_M73(self, params, rest):
        if "P" in params:
            self.update_status({"display_status": {"progress": self._float(params, "P", 0.0) / 100.0}})

    def _gc_RESPOND(self, params, rest):
        kind = params.get("TYPE", "echo").lower()
        message = params.get("MSG", "")
        if kind == "command":
            self.console("// " + message)
        elif kind == "error":
            self.console("!! " + message)
        else:
            self.console(params.get("PREFIX", "echo:") + " " + message)

    def _gc_SET_GCODE_VARIABLE(self, params, rest):
        obj = "gcode_macro " + params.get("MACRO", "")
        if obj not in self.objects:
            self._gcode_error("Unknown gcode_macro")
        variable = params.get("VARIABLE", "").lower()
        if variable not in self.status.get(obj, {}):
            self._gcode_error("Unknown gcode_macro variable '%s'" % variable)
        self.update_status({obj: {variable: _literal(params.get("VALUE", ""))}})

    def _gc_SAVE_VARIABLE(self, params, rest):
        if "save_variables" not in self.objects:
            self.console('// Unknown command:"SAVE_VARIABLE"')
            return
        variables = dict(self.status["save_variables"].get("variables", {}))
        variables[params.get("VARIABLE", "").lower()] = _literal(params.get("VALUE", ""))
        self.update_status({"save_variables": {"variables": variables}})

    def _gc_SET_PRINT_STATS_INFO(self, params, rest):
        info = dict(self.status["print_stats"]["info"])
        if "TOTAL_LAYER" in params:
            info["total_layer"] = int(self._float(params, "TOTAL_LAYER"))
        if "CURRENT_LAYER" in params:
            info["current_layer"] = int(self._float(params, "CURRENT_LAYER"))
        self.update_status({"print_stats": {"info": info}})

    # print control ---------------------------------------------------------

    def _gc_SDCARD_PRINT_FILE(self, params, rest):
        self.start_print(params.get("FILENAME", ""))

    def _gc_PAUSE(self, params, rest):
        self.pause_print()

    def _gc_RESUME(self, params, rest):
        self.resume_print()

    def _gc_CANCEL_PRINT(self, params, rest):
        self._gc_TURN_OFF_HEATERS(params, rest)
        self.update_status({"fan": {"speed": 0.0}})
        if self.print_job is not None:
            self._finish_print("cancelled")

    def _gc_EXCLUDE_OBJECT(self, params, rest):
        status = self.status["exclude_object"]
        if "NAME" not in params:
            names = [o["name"] for o in status.get("objects", [])]
            self.console("// Known objects: %s" % names)
            return
        name = params["NAME"].upper()
        excluded = list(status.get("excluded_objects", []))
        if name not in excluded:
            excluded.append(name)
        self.console("// Excluding object %s" % name)
        self.update_status({"exclude_object": {"excluded_objects": excluded}})

    def _gc_EXCLUDE_OBJECT_DEFINE(self, params, rest):
        objects = list(self.status["exclude_object"].get("objects", []))
        objects.append(_object_definition(params))
        self.update_status({"exclude_object": {"objects": objects}})

    # ------------------------------------------------------------------ prints

    def start_print(self, filename, user=TRUSTED_USER):
        self.require_klippy()
        if self.klippy_state != "ready":
            self._gcode_error(self.klippy_message)
        if self.print_job is not None:
            self._gcode_error("SD busy")
        entry = self.files["gcodes"].get(filename)
        if entry is None:
            self.console("!! Unable to open file")
            raise MoonrakerError("Unable to open file", 400)
        self.console("File opened:%s Size:%d" % (filename, len(entry.content)))
        self.console("File selected")
        total_layer, objects = _scan_gcode(entry.content)
        job = self._new_history_job(filename, user)
        if entry.metadata is not None:
            entry.metadata["print_start_time"] = job["start_time"]
            entry.metadata["job_id"] = job["job_id"]
        self.print_job = PrintJob(filename, job, total_layer, objects)
        # Klipper reports the new state after the start request has been answered.
        self.print_job.task = self.spawn(self._print_progress(self.print_job))
        return "ok"

    def _begin_print(self, job):
        job.started = True
        entry = self.files["gcodes"].get(job.filename)
        size = len(entry.content) if entry is not None else 0
        objects = job.objects
        # Klipper's state changes at once; its report may come with a later batch.
        delay = float(self.settings["print_report_delay"])
        diff = self.update_status({
            "print_stats": {"filename": job.filename, "total_duration": 0.0, "print_duration": 0.0,
                            "filament_used": 0.0, "state": "printing", "message": "",
                            "info": {"total_layer": job.total_layer,
                                     "current_layer": 1 if job.total_layer else None}},
            "virtual_sdcard": {"file_path": posixpath.join(ROOT_PATHS["gcodes"], job.filename),
                               "progress": 0.0, "is_active": True, "file_position": 0,
                               "file_size": size},
            "display_status": {"progress": 0.0},
            "idle_timeout": {"state": "Printing"},
            "pause_resume": {"is_paused": False},
            "exclude_object": {"objects": objects, "excluded_objects": [],
                               "current_object": objects[0]["name"] if objects else None},
        }, notify=delay == 0)
        if delay and diff:
            asyncio.get_running_loop().call_later(delay, self.status_changed, diff, self.eventtime(), False)
        self.history.append(job.history_job)
        self.emit_later("notify_history_changed", [{"action": "added", "job": self._history_notice(job.history_job)}])

    async def _print_progress(self, job):
        if not job.started:
            self._begin_print(job)
        interval = max(float(self.settings["print_update_interval"]), 0.01)
        size = self.status["virtual_sdcard"]["file_size"] or 1
        metadata = self.files["gcodes"].get(job.filename)
        filament_total = 0.0
        if metadata is not None and metadata.metadata:
            filament_total = float(metadata.metadata.get("filament_total", 0.0) or 0.0)
        while True:
            await asyncio.sleep(interval)
            if self.print_job is not job:
                return
            job.total_duration += interval
            if not job.paused:
                job.print_duration += interval
            seconds = self.settings["print_seconds"]
            progress = 0.0 if seconds is None else min(job.print_duration / max(float(seconds), 0.001), 1.0)
            changes = {
                "print_stats": {"total_duration": job.total_duration,
                                "print_duration": job.print_duration,
                                "filament_used": round(filament_total * progress, 6)},
                "virtual_sdcard": {"progress": progress, "file_position": int(size * progress)},
                "display_status": {"progress": round(progress, 2)},
            }
            if job.total_layer:
                layer = min(job.total_layer, 1 + int(progress * job.total_layer))
                changes["print_stats"]["info"] = {"total_layer": job.total_layer, "current_layer": layer}
            if job.objects:
                excluded = self.status["exclude_object"].get("excluded_objects", [])
                names = [o["name"] for o in job.objects if o["name"] not in excluded]
                if names:
                    changes["exclude_object"] = {
                        "current_object": names[int(progress * 10) % len(names)]}
            self.update_status(changes)
            if seconds is not None and progress >= 1.0:
                self._finish_print("completed")
                return

    def pause_print(self):
        job = self.print_job
        if self.status["pause_resume"].get("is_paused"):
            self.console("// Print already paused")
            return
        self.update_status({"pause_resume": {"is_paused": True}})
        if job is not None:
            job.paused = True
            self.update_status({"print_stats": {"state": "paused"},
                                "idle_timeout": {"state": "Ready"}})

    def resume_print(self):
        job = self.print_job
        if not self.status["pause_resume"].get("is_paused"):
            self.console("// Print is not paused, resume aborted")
            return
        self.update_status({"pause_resume": {"is_paused": False}})
        if job is not None:
            job.paused = False
            self.update_status({"print_stats": {"state": "printing"},
                                "idle_timeout": {"state": "Printing"}})

    def cancel_print(self):
        if self.print_job is not None:
            self._finish_print("cancelled")

    def finish_print(self, status="completed", message=""):
        if self.print_job is None:
            raise ValueError("no print is running")
        if status not in ("completed", "cancelled", "error"):
            raise ValueError("unknown print end: %r" % (status,))
        self._finish_print(status, message=message)

    def _finish_print(self, status, notify_console=True, message=""):
        job = self.print_job
        if not job.started:
            self._begin_print(job)
        self.print_job = None
        if job.task is not None and job.task is not asyncio.current_task():
            job.task.cancel()
        entry = job.history_job
        entry["status"] = status
        entry["end_time"] = time.time()
        entry["print_duration"] = job.print_duration
        entry["total_duration"] = job.total_duration
        entry["filament_used"] = self.status["print_stats"].get("filament_used", 0.0)
        state = {"completed": "complete", "cancelled": "cancelled"}.get(status, "error")
        changes = {
            "print_stats": {"state": state, "message": message},
            "virtual_sdcard": {"is_active": False},
            "idle_timeout": {"state": "Ready"},
            "pause_resume": {"is_paused": False},
            "exclude_object": {"current_object": None},
        }
        if status == "completed":
            if notify_console:
                self.console("Done printing file")
            changes["virtual_sdcard"]["progress"] = 1.0
            changes["display_status"] = {"progress": 1.0}
        self.update_status(changes)
        self.emit_later("notify_history_changed", [{"action": "finished", "job": self._history_notice(entry)}])
        if status == "completed" and self.queue_state == "ready" and self.queue:
            self.spawn(self._load_next_job())

    # ------------------------------------------------------------------ history

    def _new_history_job(self, filename, user=TRUSTED_USER, **values):
        job_id = "%06X" % self.next_job_number
        self.next_job_number += 1
        entry = self.files["gcodes"].get(filename)
        metadata = {}
        if entry is not None and entry.metadata is not None:
            metadata = {k: copy.deepcopy(v) for k, v in entry.metadata.items()
                        if k not in ("print_start_time", "job_id", "filename")}
        job = {
            "job_id": job_id, "user": user, "filename": filename, "status": "in_progress",
            "start_time": time.time(), "end_time": None, "print_duration": 0.0,
            "total_duration": 0.0, "filament_used": 0.0, "metadata": metadata,
            "auxiliary_data": [{"provider": "spoolman", "name": "spool_ids",
                                "value": [self.spool_id] if self.spool_id is not None else [],
                                "description": "Spool IDs used", "units": None}],
        }
        job.update(values)
        return job

    def _history_entry(self, job):
        entry = copy.deepcopy(job)
        entry["exists"] = job["filename"] in self.files["gcodes"]
        return entry

    def _history_notice(self, job):
        order = ("end_time", "filament_used", "filename", "metadata", "print_duration", "status",
                 "start_time", "total_duration", "auxiliary_data", "user")
        notice = {key: copy.deepcopy(job[key]) for key in order if key in job}
        notice["exists"] = job["filename"] in self.files["gcodes"]
        notice["job_id"] = job["job_id"]
        return notice

    def add_history(self, jobs, replace=False, notify=False):
        if replace:
            self.history = []
        added = []
        for values in jobs:
            if not isinstance(values, dict) or not isinstance(values.get("filename"), str):
                raise ValueError("each history job needs a text 'filename'")
            values = dict(values)
            values.pop("exists", None)
            job = self._new_history_job(values.pop("filename"), **{k: v for k, v in values.items() if k != "job_id"})
            if "job_id" in values:
                job["job_id"] = values["job_id"]
            job["status"] = values.get("status", "completed")
            if job["status"] != "in_progress" and job["end_time"] is None:
                job["end_time"] = job["start_time"] + float(job["total_duration"])
            self.history.append(job)
            added.append(job["job_id"])
            if notify:
                self.emit_later("notify_history_changed", [{"action": "finished", "job": self._history_notice(job)}])
        return added

    def history_list(self, start=0, limit=50, before=None, since=None, order="desc"):
        if order not in ("asc", "desc"):
            raise MoonrakerError("Invalid `order` value: %s" % order, 400)
        jobs = [j for j in self.history
                if (since is None or j["start_time"] > float(since))
                and (before is None or j["start_time"] < float(before))]
        if order == "desc":
            jobs = list(reversed(jobs))
        start = max(int(start), 0)
        limit = int(limit)
        page = jobs[start:start + limit] if limit > 0 else jobs[start:]
        return {"count": len(page), "jobs": [self._history_entry(j) for j in page]}

    def history_job(self, uid):
        for job in self.history:
            if job["job_id"] == uid:
                return {"job": self._history_entry(job)}
        raise MoonrakerError("Invalid job uid: %s" % uid, 404)

    def delete_history(self, uid=None, all_jobs=False):
        if all_jobs:
            deleted = [j["job_id"] for j in self.history if j["status"] != "in_progress"]
            self.history = [j for j in self.history if j["status"] == "in_progress"]
            return {"deleted_jobs": deleted}
        if uid is None:
            raise MoonrakerError("No uid specified", 400)
        for job in self.history:
            if job["job_id"] == uid:
                self.history.remove(job)
                return {"deleted_jobs": [uid]}
        raise MoonrakerError("Invalid job uid: %s" % uid, 404)

    def history_totals(self):
        done = [j for j in self.history if j["status"] != "in_progress"]
        totals = {
            "total_jobs": float(len(done)),
            "total_time": float(sum(j["total_duration"] for j in done)),
            "total_print_time": float(sum(j["print_duration"] for j in done)),
            "total_filament_used": float(sum(j["filament_used"] for j in done)),
            "longest_job": float(max([j["total_duration"] for j in done], default=0.0)),
            "longest_print": float(max([j["print_duration"] for j in done], default=0.0)),
        }
        return {"job_totals": totals, "auxiliary_totals": []}

    # ------------------------------------------------------------------ job queue

    def _queue_id(self):
        job_id = "%016X" % self.next_queue_id
        self.next_queue_id += 0x60
        return job_id

    def _queued(self):
        now = time.time()
        return [{"filename": j["filename"], "job_id": j["job_id"], "time_added": j["time_added"],
                 "time_in_queue": now - j["time_added"]} for j in self.queue]

    def queue_status(self):
        return {"queued_jobs": self._queued(), "queue_state": self.queue_state}

    def _queue_event(self, action, with_queue=True):
        self.emit_later("notify_job_queue_changed", [{
            "action": action, "updated_queue": self._queued() if with_queue else None,
            "queue_state": self.queue_state}])

    def emit_later(self, method, params=None):
        """Emits after the current request has been answered, as Moonraker's events come."""
        asyncio.get_running_loop().call_soon(self.emit, method, params)

    def _set_queue_state(self, state):
        if state != self.queue_state:
            self.queue_state = state
            self._queue_event("state_changed", with_queue=False)

    def post_job(self, filenames, reset=False):
        if isinstance(filenames, str):
            filenames = [f.strip() for f in filenames.split(",") if f.strip()]
        if not isinstance(filenames, list) or not all(isinstance(f, str) for f in filenames):
            raise MoonrakerError("Invalid argument for 'filenames'", 400)
        for name in filenames:
            if name not in self.files["gcodes"]:
                raise MoonrakerError("Invalid filename: %s" % name, 400)
        if reset:
            self.queue = []
        for name in filenames:
            self.queue.append({"filename": name, "job_id": self._queue_id(), "time_added": time.time()})
        if filenames:
            self._queue_event("jobs_added")
        return self.queue_status()

    def delete_jobs(self, job_ids=None, all_jobs=False):
        if all_jobs:
            removed = bool(self.queue)
            self.queue = []
        else:
            if job_ids is None:
                raise MoonrakerError("No data for argument: job_ids", 400)
            if isinstance(job_ids, str):
                job_ids = [j.strip() for j in job_ids.split(",") if j.strip()]
            before = len(self.queue)
            self.queue = [j for j in self.queue if j["job_id"] not in job_ids]
            removed = len(self.queue) != before
        if removed:
            self._queue_event("jobs_removed")
        return self.queue_status()

    def pause_queue(self):
        self._set_queue_state("paused")
        return self.queue_status()

    def start_queue(self):
        if self.queue_state in ("loading", "starting"):
            return self.queue_status()
        idle = self.print_job is None and self.klippy_state == "ready"
        if idle and self.queue:
            self._set_queue_state("loading")
            answer = self.queue_status()
            self.spawn(self._load_next_job())
            return answer
        self._set_queue_state("ready")
        return self.queue_status()

    async def _load_next_job(self):
        await asyncio.sleep(0.05)
        if not self.queue:
            self._set_queue_state("paused")
            return
        job = self.queue.pop(0)
        self.queue_state = "starting"
        try:
            self.start_print(job["filename"])
        except MoonrakerError:
            self.queue.insert(0, job)
            self._set_queue_state("paused")
            return
        # automatic_transition is off: the queue waits after each loaded job.
        self.queue_state = "paused"
        self._queue_event("job_loaded")

    def jump_job(self, job_id):
        for job in self.queue:
            if job["job_id"] == job_id:
                self.queue.remove(job)
                self.queue.insert(0, job)
                return self.queue_status()
        raise MoonrakerError("Invalid job id: %s" % job_id, 400)

    def replace_queue(self, jobs, queue_state=None, notify=False):
        new = []
        for item in jobs:
            if isinstance(item, str):
                item = {"filename": item}
            if not isinstance(item, dict) or not isinstance(item.get("filename"), str):
                raise ValueError("each queued job needs a text 'filename'")
            new.append({"filename": item["filename"], "job_id": item.get("job_id") or self._queue_id(),
                        "time_added": float(item.get("time_added", time.time()))})
        self.queue = new
        if queue_state is not None:
            self.queue_state = queue_state
        if notify:
            self._queue_event("jobs_added")

    # ------------------------------------------------------------------ files

    @staticmethod
    def _clean_path(path):
        """A path relative to its root, or None when it leaves the root."""
        path = path.replace("\\", "/")
        if path.startswith("/"):
            return None
        normal = posixpath.normpath(path) if path else ""
        if normal in ("", ".") or normal == ".." or normal.startswith("../"):
            return None
        return normal

    def _root(self, root, writable=False):
        if root not in ROOTS:
            raise MoonrakerError("Invalid root request: %s" % root, 400)
        if writable and root not in WRITABLE_ROOTS:
            raise MoonrakerError("Root '%s' is read-only" % root, 403, reason=reason_phrase(403))
        return self.files[root]

    def list_files(self, root="gcodes"):
        files = self._root(root)
        permissions = "rw" if root in WRITABLE_ROOTS else "r"
        result = []
        for path in sorted(files):
            if any(part.startswith(".") for part in path.split("/")[:-1]):
                continue
            if root == "gcodes" and not path.lower().endswith(VALID_GCODE_EXTS):
                continue
            entry = files[path]
            result.append({"path": path, "modified": entry.modified, "size": len(entry.content),
                           "permissions": permissions})
        return result

    def roots(self):
        return [{"name": root, "path": ROOT_PATHS[root],
                 "permissions": "rw" if root in WRITABLE_ROOTS else "r"} for root in ROOTS]

    def metadata(self, filename):
        entry = self.files["gcodes"].get(filename)
        if entry is None or entry.metadata is None:
            raise MoonrakerError("Metadata not available for <%s>" % filename, 404)
        result = copy.deepcopy(entry.metadata)
        result["filename"] = filename
        return result

    def download(self, root, path):
        files = self._root(root)
        clean = self._clean_path(path)
        if clean is None:
            raise MoonrakerError("%s is not in root static directory" % path, 403, reason=reason_phrase(403))
        entry = files.get(clean)
        if entry is None:
            raise MoonrakerError("Not Found", 404, reason="Not Found")
        content_type, encoding = mimetypes.guess_type(clean)
        if encoding is not None or content_type is None:
            content_type = "text/plain"
        return entry, clean, content_type

    def delete_file(self, root, path):
        if root not in ROOTS:
            raise MoonrakerError("Invalid root request: %s" % root, 400, reason=reason_phrase(400))
        files = self._root(root, writable=True)
        clean = self._clean_path(path)
        if clean is None or clean not in files:
            raise MoonrakerError("Invalid file path: %s/%s" % (root, path), 400, reason=reason_phrase(400))
        if root == "gcodes" and self.print_job is not None and self.print_job.filename == clean:
            raise MoonrakerError("File '%s' is currently in use" % clean, 403, reason=reason_phrase(403))
        del files[clean]
        item = {"path": clean, "root": root, "size": 0, "modified": 0, "permissions": ""}
        self.emit_later("notify_filelist_changed", [{"item": item, "action": "delete_file"}])
        return {"action": "delete_file",
                "item": {"modified": 0, "size": 0, "permissions": "", "path": clean, "root": root}}

    def put_file(self, root, path, content, modified=None, notify=True):
        files = self._root(root)
        clean = self._clean_path(path)
        if clean is None:
            raise MoonrakerError("Cannot write outside of root: %s" % path, 403, reason=reason_phrase(403))
        action = "modify_file" if clean in files else "create_file"
        modified = time.time() if modified is None else float(modified)
        metadata = None
        if root == "gcodes" and clean.lower().endswith(VALID_GCODE_EXTS):
            metadata = _metadata_for(clean, content, modified)
        files[clean] = FileEntry(bytes(content), modified, metadata)
        if notify:
            item = {"root": root, "path": clean, "modified": modified, "size": len(content),
                    "permissions": "rw" if root in WRITABLE_ROOTS else "r"}
            self.emit_later("notify_filelist_changed", [{"item": item, "action": action}])
        return clean, files[clean]

    def upload(self, fields, file_name, content):
        """POST /server/files/upload; `fields` holds the form's text members."""
        root = fields.get("root", "gcodes") or "gcodes"
        if root not in ROOTS:
            raise MoonrakerError("Invalid root request: %s" % root, 400)
        if root not in WRITABLE_ROOTS:
            raise MoonrakerError("Root '%s' is read-only" % root, 403)
        if not file_name:
            raise MoonrakerError("No file name specified in upload form", 400)
        target = posixpath.join(fields.get("path", "") or "", file_name)
        checksum = fields.get("checksum")
        if checksum:
            calculated = hashlib.sha256(content).hexdigest()
            if calculated.lower() != checksum.lower():
                raise MoonrakerError("File checksum mismatch: expected %s, calculated %s"
                                     % (checksum, calculated), 422)
        start = str(fields.get("print", "false")).lower() == "true"
        clean, entry = self.put_file(root, target, content)
        item = {"modified": entry.modified, "size": len(entry.content), "permissions": "rw",
                "path": clean, "root": root}
        answer = {"action": "create_file", "item": item}
        if root == "gcodes":
            started = queued = False
            if start:
                if self.print_job is None and self.klippy_state == "ready":
                    self.start_print(clean)
                    started = True
                elif self.has_component("job_queue"):
                    self.post_job([clean])
                    queued = True
            answer["print_started"] = started
            answer["print_queued"] = queued
        return clean, answer

    # ------------------------------------------------------------------ temperature store

    def _sensor_fields(self, name):
        if name.startswith("temperature_fan "):
            return (("speeds", "speed"), ("temperatures", "temperature"), ("targets", "target"))
        if name.startswith("temperature_sensor ") or name.startswith("temperature_probe "):
            return (("temperatures", "temperature"),)
        return (("temperatures", "temperature"), ("targets", "target"), ("powers", "power"))

    def init_temperature_store(self):
        """What Moonraker does when Klippy becomes ready: every sensor gets its
        (empty) series; sensors that are gone leave the store."""
        sensors = self.status.get("heaters", {}).get("available_sensors", [])
        self.temperature_store = {
            name: self.temperature_store.get(name) or {key: [] for key, _ in self._sensor_fields(name)}
            for name in sensors if name in self.status}

    def sample_temperatures(self):
        sensors = self.status.get("heaters", {}).get("available_sensors", [])
        for name in sensors:
            status = self.status.get(name)
            if status is None:
                continue
            series = self.temperature_store.setdefault(
                name, {key: [] for key, _ in self._sensor_fields(name)})
            for key, field in self._sensor_fields(name):
                values = series.setdefault(key, [])
                value = status.get(field)
                values.append(_round2(value) if isinstance(value, (int, float)) else 0.0)
                del values[:-TEMPERATURE_STORE_SIZE]

    async def _temperature_sampler(self):
        while True:
            await asyncio.sleep(1.0)
            if self.settings["temperature_sampling"] and self.klippy_state != "disconnected":
                self.sample_temperatures()

    async def _proc_stats(self):
        while True:
            interval = self.settings["proc_stats_interval"]
            await asyncio.sleep(float(interval) if interval else 0.5)
            if interval:
                self.emit("notify_proc_stat_update", [{
                    "moonraker_stats": {"time": time.time(), "cpu_usage": 1.2, "memory": 81080,
                                        "mem_units": "kB"},
                    "cpu_temp": None, "network": {}, "system_cpu_usage": {"cpu": 2.5},
                    "system_memory": {"total": 24682084, "available": 24186248, "used": 495836},
                    "websocket_connections": self.websocket_count()}])

    def temperature_store_answer(self, include_monitors=False):
        return copy.deepcopy(self.temperature_store)

    def heat_step(self, seconds):
        """One step of the heater model: temperatures move towards their targets."""
        rate = float(self.settings["heat_rate"])
        changes = {}
        for name in self.status.get("heaters", {}).get("available_heaters", []):
            status = self.status.get(name)
            if not status:
                continue
            temperature = float(status.get("temperature", 25.0))
            # A Klippy that is not ready drives no heater: the target stays as it
            # was while the heater cools (recorded after an emergency stop).
            heating = self.klippy_state == "ready"
            target = (float(status.get("target", 0.0)) if heating else 0.0) or 25.0
            step = min(abs(target - temperature), rate * seconds)
            new = temperature + step if target > temperature else temperature - step
            power = 1.0 if heating and status.get("target") and new < target else 0.0
            changes[name] = {"temperature": _round2(new), "power": power}
        return changes

    def start_periodic(self, interval, heaters=True, updates=None):
        if self.periodic_task is not None:
            self.periodic_task.cancel()
            self.periodic_task = None
        if not interval:
            return
        interval = float(interval)
        updates = list(updates or [])

        async def run():
            index = 0
            while True:
                await asyncio.sleep(interval)
                changes = self.heat_step(interval) if heaters else {}
                if updates:
                    for name, fields in updates[index % len(updates)].items():
                        changes.setdefault(name, {}).update(fields)
                    index += 1
                if changes:
                    self.update_status(changes)

        self.periodic_task = self.spawn(run())

    # ------------------------------------------------------------------ Spoolman

    def set_spoolman(self, values):
        mode = values.get("mode")
        notify = values.get("notify", True)
        if mode is not None:
            if mode not in ("running", "not_running", "not_configured"):
                raise ValueError("unknown Spoolman mode: %r" % (mode,))
            was_connected = self.spoolman_mode == "running"
            self.spoolman_mode = mode
            if notify and mode != "not_configured" and was_connected != (mode == "running"):
                self.emit_later("notify_spoolman_status_changed", [{"spoolman_connected": mode == "running"}])
        if "spools" in values:
            if not isinstance(values["spools"], list):
                raise ValueError("'spools' must be a list")
            self.spools = copy.deepcopy(values["spools"])
        if "proxy_responses" in values:
            if not isinstance(values["proxy_responses"], dict):
                raise ValueError("'proxy_responses' must be an object")
            self.proxy_responses = copy.deepcopy(values["proxy_responses"])
        if "spool_id" in values:
            self.set_spool_id(values["spool_id"], notify=notify)

    def set_spool_id(self, spool_id, notify=True):
        if spool_id is not None and (isinstance(spool_id, bool) or not isinstance(spool_id, int)):
            raise MoonrakerError("Invalid spool_id: %r" % (spool_id,), 400)
        changed = spool_id != self.spool_id
        self.spool_id = spool_id
        if changed and notify:
            self.emit_later("notify_active_spool_set", [{"spool_id": spool_id}])
        return {"spool_id": spool_id}

    def spoolman_status(self):
        return {"spoolman_connected": self.spoolman_mode == "running", "pending_reports": [],
                "spool_id": self.spool_id}

    def spoolman_proxy(self, request_method, path, query=None, body=None, use_v2_response=False):
        if not isinstance(request_method, str) or not isinstance(path, str):
            raise MoonrakerError("No data for argument: request_method", 400)
        if self.spoolman_mode != "running":
            if use_v2_response:
                return {"response": None,
                        "error": {"status_code": 503, "message": "Spoolman server not available"}}
            raise MoonrakerError("Spoolman server not available", 503)
        status, answer = self._spoolman_answer(request_method.upper(), path, query)
        if status >= 400:
            message = answer.get("message") if isinstance(answer, dict) else None
            message = message if isinstance(message, str) else json.dumps(answer)
            if use_v2_response:
                return {"response": None, "error": {"status_code": status, "message": message}}
            raise MoonrakerError(message, status)
        if use_v2_response:
            return {"response": answer, "error": None}
        return answer

    def _spoolman_answer(self, method, path, query):
        override = self.proxy_responses.get(path)
        if override is not None:
            return int(override.get("status", 200)), copy.deepcopy(override.get("body"))
        if method == "GET" and path == "/v1/spool":
            archived = "allow_archived=true" in (query or "").lower()
            return 200, [copy.deepcopy(s) for s in self.spools if archived or not s.get("archived")]
        match = re.fullmatch(r"/v1/spool/([0-9]+)", path)
        if method == "GET" and match:
            for spool in self.spools:
                if spool.get("id") == int(match.group(1)):
                    return 200, copy.deepcopy(spool)
            return 404, {"message": "No spool with ID %s found." % match.group(1)}
        if method == "GET" and path == "/v1/health":
            return 200, {"status": "healthy"}
        if method == "GET" and path == "/v1/info":
            return 200, {"version": "0.22.1", "debug_mode": False, "automatic_backups": True}
        return 404, {"message": "Not Found"}


# ---------------------------------------------------------------------- helpers


def _is_extruder(name):
    return re.fullmatch(r"extruder(?:[1-9][0-9]*)?", name) is not None


def _literal(text):
    try:
        return json.loads(text)
    except ValueError:
        pass
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    return text


def _object_definition(params):
    definition = {"name": params.get("NAME", "").upper()}
    for key, member in (("CENTER", "center"), ("POLYGON", "polygon")):
        if key in params:
            try:
                value = json.loads("[" + params[key] + "]" if key == "CENTER" else params[key])
                definition[member] = value
            except ValueError:
                pass
    return definition


def _scan_gcode(content):
    """Layer count and EXCLUDE_OBJECT_DEFINE objects of a G-code file."""
    total_layer = None
    objects = []
    text = content.decode("utf-8", "replace")
    for line in text.split("\n"):
        line = line.strip()
        if line.startswith("SET_PRINT_STATS_INFO") and "TOTAL_LAYER=" in line:
            match = re.search(r"TOTAL_LAYER=([0-9]+)", line)
            if match:
                total_layer = int(match.group(1))
        elif line.startswith("EXCLUDE_OBJECT_DEFINE"):
            params = {}
            for token in line.split()[1:]:
                if "=" in token:
                    key, value = token.split("=", 1)
                    params[key.upper()] = value
            objects.append(_object_definition(params))
    return total_layer, objects


def _metadata_for(path, content, modified):
    digest = hashlib.sha256(content).hexdigest()
    for name, text, _ in data.GCODE_FILES:
        if hashlib.sha256(text.encode()).hexdigest() == digest:
            meta = copy.deepcopy(data.GCODE_METADATA[name])
            meta["size"] = len(content)
            meta["modified"] = modified
            meta["uuid"] = str(uuid.uuid4())
            meta["print_start_time"] = None
            meta["job_id"] = None
            return meta
    meta = {"size": len(content), "modified": modified, "uuid": str(uuid.uuid4()),
            "file_processors": [], "slicer": "Unknown", "gcode_start_byte": 0,
            "gcode_end_byte": len(content)}
    total_layer, _ = _scan_gcode(content)
    if total_layer:
        meta["layer_count"] = total_layer
    meta["print_start_time"] = None
    meta["job_id"] = None
    return meta


def _greet(printer, params):
    name = params.get("NAME", "abc")
    loud = params.get("LOUD", "0")
    try:
        loud = int(float(loud))
    except ValueError:
        loud = 0
    if loud:
        return ['RESPOND TYPE=command MSG="HELLO %s!"' % name.upper()]
    return ['RESPOND MSG="hello %s"' % name]


def _start_print_macro(printer, params):
    bed = int(float(params.get("BED", 60)))
    hotend = int(float(params.get("HOTEND", 200)))
    chamber = int(float(params.get("CHAMBER", 0)))
    lines = ["SET_GCODE_VARIABLE MACRO=START_PRINT VARIABLE=last_bed VALUE=%d" % bed,
             "M140 S%d" % bed, "M104 S%d" % hotend]
    if chamber > 0:
        lines.append("SET_HEATER_TEMPERATURE HEATER=chamber_heater TARGET=%d" % chamber)
    lines += ["M190 S%d" % bed, "M109 S%d" % hotend,
              'RESPOND MSG="START_PRINT done (bed=%d hotend=%d)"' % (bed, hotend)]
    return lines


def _load_filament(printer, params):
    temp = int(float(params.get("TEMP", 220)))
    length = float(params.get("LENGTH", 50))
    speed = float(params.get("SPEED", 5))
    return ["M109 S%d" % temp, "M83", "G1 E%s F%s" % (length, speed * 60),
            'RESPOND MSG="loaded %s mm at %d C"' % (length, temp)]


def _set_aux_fan(printer, params):
    if "FAST" in params:
        return ["SET_FAN_SPEED FAN=aux SPEED=1.0"]
    return ["SET_FAN_SPEED FAN=aux SPEED=%s" % float(params.get("SPEED", 0.5))]


def _park(printer, params):
    return ['RESPOND MSG="park at X%s Y%s (+Z%s)"' % (
        float(params.get("X", 0)), float(params.get("Y", 0)), float(params.get("Z_HOP", 10)))]


def _home_if_needed(printer, params):
    return [] if printer.status["toolhead"].get("homed_axes") == "xyz" else ["G28"]


# The recorded printer's macros, as their G-code expands.
_MACROS = {
    "HELLO": lambda printer, params: ['RESPOND MSG="hello from klipper"'],
    "GREET": _greet,
    "START_PRINT": _start_print_macro,
    "END_PRINT": lambda printer, params: ["TURN_OFF_HEATERS", "M107", "SET_FAN_SPEED FAN=aux SPEED=0",
                                          'RESPOND MSG="END_PRINT done"'],
    "LOAD_FILAMENT": _load_filament,
    "SET_CASELIGHT": lambda printer, params: [
        "SET_PIN PIN=caselight VALUE=%s" % float(params.get("BRIGHTNESS", 0.5))],
    "SET_AUX_FAN": _set_aux_fan,
    "PARK": _park,
    "_HOME_IF_NEEDED": _home_if_needed,
    "_CLIENT_VARIABLE": lambda printer, params: [],
}
