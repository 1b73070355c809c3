"""Runs the real quorvel-agent executable and talks to its local HTTPS API."""
import http.client
import json
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import threading
import time

AGENT_BIN = os.environ.get("QUORVEL_AGENT_BIN", "")
# Leaks that libraries keep until exit are not ours to report.
LSAN_SUPPRESSIONS = pathlib.Path(__file__).resolve().parents[2] / "lsan.supp"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8")


class AgentProcess:
    """One agent process. `env` is the whole agent configuration (QUORVEL_*);
    `prefix` runs it through another program that executes it in its place."""

    def __init__(self, env: dict, args=(), extra_env=None, prefix=()):
        if not AGENT_BIN:
            raise RuntimeError("QUORVEL_AGENT_BIN is not set")
        self.port = int(env.get("QUORVEL_LISTEN_PORT", "7130"))
        self.data_dir = pathlib.Path(env["QUORVEL_DATA_DIR"])
        full_env = {"PATH": "/usr/bin:/bin"}
        for key in ("SSL_CERT_FILE", "DBUS_SYSTEM_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                full_env[key] = os.environ[key]
        full_env["LSAN_OPTIONS"] = f"suppressions={LSAN_SUPPRESSIONS}:print_suppressions=0"
        full_env.update(env)
        full_env.update(extra_env or {})
        self.stdout_lines = []
        self.stderr_lines = []
        self._listening = threading.Event()
        self.proc = subprocess.Popen(
            [*prefix, AGENT_BIN, *args], env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, True), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, False), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines, watch_banner):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(line)
            if watch_banner and line.startswith("======== Running on"):
                self._listening.set()
        stream.close()

    def wait_listening(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._listening.wait(0.05):
                return
            if self.proc.poll() is not None:
                break
        raise AssertionError(
            f"agent did not start (status {self.proc.poll()}):\n"
            + "\n".join(self.stdout_lines + self.stderr_lines))

    def wait_exit(self, timeout=90.0) -> int:
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return status

    def stop(self, timeout=90.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def sanitizer_reports(self):
        """Lines of standard error in which a sanitizer reported a fault."""
        return [line for line in self.stderr_lines if any(r in line for r in SANITIZER_REPORTS)]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    # Local API ----------------------------------------------------------

    def tls_context(self, minimum=None, maximum=None):
        # The device certificate is self-signed; clients pin it by digest, so
        # the tests do not verify the chain here.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if minimum:
            context.minimum_version = minimum
        if maximum:
            context.maximum_version = maximum
        return context

    def request(self, method, path, body=None, headers=None, timeout=30.0, context=None):
        conn = http.client.HTTPSConnection(
            "127.0.0.1", self.port, timeout=timeout, context=context or self.tls_context())
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode("utf-8")
                headers = {"Content-Type": "application/json", **(headers or {})}
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return Response(response.status, response.reason, dict(response.getheaders()), data)
        finally:
            conn.close()

    def get_json(self, path):
        response = self.request("GET", path)
        return response.status, response.json()


def wait_until(predicate, timeout=30.0, what="condition", interval=0.05):
    """The predicate's first true result, checked every `interval` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached in {timeout} s")
        time.sleep(interval)


def health(agent):
    return agent.request("GET", "/local/v3/health").json()


def bind(agent, platform_key, binding_id="bnd_e2e_0001"):
    """Binds the agent with a ticket the platform key signs; its identity."""
    _, identity = agent.get_json("/local/v3/identity")
    ticket = platform_key.binding_ticket(identity, binding_id=binding_id)
    response = agent.request("POST", "/local/v3/bind", body={"bindingTicket": ticket})
    assert response.status == 200, "\n".join([response.text, "agent's standard error:", *agent.stderr_lines])
    return identity
