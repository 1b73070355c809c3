"""Floods of the local HTTPS API from one or many addresses, played as a
flooding client plays them (a connection that ends is opened again at once;
challenges asked back to back), against the clients of another address."""
import asyncio
import http.client
import json
import threading
import time

from support.agent import bind, wait_until
from support.management import LocalClient, authorized

# A bind request whose body never comes: the agent waits for it.
STALLED_BIND = (b"POST /local/v3/bind HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\n\r\n")
CAP_WARNING = ("warning: the local HTTPS server has 128 connections open, its limit; each new one replaces the "
               "longest idle one, else one finished or stalled, of the address holding most, if that is at least "
               "two more than the newcomer's, or is closed while there is none")


class StalledBodyFlood:
    """Clients that each hold one stalled bind request, from their own
    addresses, and open the next one the moment the last one ends."""

    def __init__(self, agent, sources, per_source):
        self.agent = agent
        self.clients = [source for source in sources for _ in range(per_source)]
        self.in_place = 0      # requests sent, their connection still open
        self.gave_way = 0      # answered 408: their place went to another client
        self.attempts = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._ended = threading.Event()

    def __enter__(self):
        self._thread.start()
        self._running = asyncio.run_coroutine_threadsafe(self._run(), self._loop)
        return self

    def __exit__(self, *exc):
        self._running.cancel()
        assert self._ended.wait(30), "the flood did not end"
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    async def _run(self):
        clients = [asyncio.ensure_future(self._client(source)) for source in self.clients]
        try:
            await asyncio.gather(*clients)
        finally:
            for client in clients:
                client.cancel()
            await asyncio.gather(*clients, return_exceptions=True)
            self._ended.set()

    async def _client(self, source):
        context = self.agent.tls_context()
        while True:
            self.attempts += 1
            writer = None
            answer = b""
            try:
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", self.agent.port, ssl=context, local_addr=(source, 0), ssl_handshake_timeout=30)
                writer.write(STALLED_BIND)
                await writer.drain()
                self.in_place += 1
                try:
                    while chunk := await reader.read(4096):
                        answer += chunk
                finally:
                    self.in_place -= 1
            except (OSError, asyncio.TimeoutError):  # ssl.SSLError is an OSError
                pass
            finally:
                if writer is not None:
                    writer.transport.abort()
            if answer.startswith(b"HTTP/1.1 408 "):
                self.gave_way += 1


def _health_from_another_address(agent):
    """Seconds until /local/v3/health was answered, or the failure: one try."""
    started = time.monotonic()
    try:
        response = agent.request("GET", "/local/v3/health", timeout=10)
    except (OSError, http.client.HTTPException) as error:
        return None, f"{type(error).__name__}: {error}"
    return time.monotonic() - started, response.status


def test_a_flood_of_stalled_bodies_that_reconnects_at_once_locks_no_one_else_out(start_agent):
    agent = start_agent()
    # Every place of the server: 16 addresses, 8 requests each.
    with StalledBodyFlood(agent, [f"127.0.0.{n}" for n in range(2, 18)], 8) as flood:
        wait_until(lambda: flood.in_place == 128, timeout=60, what="128 stalled requests in place")
        # Its requests stall from the moment they are in place: the first
        # answer that a stalled request made room for may wait for the stall
        # time, and the later ones find the requests placed after it stalled.
        wait_until(lambda: _health_from_another_address(agent)[1] == 503 and flood.gave_way > 0, timeout=30,
                   interval=0.1, what="a first health answer that a stalled request made room for")
        # From here on every health request is answered within 2 s, at once,
        # while the flood takes each place it gives up straight back.
        answers = []
        started = time.monotonic()
        while (now := time.monotonic()) - started < 32:
            time.sleep(max(0.0, started + 0.3 * len(answers) - now))
            answers.append(_health_from_another_address(agent))
        late = [answer for answer in answers if answer[0] is None or answer[0] > 2.0 or answer[1] != 503]
        assert late == [], f"{len(late)} of {len(answers)} health requests not answered within 2 s: {late[:5]}"
        # The flood held its places throughout: it gave one up for each probe.
        print(f"{len(answers)} health requests, slowest {max(a[0] for a in answers):.2f} s; "
              f"the flood gave way {flood.gave_way} times in {flood.attempts} connections")
        assert flood.gave_way >= len(answers) // 2
        assert flood.in_place >= 120
    assert CAP_WARNING in agent.stderr_lines
    # Clients that left mid-body are no failure of the bind route.
    assert agent.stop() == 0
    assert [line for line in agent.stderr_lines if line.startswith("error:")] == []


def _challenges_from(agent, source, stop, count):
    """Asks challenges back to back on one kept-alive connection from
    `source` until `stop` is set; counts them in count[0]."""
    conn = http.client.HTTPSConnection("127.0.0.1", agent.port, timeout=30, context=agent.tls_context(),
                                       source_address=(source, 0))
    try:
        while not stop.is_set():
            conn.request("POST", "/local/v3/auth/challenge")
            response = conn.getresponse()
            body = response.read()
            assert response.status == 200, body
            count[0] += 1
    finally:
        conn.close()


def _call_from(agent, source, path, body=None):
    """POST `path` from `source`: (status, text)."""
    conn = http.client.HTTPSConnection("127.0.0.1", agent.port, timeout=30, context=agent.tls_context(),
                                       source_address=(source, 0))
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request("POST", path, body=None if body is None else json.dumps(body), headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8")
    finally:
        conn.close()


def test_a_flood_of_challenges_voids_no_other_clients_login(start_agent, cloud, platform_key):
    agent = start_agent()
    identity = bind(agent, platform_key, "bnd_e2e_floods01")
    authorized(agent, cloud.relay)
    client = LocalClient(agent, platform_key, identity["deviceId"], "bnd_e2e_floods01")
    grant = client.grant()
    flooder = "127.0.0.2"
    # The flooding address's own challenge, taken before its flood.
    own = _call_from(agent, flooder, "/local/v3/auth/challenge")
    assert own[0] == 200
    own = json.loads(own[1])

    stop = threading.Event()
    counts = [[0] for _ in range(4)]
    flooders = [threading.Thread(target=_challenges_from, args=(agent, flooder, stop, count), daemon=True)
                for count in counts]
    for thread in flooders:
        thread.start()
    try:
        # Another client's challenge, then its signature 2 s later, while one
        # address asks far more challenges than the agent keeps in all.
        wait_until(lambda: sum(c[0] for c in counts) > 0, what="the flood under way")
        challenge = client.challenge()
        taken = time.monotonic()
        since = sum(c[0] for c in counts)
        wait_until(lambda: time.monotonic() - taken >= 2 and sum(c[0] for c in counts) - since > 4200,
                   timeout=25, interval=0.05, what="4200 challenges of the flood in 2 s or more")
        status, body = client.verify(grant, challenge)
        assert status == 200, body
        assert list(body) == ["sessionToken", "expiresIn"]
        assert client.call("GET", "/local/v3/connection-info", token=body["sessionToken"])[0] == 200
    finally:
        stop.set()
        for thread in flooders:
            thread.join(30)
    # The flood voided its own address's older challenges.
    signed = {"grant": grant, "challengeId": own["challengeId"], "clientSignature": client.key.sign(own["nonce"])}
    assert _call_from(agent, flooder, "/local/v3/auth/verify", signed) == (401, "Challenge is invalid or expired")
