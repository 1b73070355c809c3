#!/usr/bin/python3
"""A Moonraker double: Moonraker's HTTP and WebSocket JSON-RPC API over a simulated printer,
with fault injection, a request/frame log and a control API under /_double/.

Run:  /usr/bin/python3 moonraker_double.py --host 127.0.0.1 --port 0 --port-file PATH
The control API is described in README.md next to this file.
"""

import argparse
import asyncio
import base64
import copy
import email.message
import email.utils
import hashlib
import json
import logging
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from aiohttp import web, WSMsgType

try:
    from . import moonraker_printer as printer_model
except ImportError:  # run as a script from this directory
    import moonraker_printer as printer_model

MoonrakerError = printer_model.MoonrakerError
DropConnection = printer_model.DropConnection

LOG = logging.getLogger("moonraker_double")
SERVER_HEADER = "TornadoServer/6.2"
JSON_TYPE = "application/json; charset=UTF-8"
MAX_WS_MESSAGE = 64 * 1024 * 1024
MAX_BODY = 256 * 1024 * 1024
FIRST_CONNECTION_ID = 139995333753552
CLIENT_TYPES = ("web", "mobile", "desktop", "display", "bot", "agent", "other")


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def dumps(value):
    """Moonraker's JSON text: compact, UTF-8. A lone surrogate (a name Python
    could not decode) cannot be UTF-8: it is escaped, as Python writes it."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    if _LONE_SURROGATE.search(text):
        text = _LONE_SURROGATE.sub(lambda found: "\\u%04x" % ord(found.group()), text)
    return text


def traceback_text(code, message, detail=None):
    """A traceback shaped like the ones Moonraker puts in its error bodies."""
    detail = message if detail is None else detail
    return ("Traceback (most recent call last):\n\n"
            "  File \"/home/pi/moonraker/moonraker/components/application.py\", line 701, "
            "in _process_http_request\n    result = await self.api_defintion.request(\n"
            "             ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n\n"
            "moonraker.utils.exceptions.ServerError: %s\n\n\n"
            "The above exception was the direct cause of the following exception:\n\n\n"
            "Traceback (most recent call last):\n\n"
            "  File \"/usr/lib/python3/dist-packages/tornado/web.py\", line 1735, in _execute\n"
            "    result = await result\n             ^^^^^^^^^^^^\n\n"
            "tornado.web.HTTPError: HTTP %d: %s\n" % (detail, code, message if detail == message
                                                      else "%s (%s)" % (message, detail)))


def abort_connection(request):
    if request.transport is not None:
        request.transport.abort()
    return web.Response()


def write_and_close(request, data):
    if request.transport is not None:
        request.transport.write(data)
        request.transport.close()
    return web.Response()


def error_body(code, message, detail=None):
    return {"error": {"code": code, "message": message,
                      "traceback": traceback_text(code, message, detail)}}


class Reply:
    """An HTTP answer before the fault modifiers are applied."""

    def __init__(self, status=200, body=b"", content_type=JSON_TYPE, headers=None, etag=False, reason=None):
        self.status = status
        self.reason = reason
        self.body = body
        self.content_type = content_type
        self.headers = dict(headers or {})
        if etag:
            self.headers["Etag"] = '"%s"' % hashlib.sha1(body).hexdigest()

    @classmethod
    def json(cls, value, status=200, etag=False, headers=None):
        return cls(status, dumps(value).encode(), JSON_TYPE, headers, etag)

    @classmethod
    def error(cls, error):
        if error.reason is not None:
            body = error_body(error.code, error.reason, error.message)
        else:
            body = error_body(error.code, error.message)
        reply = cls.json(body, status=error.code)
        # Tornado's status line carries the error text when it can ("503 Klippy Host
        # not connected"), else the standard phrase.
        text = body["error"]["message"]
        if text and "<" not in text and all(" " <= ch <= "~" for ch in text):
            reply.reason = text
        return reply


class ControlError(Exception):
    pass


# ---------------------------------------------------------------------- multipart


def header_param(value, header, name):
    message = email.message.Message()
    message[header] = value
    param = message.get_param(name, header=header)
    if isinstance(param, tuple):  # RFC 2231 form
        param = email.utils.collapse_rfc2231_value(param)
    return param


def parse_multipart(body, content_type):
    """The parts of a multipart/form-data body: [{"name", "filename", "content_type", "data"}]."""
    boundary = header_param(content_type, "content-type", "boundary")
    if not boundary:
        raise ValueError("multipart body without boundary")
    delimiter = b"--" + boundary.encode("latin-1")
    sections = body.split(delimiter)
    if len(sections) < 3 or not sections[-1].startswith(b"--"):
        raise ValueError("multipart body is not terminated")
    parts = []
    for section in sections[1:-1]:
        if not section.startswith(b"\r\n") or not section.endswith(b"\r\n"):
            raise ValueError("malformed multipart section")
        section = section[2:-2]
        head, sep, data = section.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("multipart section without headers")
        headers = {}
        for line in head.decode("utf-8").split("\r\n"):
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        parts.append({
            "name": header_param(disposition, "content-disposition", "name"),
            "filename": header_param(disposition, "content-disposition", "filename"),
            "content_type": headers.get("content-type"),
            "data": data,
        })
    return parts


def query_args(query):
    """Moonraker's query arguments, honouring the name:int|float|bool|json type hints."""
    args = {}
    for key, value in query.items():
        name, _, hint = key.partition(":")
        if hint == "int":
            value = int(value)
        elif hint == "float":
            value = float(value)
        elif hint == "bool":
            value = value.lower() == "true"
        elif hint == "json":
            value = json.loads(value)
        args[name] = value
    return args


_REQUIRED = object()


def arg(args, name, default=_REQUIRED, kind=None):
    """Argument `name` converted to `kind`; Moonraker's error when it is required and missing."""
    if name not in args or (args[name] is None and default is not _REQUIRED):
        if default is _REQUIRED:
            raise MoonrakerError("No data for argument: %s" % name, 400)
        return default
    value = args[name]
    try:
        if kind is int and not isinstance(value, int):
            value = int(value)
        elif kind is float and not isinstance(value, (int, float)):
            value = float(value)
        elif kind is bool and not isinstance(value, bool):
            value = str(value).lower() == "true"
        elif kind is str and not isinstance(value, str):
            raise ValueError(value)
    except (TypeError, ValueError):
        raise MoonrakerError("Unable to convert argument '%s' to %s" % (name, kind.__name__), 400)
    return value


# ---------------------------------------------------------------------- WebSocket connection


class Connection:
    def __init__(self, server, ws, request, connection_id):
        self.server = server
        self.ws = ws
        self.request = request
        self.id = connection_id
        self.identified = None
        self.subscription = None
        self.held = []  # (request id, answer) in arrival order
        self.outbox = asyncio.Queue()
        self.tasks = set()
        self.closed = False
        self.closing = None
        peer = request.transport.get_extra_info("peername") if request.transport else None
        self.remote = "%s:%s" % peer[:2] if peer else ""
        self.writer = asyncio.get_running_loop().create_task(self._write_loop())

    def describe(self):
        return {"connection_id": self.id, "identified": self.identified,
                "subscription": self.subscription, "held_ids": [i for i, _ in self.held],
                "remote": self.remote}

    def put(self, *item):
        if not self.closed:
            self.outbox.put_nowait(item)

    def send_json(self, value):
        self.put("text", dumps(value))

    def spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    def abort(self):
        self.put("abort")

    async def _write_loop(self):
        log = self.server.log_ws
        while True:
            item = await self.outbox.get()
            kind = item[0]
            try:
                if kind == "text":
                    await self.ws.send_str(item[1])
                    log(self, "out", "text", data=item[1])
                elif kind == "binary":
                    await self.ws.send_bytes(item[1])
                    log(self, "out", "binary", raw=item[1])
                elif kind == "ping":
                    await self.ws.ping(item[1])
                    log(self, "out", "ping", raw=item[1])
                elif kind == "pong":
                    await self.ws.pong(item[1])
                    log(self, "out", "pong", raw=item[1])
                elif kind == "raw":
                    self.request.transport.write(item[1])
                    log(self, "out", "raw", raw=item[1])
                elif kind == "close":
                    log(self, "out", "close", code=item[1])
                    if self.closing is None:
                        self.closing = self.spawn(self.ws.close(code=item[1], message=item[2].encode()))
                elif kind == "abort":
                    if self.request.transport is not None:
                        self.request.transport.abort()
                    return
            except (ConnectionError, RuntimeError, AttributeError):
                return


# ---------------------------------------------------------------------- the server


class MoonrakerDoubleServer:
    def __init__(self, host="127.0.0.1", port=0):
        self.host = host
        self.requested_port = port
        self.port = None
        self.printer = None
        self.connections = {}
        self.next_connection_id = FIRST_CONNECTION_ID
        self.log_entries = []
        self.next_seq = 1
        self.log_changed = None
        self.http_faults = []
        self.ws_faults = []
        self.next_fault_id = 1
        self.held_http = []
        self.down = False
        self.down_task = None
        self.offline_task = None
        self._server = None
        self.runner = None
        self.stopped = None

    # ------------------------------------------------------------------ life cycle

    async def start(self):
        self.log_changed = asyncio.Event()
        self.stopped = asyncio.Event()
        self.printer = printer_model.Printer()
        self._install_hooks()
        app = web.Application(client_max_size=MAX_BODY)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self.runner.setup()
        await self._listen(self.requested_port)
        return self.port

    async def _listen(self, port):
        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(self.runner.server, self.host, port,
                                                reuse_address=True)
        self.port = self._server.sockets[0].getsockname()[1]

    def _abort_all(self):
        for conn in list(self.connections.values()):
            conn.abort()
        for handler in list(self.runner.server.connections):
            transport = handler.transport
            if transport is not None:
                transport.abort()

    async def stop(self):
        for conn in list(self.connections.values()):
            conn.put("close", 1001, "")
        await asyncio.sleep(0.05)
        self._release_held_http(drop=True)
        for task in (self.down_task, self.offline_task):
            if task is not None:
                task.cancel()
        await self.printer.shutdown()
        if self._server is not None:
            self._server.close()
        await self.runner.server.shutdown(1.0)
        await self.runner.cleanup()
        self.stopped.set()

    def _install_hooks(self):
        printer = self.printer
        printer.emit = self.broadcast
        printer.status_changed = self._status_changed
        printer.subscriptions_reset = self._reset_subscriptions
        printer.websocket_count = lambda: len(self.connections)

    # ------------------------------------------------------------------ notifications

    def broadcast(self, method, params=None, connection_id=None):
        frame = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            frame["params"] = params
        for conn in list(self.connections.values()):
            if connection_id is None or conn.id == connection_id:
                conn.send_json(frame)

    def _status_changed(self, diff, eventtime, force=False):
        for conn in list(self.connections.values()):
            if not conn.subscription:
                continue
            changes = {}
            for name, fields in diff.items():
                if name not in conn.subscription:
                    continue
                wanted = conn.subscription[name]
                selected = {k: v for k, v in fields.items() if wanted is None or k in wanted}
                if selected:
                    changes[name] = selected
            if changes:
                conn.send_json({"jsonrpc": "2.0", "method": "notify_status_update",
                                "params": [changes, eventtime]})

    def _reset_subscriptions(self):
        for conn in self.connections.values():
            conn.subscription = None

    # ------------------------------------------------------------------ log

    def _append_log(self, entry):
        entry["seq"] = self.next_seq
        self.next_seq += 1
        self.log_entries.append(entry)
        self.log_changed.set()
        self.log_changed = asyncio.Event()

    def log_http(self, request, body):
        entry = {"seq": 0, "kind": "http", "time": time.time(), "method": request.method,
                 "path": request.path, "query": request.query_string,
                 "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
                 "body_b64": base64.b64encode(body).decode(), "body_text": None}
        try:
            entry["body_text"] = body.decode("utf-8")
        except UnicodeDecodeError:
            pass
        if body:
            try:
                entry["json"] = json.loads(body)
            except ValueError:
                pass
        if request.content_type == "multipart/form-data":
            try:
                parts = parse_multipart(body, request.headers.get("Content-Type", ""))
                entry["parts"] = []
                for part in parts:
                    text = None
                    try:
                        text = part["data"].decode("utf-8")
                    except UnicodeDecodeError:
                        pass
                    entry["parts"].append({"name": part["name"], "filename": part["filename"],
                                           "content_type": part["content_type"],
                                           "data_b64": base64.b64encode(part["data"]).decode(),
                                           "text": text})
            except (ValueError, UnicodeDecodeError):
                entry["parts"] = None
        self._append_log(entry)
        return entry

    def log_ws(self, conn, direction, kind, data=None, raw=None, code=None):
        entry = {"seq": 0, "kind": "ws", "time": time.time(), "connection_id": conn.id,
                 "dir": direction, "type": kind}
        if data is not None:
            entry["data"] = data
            try:
                entry["json"] = json.loads(data)
            except ValueError:
                pass
        if raw is not None:
            entry["data_b64"] = base64.b64encode(raw).decode()
        if code is not None:
            entry["code"] = code
        self._append_log(entry)

    @staticmethod
    def _entry_matches(entry, want):
        if want.get("kind") and entry["kind"] != want["kind"]:
            return False
        if want.get("dir") and entry.get("dir") != want["dir"]:
            return False
        if want.get("type") and entry.get("type") != want["type"]:
            return False
        if want.get("path") and entry.get("path") != want["path"]:
            return False
        if want.get("method"):
            if entry["kind"] == "http":
                if entry.get("method") != want["method"]:
                    return False
            else:
                value = entry.get("json")
                if not isinstance(value, dict) or value.get("method") != want["method"]:
                    return False
        if want.get("connection_id") is not None and entry.get("connection_id") != want["connection_id"]:
            return False
        return True

    # ------------------------------------------------------------------ HTTP entry point

    async def handle(self, request):
        if request.path == "/_double" or request.path.startswith("/_double/"):
            return await self.control(request)
        if self.down:
            return abort_connection(request)
        body = await request.read()
        entry = self.log_http(request, body)
        klippy_since = self.printer.klippy_connection
        rule = self._match_http_fault(request.method, request.path)
        if rule is not None:
            if rule.get("delay"):
                await asyncio.sleep(float(rule["delay"]))
            action = rule.get("action", "respond")
            if action == "drop":
                return abort_connection(request)
            if action == "raw":
                return write_and_close(request, base64.b64decode(rule.get("raw_b64") or ""))
            if action == "hold":
                held = {"event": asyncio.Event(), "drop": False}
                self.held_http.append(held)
                await held["event"].wait()
                if held["drop"]:
                    return abort_connection(request)
                # A client that gave up on the request meanwhile is noted.
                if request.transport is None or request.transport.is_closing():
                    entry["client_gone"] = True
        if rule is not None and any(rule.get(k) is not None for k in ("status", "body", "body_text", "body_b64")):
            reply = self._canned_reply(rule)
        elif request.path == "/websocket" and request.method == "GET":
            return await self.websocket(request)
        else:
            try:
                reply = await self.moonraker_http(request, body, klippy_since)
            except DropConnection:
                return abort_connection(request)
        return await self._send(request, reply, rule or {})

    def _match_http_fault(self, method, path):
        for rule in self.http_faults:
            if rule.get("method") and rule["method"].upper() != method:
                continue
            if rule.get("path") is not None and rule["path"] != path:
                continue
            if rule.get("path_prefix") is not None and not path.startswith(rule["path_prefix"]):
                continue
            if rule.get("count") is not None:
                rule["count"] -= 1
                if rule["count"] <= 0:
                    self.http_faults.remove(rule)
            return rule
        return None

    @staticmethod
    def _canned_reply(rule):
        status = int(rule.get("status") or 200)
        if rule.get("body_b64") is not None:
            return Reply(status, base64.b64decode(rule["body_b64"]), JSON_TYPE)
        if rule.get("body_text") is not None:
            return Reply(status, rule["body_text"].encode(), JSON_TYPE)
        if "body" in rule and rule["body"] is not None:
            return Reply.json(rule["body"], status=status)
        reason = printer_model.reason_phrase(status)
        if status >= 400:
            return Reply.json(error_body(status, reason), status=status)
        return Reply.json({"result": "ok"}, status=status)

    async def _send(self, request, reply, rule):
        headers = dict(reply.headers)
        content_type = rule.get("content_type", reply.content_type)
        for key, value in (rule.get("headers") or {}).items():
            headers[key] = value
        body = reply.body
        if rule.get("pad_to") is not None and len(body) < int(rule["pad_to"]):
            body = body + b" " * (int(rule["pad_to"]) - len(body))
        # Without a Content-Type, or with a false length, the answer is written by hand.
        if (not content_type or rule.get("declared_length") is not None
                or rule.get("truncate_after") is not None):
            declared = rule.get("declared_length")
            declared = len(body) if declared is None else int(declared)
            if rule.get("truncate_after") is not None:
                body = body[:int(rule["truncate_after"])]
            head = ["HTTP/1.1 %d %s" % (reply.status, reply.reason or printer_model.reason_phrase(reply.status)),
                    "Server: " + SERVER_HEADER,
                    "Date: " + email.utils.formatdate(usegmt=True)]
            if content_type:
                head.append("Content-Type: " + content_type)
            for key, value in headers.items():
                head.append("%s: %s" % (key, value))
            head.append("Content-Length: %d" % declared)
            head.append("Connection: close")
            return write_and_close(request, ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
        chunked = bool(rule.get("chunked"))
        chunk_delay = float(rule.get("chunk_delay") or 0)
        if not chunked and not chunk_delay:
            response = web.Response(status=reply.status, body=body, reason=reply.reason)
            response.headers["Server"] = SERVER_HEADER
            response.headers["Content-Type"] = content_type
            for key, value in headers.items():
                response.headers[key] = value
            return response
        response = web.StreamResponse(status=reply.status, reason=reply.reason)
        response.headers["Server"] = SERVER_HEADER
        response.headers["Content-Type"] = content_type
        for key, value in headers.items():
            response.headers[key] = value
        if chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = len(body)
        await response.prepare(request)
        size = max(int(rule.get("chunk_size") or 65536), 1)
        for offset in range(0, len(body), size):
            if offset and chunk_delay:
                await asyncio.sleep(chunk_delay)
            await response.write(body[offset:offset + size])
        await response.write_eof()
        return response

    def _release_held_http(self, drop=False):
        held, self.held_http = self.held_http, []
        for item in held:
            item["drop"] = drop
            item["event"].set()
        return len(held)

    # ------------------------------------------------------------------ Moonraker HTTP API

    async def moonraker_http(self, request, body, klippy_since=None):
        path = request.path
        method = request.method
        try:
            args = query_args(request.query)
        except (ValueError, TypeError):
            return Reply.error(MoonrakerError("Invalid query string type hint", 400))
        if body and request.content_type == "application/json":
            try:
                parsed = json.loads(body)
            except ValueError:
                return Reply.error(MoonrakerError("Error decoding json body", 400))
            if isinstance(parsed, dict):
                args.update(parsed)
        if path == "/server/files/upload":
            if method != "POST":
                return Reply.json(error_body(405, "Method Not Allowed"), status=405)
            return self._upload(request, body)
        route = HTTP_ROUTES.get(path)
        if route is None:
            file_route = self._file_route(path)
            if file_route is None:
                return Reply.json(error_body(404, "Not Found"), status=404)
            root, rel = file_route
            if method == "GET":
                return self._download(root, rel)
            if method == "DELETE":
                try:
                    return Reply.json({"result": self.printer.delete_file(root, rel)})
                except MoonrakerError as error:
                    return Reply.error(error)
            return Reply.json(error_body(405, "Method Not Allowed"), status=405)
        rpc_method = route.get(method)
        if rpc_method is None:
            return Reply.json(error_body(405, "Method Not Allowed"), status=405)
        endpoint = ENDPOINTS[rpc_method]
        if endpoint.component and not self.printer.has_component(endpoint.component):
            return Reply.json(error_body(404, "Not Found"), status=404)
        if path == "/printer/objects/query" and method == "GET":
            args = {"objects": {k: (None if v == "" else v.split(",")) for k, v in request.query.items()}}
        try:
            result = await self._klippy_request(rpc_method, endpoint, args, None, klippy_since)
        except MoonrakerError as error:
            return Reply.error(error)
        except DropConnection:
            raise
        except Exception as error:  # Moonraker reports its own failures as 500
            LOG.debug("handler failed", exc_info=True)
            return Reply.error(MoonrakerError(str(error), 500))
        return Reply.json({"result": result}, etag=(method == "GET"))

    @staticmethod
    def _file_route(path):
        if not path.startswith("/server/files/"):
            return None
        rest = path[len("/server/files/"):]
        root, sep, rel = rest.partition("/")
        if not sep or root not in printer_model.ROOTS:
            return None
        return root, rel

    def _download(self, root, rel):
        try:
            entry, clean, content_type = self.printer.download(root, rel)
        except MoonrakerError as error:
            return Reply.error(error)
        name = clean.rsplit("/", 1)[-1]
        headers = {
            "Accept-Ranges": "bytes",
            "Last-Modified": email.utils.formatdate(entry.modified, usegmt=True),
            "Content-Disposition": "attachment; filename=\"%s\"; filename*=UTF-8''%s"
                                   % (name.replace('"', "%22"), urllib.parse.quote(name)),
        }
        return Reply(200, entry.content, content_type, headers)

    def _upload(self, request, body):
        try:
            parts = parse_multipart(body, request.headers.get("Content-Type", ""))
        except (ValueError, UnicodeDecodeError) as error:
            return Reply.error(MoonrakerError("Invalid multipart upload: %s" % error, 400))
        fields = {}
        file_part = None
        for part in parts:
            if part["filename"] is not None:
                if file_part is None:
                    file_part = part
            elif part["name"]:
                try:
                    fields[part["name"]] = part["data"].decode("utf-8")
                except UnicodeDecodeError:
                    return Reply.error(MoonrakerError("Invalid form field: %s" % part["name"], 400))
        if file_part is None:
            return Reply.error(MoonrakerError("No file name specified in upload form", 400))
        try:
            clean, answer = self.printer.upload(fields, file_part["filename"], file_part["data"])
        except MoonrakerError as error:
            return Reply.error(error)
        location = "http://%s/server/files/%s/%s" % (request.host, answer["item"]["root"],
                                                      urllib.parse.quote(clean))
        return Reply.json(answer, status=201, headers={"Location": location})

    # ------------------------------------------------------------------ WebSocket

    async def websocket(self, request):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=MAX_WS_MESSAGE)
        ws.headers["Server"] = SERVER_HEADER
        await ws.prepare(request)
        conn = Connection(self, ws, request, self.next_connection_id)
        self.next_connection_id += 352
        self.connections[conn.id] = conn
        self.log_ws(conn, "in", "open")
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    self.log_ws(conn, "in", "text", data=msg.data)
                    conn.spawn(self._ws_request(conn, msg.data))
                elif msg.type == WSMsgType.BINARY:
                    self.log_ws(conn, "in", "binary", raw=msg.data)
                    try:
                        text = msg.data.decode("utf-8")
                    except UnicodeDecodeError:
                        text = None
                    conn.spawn(self._ws_request(conn, text))
                elif msg.type == WSMsgType.PING:
                    self.log_ws(conn, "in", "ping", raw=msg.data)
                    conn.put("pong", msg.data)
                elif msg.type == WSMsgType.PONG:
                    self.log_ws(conn, "in", "pong", raw=msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    self.log_ws(conn, "in", "close", code=msg.data)
                    break
                else:
                    if conn.closing is not None:
                        # our own close: let it finish its handshake with our code
                        await asyncio.wait([conn.closing], timeout=5)
                    break
        finally:
            conn.closed = True
            self.connections.pop(conn.id, None)
            for task in list(conn.tasks):
                task.cancel()
            # let queued frames go before the writer stops
            await asyncio.sleep(0)
            conn.writer.cancel()
            self.log_ws(conn, "in", "closed")
        return ws

    def _match_ws_fault(self, method, request_id):
        for rule in self.ws_faults:
            if rule.get("method") is not None and rule["method"] != method:
                continue
            if rule.get("id") is not None and rule["id"] != request_id:
                continue
            if rule.get("count") is not None:
                rule["count"] -= 1
                if rule["count"] <= 0:
                    self.ws_faults.remove(rule)
            return rule
        return None

    async def _ws_request(self, conn, text):
        try:
            request = json.loads(text) if text is not None else None
        except ValueError:
            request = None
            conn.send_json({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"},
                            "id": None})
            return
        if (not isinstance(request, dict) or request.get("jsonrpc") != "2.0"
                or not isinstance(request.get("method"), str)):
            request_id = request.get("id") if isinstance(request, dict) else None
            conn.send_json({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"},
                            "id": request_id})
            return
        method = request["method"]
        request_id = request.get("id")
        has_id = "id" in request
        klippy_since = self.printer.klippy_connection
        rule = self._match_ws_fault(method, request_id)
        action = rule.get("action", "delay") if rule else None
        if rule and rule.get("delay"):
            await asyncio.sleep(float(rule["delay"]))
        if action == "close":
            conn.put("close", int(rule.get("close_code", 1000)), "")
            return
        if action == "abort":
            conn.abort()
            return
        try:
            result = await self.call_rpc(conn, method, request.get("params", {}), klippy_since)
            answer = {"jsonrpc": "2.0", "result": result, "id": request_id}
        except MoonrakerError as error:
            answer = {"jsonrpc": "2.0", "error": {"code": error.code, "message": error.message},
                      "id": request_id}
        except DropConnection:
            conn.abort()
            return
        except asyncio.CancelledError:
            raise
        except Exception as error:
            LOG.debug("JSON-RPC handler failed", exc_info=True)
            answer = {"jsonrpc": "2.0", "error": {"code": 500, "message": str(error)}, "id": request_id}
        if not has_id:
            return
        if action == "skip":
            return
        if action == "hold":
            conn.held.append((request_id, answer))
            return
        if action == "error":
            error = rule.get("error") or {"code": 500, "message": "Internal Server Error"}
            answer = {"jsonrpc": "2.0", "error": error, "id": request_id}
        if action == "raw":
            if rule.get("raw_json") is not None:
                conn.send_json(rule["raw_json"])
            else:
                conn.put("text", str(rule.get("raw", "")))
            return
        conn.send_json(answer)

    async def call_rpc(self, conn, method, params, klippy_since=None):
        endpoint = ENDPOINTS.get(method)
        if endpoint is None or (endpoint.component and not self.printer.has_component(endpoint.component)):
            raise MoonrakerError("Method not found", -32601)
        if params is None:
            params = {}
        if not isinstance(params, dict):
            raise MoonrakerError("Invalid params", -32602)
        if (self.printer.settings["identify_required"] and conn.identified is None
                and method != "server.connection.identify"):
            raise MoonrakerError("Connection not identified", 400)
        return await self._klippy_request(method, endpoint, params, conn, klippy_since)

    async def _klippy_request(self, method, endpoint, args, conn, klippy_since):
        """Runs an endpoint; a Klippy request (printer.*) that was in flight when Klippy's
        connection closed answers 503 "Klippy Disconnected" instead."""
        klippy = method.startswith("printer.") and klippy_since is not None
        if klippy:
            self.printer.require_same_connection(klippy_since)
        result = await endpoint.handler(self, args, conn)
        if klippy:
            self.printer.require_same_connection(klippy_since)
        return result

    # ------------------------------------------------------------------ endpoints

    async def ep_printer_info(self, args, conn):
        return self.printer.printer_info()

    async def ep_objects_list(self, args, conn):
        self.printer.require_klippy()
        return {"objects": list(self.printer.objects)}

    async def ep_objects_query(self, args, conn):
        self.printer.require_klippy()
        return self.printer.query_objects(arg(args, "objects"))

    async def ep_objects_subscribe(self, args, conn):
        self.printer.require_klippy()
        objects = dict(arg(args, "objects"))
        answer = self.printer.query_objects(objects, unknown_fields_as_null=False)
        subscription = {}
        for name, fields in objects.items():
            subscription[name] = None if fields is None else ([fields] if isinstance(fields, str) else list(fields))
        conn.subscription = subscription
        return answer

    async def ep_gcode_script(self, args, conn):
        return await self.printer.run_script(arg(args, "script", kind=str))

    async def ep_gcode_help(self, args, conn):
        self.printer.require_klippy()
        return dict(self.printer.settings["gcode_help"])

    async def ep_emergency_stop(self, args, conn):
        return self.printer.emergency_stop()

    async def ep_restart(self, args, conn):
        return self.printer.restart(firmware=False)

    async def ep_firmware_restart(self, args, conn):
        return self.printer.restart(firmware=True)

    async def ep_print_start(self, args, conn):
        return self.printer.start_print(arg(args, "filename", kind=str))

    async def ep_print_pause(self, args, conn):
        await self.printer.run_script("PAUSE")
        return "ok"

    async def ep_print_resume(self, args, conn):
        await self.printer.run_script("RESUME")
        return "ok"

    async def ep_print_cancel(self, args, conn):
        await self.printer.run_script("CANCEL_PRINT")
        return "ok"

    async def ep_server_info(self, args, conn):
        return self.printer.server_info()

    async def ep_identify(self, args, conn):
        if conn.identified is not None:
            raise MoonrakerError("Connection already identified", 400)
        info = {key: arg(args, key, kind=str) for key in ("client_name", "version", "type", "url")}
        if info["type"] not in CLIENT_TYPES:
            raise MoonrakerError("Invalid Client Type: %s" % info["type"], 400)
        conn.identified = info
        return {"connection_id": conn.id}

    async def ep_websocket_id(self, args, conn):
        return {"websocket_id": conn.id}

    async def ep_gcode_store(self, args, conn):
        return self.printer.gcode_store_answer(arg(args, "count", 100, int))

    async def ep_temperature_store(self, args, conn):
        return self.printer.temperature_store_answer(arg(args, "include_monitors", False, bool))

    async def ep_files_list(self, args, conn):
        return self.printer.list_files(arg(args, "root", "gcodes", str))

    async def ep_files_roots(self, args, conn):
        return self.printer.roots()

    async def ep_files_metadata(self, args, conn):
        return self.printer.metadata(arg(args, "filename", kind=str))

    async def ep_files_delete(self, args, conn):
        path = arg(args, "path", kind=str)
        root, _, rel = path.partition("/")
        return self.printer.delete_file(root, rel)

    async def ep_queue_status(self, args, conn):
        return self.printer.queue_status()

    async def ep_queue_post(self, args, conn):
        return self.printer.post_job(arg(args, "filenames"), arg(args, "reset", False, bool))

    async def ep_queue_delete(self, args, conn):
        return self.printer.delete_jobs(args.get("job_ids"), arg(args, "all", False, bool))

    async def ep_queue_pause(self, args, conn):
        return self.printer.pause_queue()

    async def ep_queue_start(self, args, conn):
        return self.printer.start_queue()

    async def ep_queue_jump(self, args, conn):
        return self.printer.jump_job(arg(args, "job_id", kind=str))

    async def ep_history_list(self, args, conn):
        return self.printer.history_list(arg(args, "start", 0, int), arg(args, "limit", 50, int),
                                         arg(args, "before", None, float), arg(args, "since", None, float),
                                         arg(args, "order", "desc", str))

    async def ep_history_job(self, args, conn):
        return self.printer.history_job(arg(args, "uid", kind=str))

    async def ep_history_delete(self, args, conn):
        return self.printer.delete_history(args.get("uid"), arg(args, "all", False, bool))

    async def ep_history_totals(self, args, conn):
        return self.printer.history_totals()

    async def ep_spoolman_status(self, args, conn):
        return self.printer.spoolman_status()

    async def ep_spoolman_get_id(self, args, conn):
        return {"spool_id": self.printer.spool_id}

    async def ep_spoolman_post_id(self, args, conn):
        return self.printer.set_spool_id(args.get("spool_id"))

    async def ep_spoolman_proxy(self, args, conn):
        return self.printer.spoolman_proxy(arg(args, "request_method", kind=str), arg(args, "path", kind=str),
                                           args.get("query"), args.get("body"),
                                           arg(args, "use_v2_response", False, bool))

    # ------------------------------------------------------------------ control API

    async def control(self, request):
        try:
            answer = await self._control(request)
        except ControlError as error:
            return web.json_response({"error": str(error)}, status=400)
        except (ValueError, TypeError, KeyError) as error:
            return web.json_response({"error": "%s: %s" % (type(error).__name__, error)}, status=400)
        if isinstance(answer, web.StreamResponse):
            return answer
        result = {"ok": True}
        result.update(answer or {})
        return web.json_response(result)

    async def _control(self, request):
        path = request.path[len("/_double"):]
        method = request.method
        if path.startswith("/files"):
            return await self._control_files(request, path[len("/files"):])
        body = await request.read()
        values = {}
        if body.strip():
            try:
                values = json.loads(body)
            except ValueError as error:
                raise ControlError("invalid JSON body: %s" % error)
            if not isinstance(values, dict):
                raise ControlError("the body must be a JSON object")
        printer = self.printer
        key = (method, path)
        if key == ("GET", "/health"):
            return {"port": self.port}
        if key == ("POST", "/reset"):
            return self._reset(values)
        if key == ("GET", "/state"):
            state = printer.snapshot()
            state["websockets"] = [c.describe() for c in self.connections.values()]
            state["faults"] = {"http": self.http_faults, "ws": self.ws_faults}
            return state
        if key == ("GET", "/settings"):
            return {"settings": printer.settings}
        if key == ("POST", "/settings"):
            printer.apply_settings(values)
            return {"settings": printer.settings}
        if key == ("POST", "/klippy"):
            if "sequence" in values:
                if not isinstance(values["sequence"], list):
                    raise ControlError("'sequence' must be a list")
                printer.run_klippy_sequence(values["sequence"])
            else:
                if printer.klippy_sequence_task is not None:
                    printer.klippy_sequence_task.cancel()
                printer.set_klippy_state(values.get("state"), values.get("message"), values.get("notify", True))
            return {}
        if key == ("POST", "/status"):
            status = values.get("status")
            if not isinstance(status, dict) or not all(isinstance(v, dict) for v in status.values()):
                raise ControlError("'status' must map object names to objects")
            diff = printer.update_status(status, notify=values.get("notify", True),
                                         force=values.get("force", False), eventtime=values.get("eventtime"))
            return {"changed": diff}
        if key == ("POST", "/objects"):
            printer.change_objects(values.get("add"), values.get("remove"))
            return {"objects": printer.objects}
        if key == ("POST", "/extra_axis"):
            return {"changed": printer.register_extra_axis(values.get("stepper", "aux_axis"), values.get("axis", "A"),
                                                           values.get("notify", True))}
        if key == ("POST", "/periodic"):
            printer.start_periodic(values.get("interval"), values.get("heaters", True), values.get("updates"))
            return {}
        if key == ("POST", "/temperature_store"):
            store = values.get("store")
            if not isinstance(store, dict):
                raise ControlError("'store' must be an object")
            printer.temperature_store = copy.deepcopy(store)
            return {}
        if key == ("POST", "/notify"):
            if not isinstance(values.get("method"), str):
                raise ControlError("'method' must be a text")
            self.broadcast(values["method"], values.get("params"), values.get("connection_id"))
            return {}
        if key == ("POST", "/console"):
            lines = values.get("lines")
            if not isinstance(lines, list) or not all(isinstance(l, str) for l in lines):
                raise ControlError("'lines' must be a list of texts")
            for line in lines:
                printer.console(line, values.get("type", "response"))
            return {}
        if key == ("POST", "/gcode/rules"):
            return {"rule_id": printer.add_rule(values)}
        if key == ("GET", "/gcode/rules"):
            return {"rules": printer.gcode_rules}
        if key == ("DELETE", "/gcode/rules"):
            printer.gcode_rules = []
            return {}
        if key == ("POST", "/gcode/release"):
            return {"released": printer.release_scripts()}
        if key == ("POST", "/print"):
            printer.apply_settings({k: values[k] for k in ("print_seconds", "print_update_interval") if k in values})
            return {}
        if key == ("POST", "/print/finish"):
            printer.finish_print(values.get("status", "completed"), values.get("message", ""))
            return {}
        if key == ("POST", "/metadata"):
            entry = printer.files["gcodes"].get(values.get("filename"))
            if entry is None or not isinstance(values.get("metadata"), dict):
                raise ControlError("needs an existing G-code 'filename' and a 'metadata' object")
            entry.metadata = copy.deepcopy(values["metadata"])
            return {}
        if key == ("POST", "/history"):
            jobs = values.get("jobs", [])
            if not isinstance(jobs, list):
                raise ControlError("'jobs' must be a list")
            return {"job_ids": printer.add_history(jobs, values.get("replace", False), values.get("notify", False))}
        if key == ("DELETE", "/history"):
            printer.history = []
            return {}
        if key == ("POST", "/job_queue"):
            jobs = values.get("jobs", [])
            if not isinstance(jobs, list):
                raise ControlError("'jobs' must be a list")
            printer.replace_queue(jobs, values.get("queue_state"), values.get("notify", False))
            return printer.queue_status()
        if key == ("POST", "/spoolman"):
            printer.set_spoolman(values)
            return {}
        if key == ("POST", "/faults/http"):
            return {"rule_id": self._add_fault(self.http_faults, values,
                                               ("respond", "drop", "hold", "raw"))}
        if key == ("GET", "/faults/http"):
            return {"rules": self.http_faults}
        if key == ("DELETE", "/faults/http"):
            self.http_faults = []
            return {}
        if key == ("POST", "/faults/http/release"):
            return {"released": self._release_held_http()}
        if key == ("POST", "/faults/ws"):
            return {"rule_id": self._add_fault(self.ws_faults, values,
                                               ("hold", "skip", "delay", "error", "raw", "close", "abort"))}
        if key == ("GET", "/faults/ws"):
            return {"rules": self.ws_faults}
        if key == ("DELETE", "/faults/ws"):
            self.ws_faults = []
            return {}
        if key == ("POST", "/ws/release"):
            return {"released": self._release_ws(values.get("ids"), values.get("connection_id"))}
        if key == ("POST", "/ws/send"):
            return {"sent": self._ws_send(values)}
        if key == ("POST", "/ws/drop"):
            mode = values.get("mode", "abort")
            targets = self._targets(values.get("connection_id"))
            for conn in targets:
                if mode == "close":
                    conn.put("close", int(values.get("code", 1001)), "")
                else:
                    conn.abort()
            return {"dropped": len(targets)}
        if key == ("GET", "/ws/connections"):
            return {"connections": [c.describe() for c in self.connections.values()]}
        if key == ("POST", "/down"):
            self._set_down(bool(values.get("down", True)), values.get("seconds"))
            return {}
        if key == ("POST", "/offline"):
            seconds = float(values.get("seconds", 1.0))
            self.offline_task = asyncio.get_running_loop().create_task(self._go_offline(seconds))
            return {}
        if key == ("GET", "/log"):
            since = int(request.query.get("since", 0))
            kind = request.query.get("kind")
            entries = [e for e in self.log_entries if e["seq"] >= since and (not kind or e["kind"] == kind)]
            return {"entries": entries, "next": self.next_seq}
        if key == ("DELETE", "/log"):
            self.log_entries = []
            return {}
        if key == ("POST", "/log/wait"):
            return await self._wait_log(values)
        raise ControlError("unknown control request: %s %s" % (method, request.path))

    def _reset(self, values):
        for conn in list(self.connections.values()):
            if values.get("close_websockets", True):
                conn.put("close", 1001, "")
            conn.held = []
        self.http_faults = []
        self.ws_faults = []
        self._release_held_http(drop=True)
        self._set_down(False, None)
        self.printer.release_scripts()
        self.printer.reset()
        if not values.get("keep_log", False):
            self.log_entries = []
        return {}

    def _add_fault(self, rules, values, actions):
        action = values.get("action", "respond" if "respond" in actions else "delay")
        if action not in actions:
            raise ControlError("unknown action: %r" % (action,))
        rule = dict(values)
        rule["action"] = action
        rule["rule_id"] = self.next_fault_id
        self.next_fault_id += 1
        rules.append(rule)
        return rule["rule_id"]

    def _targets(self, connection_id):
        if connection_id is None:
            return list(self.connections.values())
        conn = self.connections.get(connection_id)
        if conn is None:
            raise ControlError("no WebSocket with connection_id %r" % (connection_id,))
        return [conn]

    def _release_ws(self, ids, connection_id):
        released = 0
        for conn in self._targets(connection_id):
            if ids is None:
                for _, answer in conn.held:
                    conn.send_json(answer)
                    released += 1
                conn.held = []
                continue
            for request_id in ids:
                for item in list(conn.held):
                    if item[0] == request_id:
                        conn.held.remove(item)
                        conn.send_json(item[1])
                        released += 1
                        break
        return released

    def _ws_send(self, values):
        targets = self._targets(values.get("connection_id"))
        for conn in targets:
            if "text" in values:
                conn.put("text", str(values["text"]))
            elif "json" in values:
                conn.send_json(values["json"])
            elif "binary_b64" in values:
                conn.put("binary", base64.b64decode(values["binary_b64"]))
            elif "ping" in values:
                conn.put("ping", str(values["ping"] or "").encode())
            elif "close" in values:
                conn.put("close", int(values["close"]), str(values.get("reason", "")))
            elif "size" in values:
                conn.put("text", _sized_frame(int(values["size"])))
            elif "raw_b64" in values:
                conn.put("raw", base64.b64decode(values["raw_b64"]))
            else:
                raise ControlError("nothing to send")
        return len(targets)

    def _set_down(self, down, seconds):
        if self.down_task is not None:
            self.down_task.cancel()
            self.down_task = None
        self.down = down
        if down:
            for conn in list(self.connections.values()):
                conn.abort()
            if seconds:
                async def back_up():
                    await asyncio.sleep(float(seconds))
                    self.down = False
                self.down_task = asyncio.get_running_loop().create_task(back_up())

    async def _go_offline(self, seconds):
        await asyncio.sleep(0.05)  # let the control answer go out
        self._server.close()
        self._abort_all()
        await asyncio.sleep(seconds)
        await self._listen(self.port)

    async def _wait_log(self, values):
        deadline = time.monotonic() + float(values.get("timeout", 5.0))
        want_count = int(values.get("count", 1))
        since = int(values.get("since", 0))
        while True:
            matches = [e for e in self.log_entries if e["seq"] >= since and self._entry_matches(e, values)]
            if len(matches) >= want_count:
                return {"entries": matches}
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return web.json_response({"error": "timeout", "entries": matches}, status=408)
            changed = self.log_changed
            try:
                await asyncio.wait_for(changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    async def _control_files(self, request, rest):
        printer = self.printer
        method = request.method
        if rest in ("", "/"):
            if method != "GET":
                raise ControlError("use GET /_double/files?root=R")
            root = request.query.get("root", "gcodes")
            if root not in printer.files:
                raise ControlError("unknown root: %s" % root)
            files = [{"path": path, "size": len(entry.content), "modified": entry.modified,
                      "sha256": hashlib.sha256(entry.content).hexdigest()}
                     for path, entry in sorted(printer.files[root].items())]
            return {"files": files}
        root, _, rel = rest[1:].partition("/")
        if root not in printer.files:
            raise ControlError("unknown root: %s" % root)
        if not rel:
            if method != "DELETE":
                raise ControlError("use DELETE to empty a root")
            printer.files[root] = {}
            return {}
        if method == "PUT":
            content = await request.read()
            modified = request.query.get("modified")
            try:
                clean, entry = printer.put_file(root, rel, content, modified, notify=False)
            except MoonrakerError as error:
                raise ControlError(error.message)
            return {"item": {"path": clean, "root": root, "size": len(entry.content),
                             "modified": entry.modified}}
        entry = printer.files[root].get(rel)
        if method == "GET":
            if entry is None:
                return web.json_response({"error": "no such file"}, status=404)
            return web.Response(body=entry.content, content_type="application/octet-stream")
        if method == "DELETE":
            if entry is None:
                return web.json_response({"error": "no such file"}, status=404)
            del printer.files[root][rel]
            return {}
        raise ControlError("unknown control request: %s %s" % (method, request.path))


def _sized_frame(size):
    """A notify_gcode_response frame of exactly `size` bytes (at least its fixed part)."""
    head = '{"jsonrpc":"2.0","method":"notify_gcode_response","params":["'
    tail = '"]}'
    return head + "x" * max(size - len(head) - len(tail), 0) + tail


class Endpoint:
    def __init__(self, handler, component=None):
        self.handler = handler
        self.component = component


S = MoonrakerDoubleServer
# JSON-RPC method -> handler; HTTP routes below map onto the same names.
ENDPOINTS = {
    "printer.info": Endpoint(S.ep_printer_info),
    "printer.objects.list": Endpoint(S.ep_objects_list),
    "printer.objects.query": Endpoint(S.ep_objects_query),
    "printer.objects.subscribe": Endpoint(S.ep_objects_subscribe),
    "printer.gcode.script": Endpoint(S.ep_gcode_script),
    "printer.gcode.help": Endpoint(S.ep_gcode_help),
    "printer.emergency_stop": Endpoint(S.ep_emergency_stop),
    "printer.restart": Endpoint(S.ep_restart),
    "printer.firmware_restart": Endpoint(S.ep_firmware_restart),
    "printer.print.start": Endpoint(S.ep_print_start),
    "printer.print.pause": Endpoint(S.ep_print_pause),
    "printer.print.resume": Endpoint(S.ep_print_resume),
    "printer.print.cancel": Endpoint(S.ep_print_cancel),
    "server.info": Endpoint(S.ep_server_info),
    "server.connection.identify": Endpoint(S.ep_identify),
    "server.websocket.id": Endpoint(S.ep_websocket_id),
    "server.gcode_store": Endpoint(S.ep_gcode_store),
    "server.temperature_store": Endpoint(S.ep_temperature_store),
    "server.files.list": Endpoint(S.ep_files_list),
    "server.files.roots": Endpoint(S.ep_files_roots),
    "server.files.metadata": Endpoint(S.ep_files_metadata),
    "server.files.delete_file": Endpoint(S.ep_files_delete),
    "server.job_queue.status": Endpoint(S.ep_queue_status, "job_queue"),
    "server.job_queue.post_job": Endpoint(S.ep_queue_post, "job_queue"),
    "server.job_queue.delete_job": Endpoint(S.ep_queue_delete, "job_queue"),
    "server.job_queue.pause": Endpoint(S.ep_queue_pause, "job_queue"),
    "server.job_queue.start": Endpoint(S.ep_queue_start, "job_queue"),
    "server.job_queue.jump": Endpoint(S.ep_queue_jump, "job_queue"),
    "server.history.list": Endpoint(S.ep_history_list, "history"),
    "server.history.get_job": Endpoint(S.ep_history_job, "history"),
    "server.history.delete_job": Endpoint(S.ep_history_delete, "history"),
    "server.history.totals": Endpoint(S.ep_history_totals, "history"),
    "server.spoolman.status": Endpoint(S.ep_spoolman_status, "spoolman"),
    "server.spoolman.get_spool_id": Endpoint(S.ep_spoolman_get_id, "spoolman"),
    "server.spoolman.post_spool_id": Endpoint(S.ep_spoolman_post_id, "spoolman"),
    "server.spoolman.proxy": Endpoint(S.ep_spoolman_proxy, "spoolman"),
}

HTTP_ROUTES = {
    "/printer/info": {"GET": "printer.info"},
    "/printer/objects/list": {"GET": "printer.objects.list"},
    "/printer/objects/query": {"GET": "printer.objects.query", "POST": "printer.objects.query"},
    "/printer/gcode/script": {"POST": "printer.gcode.script"},
    "/printer/gcode/help": {"GET": "printer.gcode.help"},
    "/printer/emergency_stop": {"POST": "printer.emergency_stop"},
    "/printer/restart": {"POST": "printer.restart"},
    "/printer/firmware_restart": {"POST": "printer.firmware_restart"},
    "/printer/print/start": {"POST": "printer.print.start"},
    "/printer/print/pause": {"POST": "printer.print.pause"},
    "/printer/print/resume": {"POST": "printer.print.resume"},
    "/printer/print/cancel": {"POST": "printer.print.cancel"},
    "/server/info": {"GET": "server.info"},
    "/server/gcode_store": {"GET": "server.gcode_store"},
    "/server/temperature_store": {"GET": "server.temperature_store"},
    "/server/files/list": {"GET": "server.files.list"},
    "/server/files/roots": {"GET": "server.files.roots"},
    "/server/files/metadata": {"GET": "server.files.metadata"},
    "/server/job_queue/status": {"GET": "server.job_queue.status"},
    "/server/job_queue/job": {"POST": "server.job_queue.post_job", "DELETE": "server.job_queue.delete_job"},
    "/server/job_queue/pause": {"POST": "server.job_queue.pause"},
    "/server/job_queue/start": {"POST": "server.job_queue.start"},
    "/server/job_queue/jump": {"POST": "server.job_queue.jump"},
    "/server/history/list": {"GET": "server.history.list"},
    "/server/history/job": {"GET": "server.history.get_job", "DELETE": "server.history.delete_job"},
    "/server/history/totals": {"GET": "server.history.totals"},
    "/server/spoolman/status": {"GET": "server.spoolman.status"},
    "/server/spoolman/spool_id": {"GET": "server.spoolman.get_spool_id",
                                  "POST": "server.spoolman.post_spool_id"},
    "/server/spoolman/proxy": {"POST": "server.spoolman.proxy"},
}
del S


# ---------------------------------------------------------------------- running it


def _control_request(url, method, path, body=None, timeout=10.0):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            raw = response.read()
    except urllib.error.HTTPError as error:
        raw = error.read()
        try:
            detail = json.loads(raw)
        except ValueError:
            detail = raw.decode("utf-8", "replace")
        raise RuntimeError("control %s %s failed with %d: %s" % (method, path, error.code, detail))
    ctype = response.headers.get("Content-Type", "")
    return json.loads(raw) if ctype.startswith("application/json") else raw


class MoonrakerDouble:
    """Runs the double in this process, on an event loop of its own thread."""

    def __init__(self, host="127.0.0.1", port=0):
        self.host = host
        self.server = MoonrakerDoubleServer(host, port)
        self.loop = None
        self.thread = None
        self.port = None

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    @property
    def ws_url(self):
        return "ws://%s:%d/websocket" % (self.host, self.port)

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            try:
                self.port = self.loop.run_until_complete(self.server.start())
            except Exception as error:  # reported to the caller of start()
                failure.append(error)
                ready.set()
                return
            ready.set()
            self.loop.run_until_complete(self.server.stopped.wait())
            self.loop.run_until_complete(asyncio.sleep(0))
            self.loop.close()

        self.thread = threading.Thread(target=run, name="moonraker-double", daemon=True)
        self.thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self.loop is not None and self.thread.is_alive():
            future = asyncio.run_coroutine_threadsafe(self.server.stop(), self.loop)
            future.result(10)
            self.thread.join(10)

    def restart(self, down_seconds=0.0):
        """Stops the double and starts a fresh one on the same port after `down_seconds`
        (connections refused meanwhile), as a restarted printer host would: open
        connections end, and the new double has the default state."""
        self.stop()
        time.sleep(down_seconds)
        self.server = MoonrakerDoubleServer(self.host, self.port)
        return self.start()

    def control(self, method, path, body=None, timeout=10.0):
        return _control_request(self.url, method, path, body, timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class MoonrakerDoubleProcess:
    """Runs the double as a child process (/usr/bin/python3 moonraker_double.py)."""

    def __init__(self, host="127.0.0.1", python="/usr/bin/python3"):
        self.host = host
        self.python = python
        self.process = None
        self.port = None
        self._dir = None

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def start(self, timeout=10.0, port=0):
        self._dir = tempfile.TemporaryDirectory(prefix="moonraker-double-")
        port_file = os.path.join(self._dir.name, "port")
        self.process = subprocess.Popen([self.python, os.path.abspath(__file__), "--host", self.host,
                                         "--port", str(port), "--port-file", port_file])
        deadline = time.monotonic() + timeout
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the Moonraker double did not start")
            time.sleep(0.02)
        with open(port_file) as handle:
            self.port = int(handle.read())
        return self

    def stop(self, timeout=10.0):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None
        return self.process.returncode if self.process is not None else None

    def restart(self, down_seconds=0.0, timeout=10.0):
        """Stops the process (SIGTERM) and starts a new one on the same port after
        `down_seconds`; the new one has the default state."""
        self.stop(timeout)
        time.sleep(down_seconds)
        return self.start(timeout, port=self.port)

    def control(self, method, path, body=None, timeout=10.0):
        return _control_request(self.url, method, path, body, timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _write_port_file(path, port):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".port-", dir=directory)
    try:
        with os.fdopen(fd, "w") as handle:
            handle.write(str(port))
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


async def _main(args):
    server = MoonrakerDoubleServer(args.host, args.port)
    port = await server.start()
    if args.port_file:
        _write_port_file(args.port_file, port)
    LOG.info("Moonraker double listening on %s:%d", args.host, port)
    loop = asyncio.get_running_loop()
    stopping = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopping.set)
    if args.exit_with_parent:
        # A test process that crashes never stops its double: leave with it.
        parent = os.getppid()

        async def watch_parent():
            while os.getppid() == parent:
                await asyncio.sleep(0.5)
            stopping.set()

        watcher = loop.create_task(watch_parent())
    await stopping.wait()
    if args.exit_with_parent:
        watcher.cancel()
    await server.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Moonraker double for the agent's tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the double ends")
    parser.add_argument("--log-level", default="warning", choices=("debug", "info", "warning"))
    args = parser.parse_args(argv)
    logging.basicConfig(level=getattr(logging, args.log_level.upper()), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    if args.log_level != "debug":
        logging.getLogger("aiohttp").setLevel(logging.CRITICAL)
    asyncio.run(_main(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
