"""The Quorvel Cloud relay WebSocket ("/ws/v4/device") for the agent's tests,
served by the cloud double on its TLS port.

It checks the signed handshake headers with a verifier of its own, plays the
cloud (welcome, telemetry profile, resync, heartbeat, command and resource
requests, every close code) and misbehaves on demand (refuse the upgrade,
accept then close, stall, send binary, non-JSON, oversized or
foreign-printer messages, drop the transport).

Every connection follows one plan, taken first to last from `plans` (then
`default_plan`):

    "welcome"                      welcome the hello (the default)
    "stall"                        accept, read and log, never welcome
    {"refuse": 403}                refuse the upgrade with that status
    {"close_after": "client.hello", "code": 1000}
                                   close with `code` once a message of that
                                   type arrived (None: drop the transport)
    {"close_after": ..., "code": 4403, "reset": True}
                                   send the close frame, then reset the
                                   connection at once, without waiting for
                                   the agent's answer
    {"welcome": {...}, "close_after": ..., "code": ...}
                                   welcome with these data members first

`send_then_close_and_reset` sends a message and, right behind it, the close
frame and a TCP reset, on a connection of any plan. `stop_reading`,
`write_raw`, `ping_until_stalled` and `start_ping_storm` play a relay that
hangs or sends frames of its own making.

Tests run on their own thread: every call below is safe from there.
"""
import asyncio
import base64
import binascii
import itertools
import json
import socket
import struct
import threading
import time
import uuid

import aiohttp
from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

SUBPROTOCOL = "quorvel-device-v4"
HANDSHAKE_HEADERS = ("X-Quorvel-Device", "X-Quorvel-Timestamp", "X-Quorvel-Nonce",
                     "X-Quorvel-Public-Key", "X-Quorvel-Signature", "X-Quorvel-Credential")
ENVELOPE_KEYS = ("v", "id", "type", "printerId", "connectionEpoch", "stateSessionId", "sequence",
                 "timestamp", "observedAt", "replyTo", "data")
# Upgrades signed further away from now than this are refused.
MAX_CLOCK_SKEW_SECONDS = 300
# A ping frame of the relay (unmasked) with the largest payload a control frame may carry.
PING_FRAME = bytes([0x89, 125]) + b"p" * 125


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_relay_headers(headers, now=None, max_skew=MAX_CLOCK_SKEW_SECONDS):
    """Checks the six handshake headers. Returns (ok, reason, public key PEM text)."""
    missing = [name for name in HANDSHAKE_HEADERS if name not in headers]
    if missing:
        return False, "missing " + ",".join(missing), None
    now = time.time() if now is None else now
    try:
        device = headers["X-Quorvel-Device"]
        timestamp = headers["X-Quorvel-Timestamp"]
        nonce = headers["X-Quorvel-Nonce"]
        public_key_text = headers["X-Quorvel-Public-Key"]
        if not timestamp.isdigit() or abs(int(timestamp) - now) > max_skew:
            return False, "stale timestamp", None
        if len(_b64url_decode(nonce)) != 18:
            return False, "nonce is not 18 bytes", None
        pem = base64.b64decode(public_key_text, validate=True)
        public_key = serialization.load_pem_public_key(pem)
        if not isinstance(public_key, ed25519.Ed25519PublicKey):
            return False, "public key is not Ed25519", None
        signed = "\n".join([device, timestamp, nonce, public_key_text]).encode("ascii")
        public_key.verify(_b64url_decode(headers["X-Quorvel-Signature"]), signed)
    except InvalidSignature:
        return False, "bad signature", None
    except (ValueError, TypeError, binascii.Error) as error:
        return False, f"malformed: {error}", None
    if not headers["X-Quorvel-Credential"]:
        return False, "empty credential", None
    return True, "", pem.decode("ascii")


def envelope_problems(message, printer_id):
    """What makes `message` no proper agent envelope ([] when it is one)."""
    if not isinstance(message, dict):
        return ["not an object"]
    problems = []
    if set(message) != set(ENVELOPE_KEYS) or len(message) != len(ENVELOPE_KEYS):
        problems.append("keys " + ",".join(message))
    if message.get("v") != 4 or type(message.get("v")) is not int:
        problems.append("v %r" % (message.get("v"),))
    if printer_id is not None and message.get("printerId") != printer_id:
        problems.append("printerId %r" % (message.get("printerId"),))
    epoch = message.get("connectionEpoch")
    if type(epoch) is not int or epoch < 1:
        problems.append("connectionEpoch %r" % (epoch,))
    if not isinstance(message.get("data"), dict):
        problems.append("data is not an object")
    for key in ("timestamp", "observedAt"):
        if type(message.get(key)) is not int:
            problems.append("%s %r" % (key, message.get(key)))
    return problems


def sequence_problems(connection, message):
    """State messages of one session: a delta follows a snapshot of its
    session on the same socket and raises the sequence; a snapshot never
    lowers it."""
    if not isinstance(message, dict) or message.get("type") not in ("printer.state.snapshot",
                                                                     "printer.state.delta"):
        return []
    session, sequence = message.get("stateSessionId"), message.get("sequence")
    if type(sequence) is not int or not isinstance(session, str):
        return ["state message without session or sequence"]
    last = connection.sequences.get(session)
    if message["type"] == "printer.state.delta":
        if last is None:
            return ["delta %d before a snapshot of session %s" % (sequence, session)]
        if sequence <= last:
            return ["delta %d after sequence %d" % (sequence, last)]
    elif last is not None and sequence < last:
        return ["snapshot %d after sequence %d" % (sequence, last)]
    connection.sequences[session] = sequence
    return []


def epoch_problems(connection, message):
    """After the welcome every message carries the welcome's connection epoch."""
    if not connection.welcomed or not isinstance(message, dict):
        return []
    if message.get("connectionEpoch") == connection.connection_epoch:
        return []
    return ["%s with connectionEpoch %r after the welcome's %r"
            % (message.get("type"), message.get("connectionEpoch"), connection.connection_epoch)]


def summary(message):
    """One line about a received message."""
    if not isinstance(message, dict):
        return "(not an object)"
    kind = message.get("type")
    data = message.get("data") if isinstance(message.get("data"), dict) else {}
    parts = [str(kind)]
    if message.get("sequence") is not None:
        parts.append("seq=%s" % message["sequence"])
    if kind in ("printer.state.snapshot", "printer.state.delta"):
        status = data.get("status")
        if isinstance(status, dict):
            fields = ["%s.%s" % (name, ",".join(sorted(values))) if isinstance(values, dict) else name
                      for name, values in status.items()]
            parts.append("status=" + " ".join(fields)[:160])
    elif kind == "printer.console.message":
        line = data.get("message")
        text = line.get("message") if isinstance(line, dict) else line
        parts.append(repr(str(text)[:100]))
    elif kind == "printer.console.snapshot":
        lines = data.get("messages") if isinstance(data.get("messages"), list) else []
        parts.append("%d line(s), %d macro(s)" % (len(lines), len(data.get("macros") or [])))
    elif kind and kind.startswith("printer.command."):
        parts.append("%s %s" % (data.get("requestId"), data.get("message")))
    else:
        parts.append("data=" + ",".join(list(data)[:8]))
    return " ".join(parts)


def _welcomes(plan):
    """Whether a connection of this plan gets a welcome for its hello."""
    if plan == "welcome":
        return True
    if not isinstance(plan, dict):
        return False
    return "welcome" in plan or plan.get("close_after") not in (None, "client.hello")


class RelayConnection:
    """One upgrade request and, when accepted, its socket."""

    def __init__(self, number, headers, plan):
        self.number = number
        self.headers = headers                # (name, value) in arrival order
        self.plan = plan
        self.handshake_ok = False
        self.handshake_reason = ""
        self.public_key_pem = None
        self.accepted = False
        self.protocol = None
        self.opened_at = time.monotonic()
        self.closed_at = None
        self.received = []                    # parsed messages (raw text when not JSON)
        self.binary = 0
        self.problems = []                    # envelope problems of received messages
        self.agent_close = None               # (code, reason) of the agent's close frame
        self.close_code = None                # the socket's code at its end
        self.welcomed = False
        self.connection_epoch = None
        self.sequences = {}                   # state session -> last sequence seen
        self.pings_sent = 0                   # by a ping storm
        self.ws = None
        self.transport = None

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def types(self):
        return [m.get("type") if isinstance(m, dict) else None for m in self.received]

    @property
    def open(self):
        return self.accepted and self.closed_at is None


class RelayDouble:
    def __init__(self, echo=False):
        self.loop = None
        self.echo = echo
        self.plans = []
        self.default_plan = "welcome"
        self.grant_version = 1
        # Data of a telemetry.profile.set sent right after each welcome (None: none).
        self.profile = None
        # Credentials the binding completions issued; the upgrade must carry one.
        self.credentials = set()
        self.check_credentials = True
        # The printer id of the hello, used for every message the relay sends.
        self.printer_id = None
        self.connections = []
        self.messages = []                    # (connection, message) in arrival order
        self._condition = threading.Condition()
        self._epochs = itertools.count(int(time.time() * 1000))
        self._pinger = None
        self.ping_seconds = None
        self._storm = None

    # --- serving (on the cloud double's loop) -------------------------------

    async def handle(self, request):
        plan = self.plans.pop(0) if self.plans else self.default_plan
        headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        with self._condition:
            connection = RelayConnection(len(self.connections) + 1, headers, plan)
            self.connections.append(connection)
        ok, reason, pem = verify_relay_headers(request.headers)
        if ok and self.check_credentials and request.headers["X-Quorvel-Credential"] not in self.credentials:
            ok, reason = False, "unknown credential"
        connection.handshake_ok, connection.handshake_reason, connection.public_key_pem = ok, reason, pem
        if isinstance(plan, dict) and "refuse" in plan:
            return self._ended(connection, web.Response(status=plan["refuse"], text="refused"))
        if not ok:
            return self._ended(connection, web.Response(status=401, text=reason))
        ws = web.WebSocketResponse(protocols=(SUBPROTOCOL,), max_msg_size=4 * 1024 * 1024)
        await ws.prepare(request)
        connection.ws = ws
        connection.transport = request.transport
        connection.protocol = ws.ws_protocol
        with self._condition:
            connection.accepted = True
            self._condition.notify_all()
        try:
            while True:
                message = await ws.receive()
                if message.type == aiohttp.WSMsgType.TEXT:
                    await self._text(connection, message.data)
                elif message.type == aiohttp.WSMsgType.BINARY:
                    connection.binary += 1
                elif message.type == aiohttp.WSMsgType.CLOSE:
                    connection.agent_close = (message.data, message.extra)
                    break
                elif message.type in (aiohttp.WSMsgType.CLOSING, aiohttp.WSMsgType.CLOSED,
                                      aiohttp.WSMsgType.ERROR):
                    break
        finally:
            if not ws.closed:
                await ws.close()
            with self._condition:
                connection.close_code = ws.close_code
                connection.closed_at = time.monotonic()
                self._condition.notify_all()
        return ws

    def _ended(self, connection, response):
        with self._condition:
            connection.closed_at = time.monotonic()
            self._condition.notify_all()
        return response

    async def _text(self, connection, text):
        try:
            message = json.loads(text)
        except ValueError:
            message = text
        if isinstance(message, dict) and message.get("type") == "client.hello" and self.printer_id is None:
            self.printer_id = message.get("printerId")
        with self._condition:
            connection.received.append(message)
            connection.problems.extend(envelope_problems(message, self.printer_id))
            connection.problems.extend(sequence_problems(connection, message))
            connection.problems.extend(epoch_problems(connection, message))
            self.messages.append((connection, message))
            self._condition.notify_all()
        if self.echo:
            print("relay[%d] <- %s" % (connection.number, summary(message)), flush=True)
        kind = message.get("type") if isinstance(message, dict) else None
        plan = connection.plan
        if kind == "client.hello" and not connection.welcomed and _welcomes(plan):
            extra = dict(plan.get("welcome", {})) if isinstance(plan, dict) else {}
            await self._welcome(connection, message, extra)
        if isinstance(plan, dict) and plan.get("close_after") == kind:
            code = plan.get("code", 1000)
            if code is None:
                connection.transport.abort()
            elif plan.get("reset"):
                await self._close_and_reset(connection, code, plan.get("reason", ""))
            else:
                await connection.ws.close(code=code, message=plan.get("reason", "").encode())

    async def _close_and_reset(self, connection, code, reason):
        """The close frame, then a TCP reset right behind it."""
        await connection.ws._writer.close(code, reason.encode())
        raw = connection.transport.get_extra_info("socket")
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.transport.abort()

    async def _welcome(self, connection, hello, extra):
        epoch = extra.pop("connectionEpoch", None)
        data = {"grantVersion": self.grant_version}
        data.update(extra or {})
        connection.connection_epoch = epoch if epoch is not None else next(self._epochs)
        welcome = self.envelope("client.welcome", data, connectionEpoch=connection.connection_epoch,
                                replyTo=hello.get("id"))
        await connection.ws.send_str(json.dumps(welcome, separators=(",", ":")))
        connection.welcomed = True
        if self.profile is not None:
            await connection.ws.send_str(json.dumps(self.envelope("telemetry.profile.set", self.profile),
                                                    separators=(",", ":")))

    async def _send(self, connection, payload):
        if isinstance(payload, bytes):
            await connection.ws.send_bytes(payload)
        elif isinstance(payload, str):
            await connection.ws.send_str(payload)
        else:
            await connection.ws.send_str(json.dumps(payload, separators=(",", ":"), ensure_ascii=False,
                                                    allow_nan=True))

    # --- controls (from the test's thread) -----------------------------------

    def _call(self, coroutine, timeout=10.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def envelope(self, kind, data=None, **fields):
        now = int(time.time() * 1000)
        message = {"v": 4, "id": str(uuid.uuid4()), "type": kind, "printerId": self.printer_id,
                   "connectionEpoch": None, "stateSessionId": None, "sequence": None,
                   "timestamp": now, "observedAt": now, "replyTo": None,
                   "data": {} if data is None else data}
        message.update(fields)
        return message

    def current(self, timeout=30.0):
        """The latest accepted connection, waiting for one to open."""
        return self.wait_for(lambda: next((c for c in reversed(self.connections) if c.open), None), timeout,
                             "no open relay connection")

    def send(self, payload, connection=None):
        """Sends a message (dict), a text (str) or a binary frame (bytes)."""
        connection = connection or self.current()
        self._call(self._send(connection, payload))

    def request(self, kind, data=None, connection=None, **fields):
        """Sends a cloud message and returns its id."""
        message = self.envelope(kind, data, **fields)
        self.send(message, connection)
        return message["id"]

    def send_then_close_and_reset(self, payload, code, reason="", connection=None):
        """Sends a message (as `send`), then the close frame and a TCP reset
        right behind it, without waiting for the agent's answer to either."""
        connection = connection or self.current()

        async def run():
            await self._send(connection, payload)
            await self._close_and_reset(connection, code, reason)

        self._call(run())

    def close(self, code=1000, reason="", connection=None):
        connection = connection or self.current()
        self._call(connection.ws.close(code=code, message=reason.encode()))

    def drop(self, connection=None):
        """Ends the transport without a close frame."""
        connection = connection or self.current()

        async def abort():
            connection.transport.abort()

        self._call(abort())

    # --- raw frames and stalled reading (from the test's thread) -------------

    def stop_reading(self, connection=None):
        """The relay reads nothing more of the connection: what the agent
        writes waits in the socket buffers, as with a relay that hangs."""
        connection = connection or self.current()
        self._call(self._on_loop(connection.transport.pause_reading))

    def write_raw(self, data, connection=None):
        """Bytes written to the connection's stream as they are (frames of
        the test's own making; server frames are not masked)."""
        connection = connection or self.current()
        self._call(self._on_loop(connection.transport.write, data))

    def ping_until_stalled(self, connection=None, timeout=60.0):
        """125-byte pings back to back until the agent takes no more of them
        for a second: its read waits on a pong that cannot go out (the
        relay reads nothing). Returns the bytes written."""
        connection = connection or self.current()

        async def flood():
            transport = connection.transport
            batch = PING_FRAME * 400
            written, still_since, last_size = 0, None, -1
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and not transport.is_closing():
                size = transport.get_write_buffer_size()
                if size < 1 << 20:
                    transport.write(batch)
                    written += len(batch)
                    still_since = None
                elif size != last_size:
                    still_since = time.monotonic()
                elif time.monotonic() - still_since >= 1.0:
                    return written
                last_size = size
                await asyncio.sleep(0.01)
            raise AssertionError("relay double: the agent kept taking pings")

        return self._call(flood(), timeout + 5)

    def start_ping_storm(self, connection=None):
        """Pings back to back while the relay goes on reading, until
        stop_ping_storm() or the connection ends."""
        connection = connection or self.current()

        async def storm():
            transport = connection.transport
            batch = PING_FRAME * 20
            while not transport.is_closing():
                if transport.get_write_buffer_size() < 65536:
                    transport.write(batch)
                    with self._condition:
                        connection.pings_sent += 20
                        self._condition.notify_all()
                await asyncio.sleep(0)

        self._storm = asyncio.run_coroutine_threadsafe(storm(), self.loop)

    def stop_ping_storm(self):
        storm, self._storm = self._storm, None
        if storm is not None:
            storm.cancel()

    @staticmethod
    async def _on_loop(function, *args):
        return function(*args)

    def wait_for(self, predicate, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                result = predicate()
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("relay double: %s not reached in %.1f s" % (what, timeout))
                self._condition.wait(min(remaining, 0.2))

    def wait_message(self, kind, connection=None, reply_to=None, timeout=30.0):
        """The first message of `kind` (on `connection`, answering `reply_to`)."""
        def found():
            for source, message in self.messages:
                if connection is not None and source is not connection:
                    continue
                if not isinstance(message, dict):
                    continue
                if kind is not None and message.get("type") != kind:
                    continue
                if reply_to is not None and message.get("replyTo") != reply_to:
                    continue
                return message
            return None
        return self.wait_for(found, timeout, "message %s" % kind)

    def wait_reply(self, request_id, timeout=30.0):
        return self.wait_message(None, reply_to=request_id, timeout=timeout)

    def wait_connections(self, count, timeout=60.0):
        return self.wait_for(lambda: len(self.connections) >= count and self.connections, timeout,
                             "%d relay connections" % count)

    def wait_closed(self, connection, timeout=30.0):
        return self.wait_for(lambda: connection.closed_at is not None, timeout, "relay connection closed")

    # --- the command-line relay's own rhythm ------------------------------------

    async def ping_loop(self):
        while True:
            await asyncio.sleep(self.ping_seconds)
            for connection in list(self.connections):
                if connection.open and connection.welcomed:
                    try:
                        await connection.ws.send_str(json.dumps(self.envelope("heartbeat.ping"),
                                                                separators=(",", ":")))
                    except ConnectionError:
                        pass
