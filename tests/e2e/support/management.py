"""A local management client of the agent: its own P-256 key, grants the
platform signs for it, and the challenge -> verify exchange that opens a
session. Also bringing up a bound agent whose relay connection the cloud
double has authorized, and reading what the relay double received."""
import http.client
import io
import json
import ssl
import time
import urllib.parse
import urllib.request
import warnings
import zipfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from support.agent import bind, health, wait_until
from support.tokens import b64url

ALL_PERMISSIONS = ("remote_gcode", "agent_update", "config_backup", "config_restore")
# Methods each management route refuses, with the Allow header it answers.
WRONG_METHODS = [
    ("GET", "/local/v3/auth/challenge", "POST"),
    ("PUT", "/local/v3/auth/verify", "POST"),
    ("POST", "/local/v3/connection-info", "GET, HEAD"),
    ("GET", "/local/v3/config/backup", "POST"),
    ("DELETE", "/local/v3/config/restore", "POST"),
    ("POST", "/local/v3/remote-gcode", "GET, HEAD, PUT"),
    ("PATCH", "/local/v3/update", "GET, HEAD, POST"),
]


class ClientKey:
    """The key a grant names; it signs the nonce of a challenge."""

    def __init__(self, curve=None):
        self.private_key = ec.generate_private_key(curve or ec.SECP256R1())
        self.public_pem = self.private_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")

    def sign(self, nonce: str) -> str:
        return b64url(self.private_key.sign(nonce.encode("ascii"), ec.ECDSA(hashes.SHA256())))


class LocalClient:
    """Talks to one agent's management routes as a client on the network."""

    def __init__(self, agent, platform_key, device_id, binding_id):
        self.agent = agent
        self.platform_key = platform_key
        self.device_id = device_id
        self.binding_id = binding_id
        self.key = ClientKey()

    def grant(self, permissions=ALL_PERMISSIONS, grant_version=1, key=None, signer=None, ttl=300, drop=(),
              **claims):
        payload = {
            "deviceId": self.device_id,
            "bindingId": self.binding_id,
            "expiresAt": int(time.time()) + ttl,
            "grantVersion": grant_version,
            "clientPublicKey": (key or self.key).public_pem,
            "permissions": list(permissions),
        }
        payload.update(claims)
        for name in drop:
            del payload[name]
        return (signer or self.platform_key).sign(payload)

    def challenge(self):
        status, body = self.call("POST", "/local/v3/auth/challenge")
        assert status == 200, body
        return body

    def verify(self, grant, challenge=None, key=None, **override):
        """Presents a grant with a signature over a (fresh) challenge."""
        challenge = challenge or self.challenge()
        body = {"grant": grant, "challengeId": challenge["challengeId"],
                "clientSignature": (key or self.key).sign(challenge["nonce"])}
        body.update(override)
        return self.call("POST", "/local/v3/auth/verify", body=body)

    def session(self, permissions=ALL_PERMISSIONS, grant_version=1):
        status, body = self.verify(self.grant(permissions, grant_version))
        assert status == 200, body
        assert list(body) == ["sessionToken", "expiresIn"] and body["expiresIn"] == 1800
        return body["sessionToken"]

    def call(self, method, path, token=None, body=None, headers=None):
        """One request; answers (status, parsed JSON or text). A body the
        agent answers without reading may be cut off; the answer is read as
        far as it came."""
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPSConnection("127.0.0.1", self.agent.port, timeout=60,
                                           context=self.agent.tls_context())
        try:
            try:
                conn.request(method, path, body=body, headers=headers)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        if response.getheader("Content-Type", "").startswith("application/json"):
            return response.status, json.loads(data)
        return response.status, data.decode("utf-8")


def authorized(agent, relay, number=1, timeout=30.0):
    """Waits until relay connection `number` (or a later one) is welcomed and
    the agent reports its relay connection authorized; that connection."""
    connection = relay.wait_for(
        lambda: next((c for c in reversed(relay.connections[number - 1:]) if c.open and c.welcomed), None),
        timeout, "a welcomed relay connection")
    wait_until(lambda: health(agent)["cloud"] == "online", timeout, "cloud authorization")
    return connection


def bound_client(start_agent, cloud, platform_key, moonraker, binding_id):
    """An agent on the Moonraker double, bound as `binding_id`, its relay
    connection authorized, and a client with a session holding every
    permission: (agent, identity, connection, client, token)."""
    agent = start_agent(QUORVEL_MOONRAKER_URL=moonraker.url)
    identity = bind(agent, platform_key, binding_id)
    connection = authorized(agent, cloud.relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], binding_id)
    return agent, identity, connection, client, client.session()


def fresh_state(agent, timeout=30.0):
    """Waits until the agent holds a printer state young enough that a route
    asked at once finds it fresh (Moonraker is queried every 2 seconds)."""
    wait_until(lambda: (lambda age: age is not None and 0 <= age <= 2500)(health(agent).get("stateAgeMs")),
               timeout, "a fresh printer state")


def relayed(relay, kind, connection=None):
    """Every message of `kind` the relay received (on `connection`)."""
    with relay._condition:
        return [message for source, message in relay.messages
                if (connection is None or source is connection)
                and isinstance(message, dict) and message.get("type") == kind]


def zip_of(*entries, compression=zipfile.ZIP_DEFLATED):
    """A configuration archive of (name, content) entries, in their order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a duplicate name is what some tests want
        for name, content in entries:
            archive.writestr(name, content)
    return buffer.getvalue()


# The Moonraker double's files, read and written as raw bytes.

def double_file(moonraker, root, path):
    url = f"{moonraker.url}/_double/files/{root}/{urllib.parse.quote(path)}"
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read()


def put_double_file(moonraker, root, path, content: bytes):
    url = f"{moonraker.url}/_double/files/{root}/{urllib.parse.quote(path)}"
    request = urllib.request.Request(url, data=content, method="PUT")
    with urllib.request.urlopen(request, timeout=10) as response:
        response.read()


def double_files(moonraker, root):
    """{path: bytes} of every file of a root, hidden ones too."""
    listing = moonraker.control("GET", f"/_double/files?root={root}")["files"]
    return {entry["path"]: double_file(moonraker, root, entry["path"]) for entry in listing}


def double_requests(moonraker, since=0, method=None, path=None):
    """HTTP requests the double logged from sequence `since` on."""
    entries = moonraker.control("GET", f"/_double/log?since={since}&kind=http")["entries"]
    return [e for e in entries
            if (method is None or e["method"] == method) and (path is None or e["path"].startswith(path))]


def log_mark(moonraker):
    return moonraker.control("GET", "/_double/log?since=0&kind=http")["next"]


def writes(moonraker, since):
    """What the agent changed on the printer since `since`: uploads, deletions
    and G-code scripts, in order."""
    done = []
    for entry in double_requests(moonraker, since):
        if entry["method"] == "POST" and entry["path"] == "/server/files/upload":
            name = next(p["filename"] for p in entry["parts"] if p["filename"] is not None)
            directory = next(p["text"] for p in entry["parts"] if p["name"] == "path")
            done.append(("upload", f"{directory}/{name}" if directory else name))
        elif entry["method"] == "DELETE" and entry["path"].startswith("/server/files/config/"):
            done.append(("delete", entry["path"][len("/server/files/config/"):]))
        elif entry["method"] == "POST" and entry["path"] == "/printer/gcode/script":
            done.append(("gcode", entry["json"]["script"]))
    return done
