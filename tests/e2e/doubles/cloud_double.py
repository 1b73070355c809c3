"""A stand-in for the Quorvel Cloud HTTP API and its relay WebSocket, served
over TLS from the test authority. It records every request with its headers
and checks the device signature on each one with a verifier of its own; the
relay at "/ws/v4/device" is `relay` (doubles/relay_double.py).

Run in-process: CloudDouble(cert, key).start() serves on its own event-loop
thread; tests script answers through `binding_answers` and read `requests`.
Run alone (scripts/run):  cloud_double.py --cert FILE --key FILE [--port N] [--port-file PATH]
[--moonraker-url URL] serves until SIGTERM or SIGINT, confirms every signed
binding, welcomes every relay connection with a dashboard profile and prints
one line per message the relay receives. There, POST /_double/command with
{"name": ..., "parameters": {...}} sends that command to the connected agent
and answers its result and the Moonraker requests it caused (read from the
Moonraker double's log at URL)."""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import signal
import threading
import time
import urllib.request
import uuid

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

try:
    from .relay_double import RelayDouble
    from .tls_app import ThreadedTlsApp
except ImportError:  # run as a script
    from relay_double import RelayDouble
    from tls_app import ThreadedTlsApp


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_device_signature(method, path, headers, body: bytes):
    """Checks the signed device headers of one request. Returns (ok, reason, public key)."""
    names = ("X-Quorvel-Device", "X-Quorvel-Timestamp", "X-Quorvel-Nonce",
             "X-Quorvel-Public-Key", "X-Quorvel-Signature")
    missing = [n for n in names if n not in headers]
    if missing:
        return False, "missing " + ",".join(missing), None
    try:
        pem = base64.b64decode(headers["X-Quorvel-Public-Key"], validate=True)
        public_key = serialization.load_pem_public_key(pem)
        if not isinstance(public_key, ed25519.Ed25519PublicKey):
            return False, "public key is not Ed25519", None
        signed = "\n".join([
            headers["X-Quorvel-Device"], headers["X-Quorvel-Timestamp"],
            headers["X-Quorvel-Nonce"], headers["X-Quorvel-Public-Key"],
            method.upper(), path, hashlib.sha256(body).hexdigest()]).encode("ascii")
        public_key.verify(_b64url_decode(headers["X-Quorvel-Signature"]), signed)
        return True, "", public_key
    except InvalidSignature:
        return False, "bad signature", None
    except (ValueError, TypeError) as error:
        return False, f"malformed: {error}", None


def spki_sha256(public_key) -> str:
    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


class RecordedRequest:
    def __init__(self, method, path, query, headers, body, signature_ok, signature_reason):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers            # list of (name, value) in arrival order
        self.body = body
        self.signature_ok = signature_ok
        self.signature_reason = signature_reason

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class CloudDouble(ThreadedTlsApp):
    name = "cloud double"

    def __init__(self, cert_file, key_file, host="127.0.0.1", port=0):
        super().__init__(cert_file, key_file, host, port)
        self.requests = []
        # Scripted answers to binding completions, used first to last; when empty,
        # a correct confirmation is built from the request itself.
        self.binding_answers = []
        self.grant_version = 1
        # Seconds the binding completion waits before it answers.
        self.binding_delay = 0.0
        self.relay = RelayDouble()
        # Configuration backups by id (bytes as uploaded). Scripted answers to
        # uploads and downloads are used first to last, like binding_answers.
        self.backups = {}
        self.backup_answers = []
        self.download_answers = []
        # While set to a threading.Event, a backup upload is recorded and then
        # answered only once the event is set (or after 60 s).
        self.backup_hold = None
        # POST /_double/command, for local runs only; the Moonraker double
        # whose log it reports (None: not reported).
        self.command_endpoint = False
        self.moonraker_url = None

    @property
    def ws_url(self):
        return f"wss://localhost:{self.port}/ws/v4/device"

    # --- serving ---------------------------------------------------------

    def make_app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_post("/api/v3/device-bindings/{binding_id}/complete", self._binding_complete)
        app.router.add_get("/ws/v4/device", self.relay.handle)
        app.router.add_put("/api/v3/device/config-backup", self._backup_upload)
        app.router.add_get("/api/v3/device/config-backups/{backup_id}/download", self._backup_download)
        if self.command_endpoint:
            app.router.add_post("/_double/command", self._command)
        app.router.add_route("*", "/{tail:.*}", self._fallback)
        return app

    async def on_started(self):
        self.relay.loop = asyncio.get_running_loop()
        if self.relay.ping_seconds:
            self.relay._pinger = asyncio.ensure_future(self.relay.ping_loop())

    def on_stopping(self):
        if self.relay._pinger is not None:
            self._loop.call_soon_threadsafe(self.relay._pinger.cancel)

    async def _record(self, request):
        body = await request.read()
        ok, reason, public_key = verify_device_signature(
            request.method, request.path, request.headers, body)
        recorded = RecordedRequest(
            request.method, request.path, request.query_string,
            [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
            body, ok, reason)
        self.requests.append(recorded)
        return recorded, public_key

    # --- routes ----------------------------------------------------------

    async def _binding_complete(self, request):
        recorded, public_key = await self._record(request)
        if self.binding_delay:
            await asyncio.sleep(self.binding_delay)
        if self.binding_answers:
            answer = self.binding_answers.pop(0)
            if callable(answer):
                answer = answer(recorded)
            status, body, headers = answer
            if isinstance(body, (dict, list)) or body is None:
                body = json.dumps(body).encode("utf-8") if body is not None else b""
            return web.Response(status=status, body=body, headers=headers or {})
        if not recorded.signature_ok:
            return web.json_response({"detail": "Device signature is invalid"}, status=401)
        sent = json.loads(recorded.body)
        # The relay admits the credential this completion confirms.
        self.relay.credentials.add(sent.get("deviceCredential"))
        return web.json_response({
            "bindingId": request.match_info["binding_id"],
            "agentDeviceSpkiSha256": spki_sha256(public_key),
            "agentTlsSpkiSha256": sent.get("tlsSpkiSha256"),
            "grantVersion": self.grant_version,
        })

    @staticmethod
    def _scripted(answers, recorded):
        answer = answers.pop(0)
        if callable(answer):
            answer = answer(recorded)
        status, body, headers = answer
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
            headers = {"Content-Type": "application/json", **(headers or {})}
        return web.Response(status=status, body=body or b"", headers=headers or {})

    async def _backup_upload(self, request):
        recorded, _ = await self._record(request)
        hold = self.backup_hold
        if hold is not None:
            await asyncio.get_running_loop().run_in_executor(None, hold.wait, 60)
        if self.backup_answers:
            return self._scripted(self.backup_answers, recorded)
        if not recorded.signature_ok:
            return web.json_response({"detail": "Device signature is invalid"}, status=401)
        backup_id = str(uuid.uuid4())
        self.backups[backup_id] = recorded.body
        return web.json_response({"backupId": backup_id, "sizeBytes": len(recorded.body)}, status=201)

    async def _backup_download(self, request):
        recorded, _ = await self._record(request)
        if self.download_answers:
            return self._scripted(self.download_answers, recorded)
        if not recorded.signature_ok:
            return web.json_response({"detail": "Device signature is invalid"}, status=401)
        archive = self.backups.get(request.match_info["backup_id"])
        if archive is None:
            return web.json_response({"detail": "Backup not found"}, status=404)
        return web.Response(body=archive, content_type="application/zip")

    # The Moonraker requests of remote commands, as scripts/run shows them.
    COMMAND_REQUEST_PATHS = ("/printer/gcode/script", "/printer/emergency_stop", "/printer/print/start")

    def _moonraker_log(self, since):
        url = "%s/_double/log?kind=http&since=%d" % (self.moonraker_url, since)
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.load(answer)

    def _command_requests(self, entries):
        return ["%s %s %s" % (e["method"], e["path"], e.get("body_text") or "") for e in entries
                if e["path"] in self.COMMAND_REQUEST_PATHS or e["path"].startswith("/server/job_queue/")
                or (e["method"] == "DELETE" and e["path"].startswith("/server/files/"))]

    async def _command(self, request):
        """Sends one command request on the open relay connection and answers
        the agent's result once it arrives."""
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = None
        if not isinstance(body, dict) or not isinstance(body.get("name"), str):
            return web.json_response({"error": 'a JSON object with a "name" is required'}, status=400)
        connection = next((c for c in reversed(self.relay.connections) if c.open and c.welcomed), None)
        if connection is None:
            return web.json_response({"error": "no agent is connected to the relay"}, status=503)
        loop = asyncio.get_running_loop()
        since = None
        if self.moonraker_url:
            since = (await loop.run_in_executor(None, self._moonraker_log, 1 << 62))["next"]
        data = {"requestId": body.get("requestId") or "run-" + uuid.uuid4().hex[:12], "name": body["name"],
                "parameters": body.get("parameters", {}),
                "expiresAt": int(time.time() * 1000) + int(body.get("ttlMs", 5000))}
        message = self.relay.envelope("printer.command.request", data)
        await self.relay._send(connection, message)
        deadline = loop.time() + 20
        reply = None
        while reply is None and loop.time() < deadline:
            reply = next((m for m in list(connection.received)
                          if isinstance(m, dict) and m.get("replyTo") == message["id"]), None)
            if reply is None:
                await asyncio.sleep(0.05)
        if reply is None:
            return web.json_response({"request": data, "error": "no result within 20 s"}, status=504)
        answer = {"request": data, "result": reply["data"]}
        if since is not None:
            log = await loop.run_in_executor(None, self._moonraker_log, since)
            answer["moonraker"] = self._command_requests(log["entries"])
        return web.json_response(answer)

    async def _fallback(self, request):
        await self._record(request)
        return web.json_response({"detail": "Not found"}, status=404)


# What scripts/run asks the agent to relay.
DASHBOARD_PROFILE = {
    "profile": "dashboard",
    "objects": {
        "print_stats": ["state", "filename", "print_duration", "total_duration", "filament_used"],
        "virtual_sdcard": ["is_active", "progress"],
        "display_status": ["progress", "message"],
        "toolhead": ["position", "homed_axes", "extruder"],
        "extruder": ["temperature", "target", "power"],
        "heater_bed": ["temperature", "target", "power"],
        "fan": ["speed"],
        "webhooks": ["state", "state_message"],
    },
}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Quorvel Cloud double for local runs")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="receives the bound port once the socket listens")
    parser.add_argument("--moonraker-url", help="the Moonraker double whose requests /_double/command reports")
    args = parser.parse_args(argv)
    double = CloudDouble(args.cert, args.key, args.host, args.port)
    double.command_endpoint = True
    double.moonraker_url = args.moonraker_url
    double.relay.echo = True
    double.relay.profile = DASHBOARD_PROFILE
    double.relay.ping_seconds = 20
    # A binding from an earlier run of the agent is admitted too.
    double.relay.check_credentials = False
    double.start()
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="ascii") as handle:
            handle.write(str(double.port))
        os.replace(temporary, args.port_file)
    print(f"cloud double on {double.base_url}", flush=True)
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    while not stop.wait(1.0):
        pass
    double.stop()


if __name__ == "__main__":
    main()
