"""The agent's local HTTPS API as a client on the network sees it: identity,
health, the server's TLS versions and HTTP rules, and a clean stop."""
import http.client
import select
import signal
import socket
import ssl
import warnings

import pytest

from conftest import DEVICE_ID, PRINTER_ID
from support.agent import wait_until

IDENTITY_KEYS = ["deviceId", "printerId", "protocol", "agent", "binding",
                 "spkiSha256", "tlsSpkiSha256", "publicKey"]


def test_identity_and_health_of_an_unbound_agent(start_agent):
    agent = start_agent()
    status, identity = agent.get_json("/local/v3/identity")
    assert status == 200
    assert list(identity) == IDENTITY_KEYS
    assert identity["deviceId"] == DEVICE_ID
    assert identity["printerId"] == PRINTER_ID
    assert identity["protocol"] == 3 and isinstance(identity["protocol"], int)
    assert identity["agent"] == "0.0.32"
    assert identity["binding"] == "unbound"
    assert len(identity["spkiSha256"]) == 44 and len(identity["tlsSpkiSha256"]) == 44
    assert identity["publicKey"].startswith("-----BEGIN PUBLIC KEY-----\n")

    response = agent.request("GET", "/local/v3/health")
    assert response.status == 503
    assert response.headers["Content-Type"].startswith("application/json")
    health = response.json()
    assert list(health) == ["status", "binding", "moonraker", "cloud", "stateAgeMs", "tasks", "lastErrors"]
    assert health["status"] == "degraded"
    assert health["binding"] == "unbound"
    assert health["cloud"] == "offline"
    assert health["tasks"] == {"state": "stopped", "cloud": "stopped", "discovery": "running"}
    assert list(health["lastErrors"]) == ["moonraker", "cloud", "discovery"]
    assert health["lastErrors"]["moonraker"] == "" and health["lastErrors"]["cloud"] == ""
    # The local API's own formatting: ", " and ": " separators.
    assert b'"status": "degraded", ' in response.body

    # The identity survives a restart: same keys from the data directory.
    agent.stop()
    again = start_agent()
    assert again.get_json("/local/v3/identity")[1] == identity


def _tls_client(version):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    # Let the client offer old versions, so the refusal is the server's own.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version = version
        context.maximum_version = version
    return context


def test_tls_1_2_and_1_3_without_a_client_certificate_only(start_agent):
    agent = start_agent()
    for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
        with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as raw:
            with _tls_client(version).wrap_socket(raw) as tls:
                assert tls.version() == name
        assert agent.request("GET", "/local/v3/identity", context=_tls_client(version)).status == 200
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old = ssl.TLSVersion.TLSv1_1
    with socket.create_connection(("127.0.0.1", agent.port), timeout=10) as raw:
        with pytest.raises(ssl.SSLError) as refused:
            _tls_client(old).wrap_socket(raw)
    assert refused.value.reason == "TLSV1_ALERT_PROTOCOL_VERSION"


def test_head_unknown_paths_wrong_methods_and_body_limit(start_agent):
    agent = start_agent()
    head = agent.request("HEAD", "/local/v3/health")
    assert head.status == 503
    assert head.body == b""
    assert int(head.headers["Content-Length"]) > 0
    assert agent.request("DELETE", "/local/v3/update").status == 405
    assert agent.request("GET", "/local/v3/bind").status == 405
    missing = agent.request("GET", "/local/v3/nothing")
    assert missing.status == 404
    # Management routes exist and refuse an unbound agent.
    assert agent.request("GET", "/local/v3/remote-gcode").status == 403

    # The bind route reads its body: 1048576 bytes are refused, one less is read.
    too_big = agent.request("POST", "/local/v3/bind", body=b" " * 1048576,
                            headers={"Content-Type": "application/json"})
    assert too_big.status == 413
    read = agent.request("POST", "/local/v3/bind", body=b" " * 1048575,
                         headers={"Content-Type": "application/json"})
    assert read.status == 401

    # A kept-alive request whose body is too large to skip (and more than the
    # socket buffers hold) is still answered whole: the server reads the rest
    # before it closes, no reset.
    refused = agent.request("POST", "/local/v3/config/restore", body=b" " * (15 * 1048576))
    assert (refused.status, refused.text) == (403, "Agent is not bound")
    assert refused.headers["Connection"] == "close"


def _closed_by_peer(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def test_a_host_holding_idle_sockets_locks_no_one_else_out(start_agent):
    agent = start_agent()
    crowd = []
    try:
        # More idle sockets than the server's cap, from one address.
        for _ in range(140):
            crowd.append(socket.create_connection(("127.0.0.1", agent.port), timeout=10,
                                                  source_address=("127.0.0.2", 0)))
        # That address keeps its share of 8: each new socket replaced its oldest.
        wait_until(lambda: sum(map(_closed_by_peer, crowd)) == 132, what="the crowd's oldest sockets closed")
        assert not any(map(_closed_by_peer, crowd[-8:]))
        assert agent.request("GET", "/local/v3/identity", timeout=10).status == 200
        assert agent.request("GET", "/local/v3/health", timeout=10).status == 503
        warning = ("warning: 127.0.0.2 has 8 connections open to the local HTTPS server, the limit for one "
                   "address; each new one replaces its longest idle one, else one finished or stalled, or is "
                   "closed while there is none")
        wait_until(lambda: warning in agent.stderr_lines, what="the warning")
        assert agent.stderr_lines.count(warning) == 1
    finally:
        for sock in crowd:
            sock.close()


STALLED_BIND = (b"POST /local/v3/bind HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")


def _stalled_bind(agent, source):
    """A bind request from `source` whose body never comes, once the agent waits for it."""
    raw = socket.create_connection(("127.0.0.1", agent.port), timeout=10, source_address=(source, 0))
    tls = agent.tls_context().wrap_socket(raw)
    tls.sendall(STALLED_BIND)
    assert tls.recv(4096).startswith(b"HTTP/1.1 100 ")
    return tls


def _answered(agent, path):
    """The agent's answer to a new connection, or None when it is closed unanswered."""
    try:
        return agent.request("GET", path, timeout=10)
    except (OSError, http.client.HTTPException):
        return None


def _rest(tls):
    data = b""
    while chunk := tls.recv(4096):
        data += chunk
    return data


def test_stalled_bodies_from_many_addresses_lock_no_one_else_out(start_agent):
    agent = start_agent()
    sources = [f"127.0.0.{n}" for n in range(2, 18)]
    # Every place of the server (16 addresses, 8 each) holds a bind request
    # whose body never comes.
    stalled = [(source, _stalled_bind(agent, source)) for source in sources for _ in range(8)]
    gave_way = 0
    try:
        for _ in range(6):
            # Another client is served: a request that has sent nothing for a
            # while gives its place. The first probes may come before any
            # has; the old server refused every probe for the 30 s body time.
            health = wait_until(lambda: _answered(agent, "/local/v3/health"), timeout=10, interval=0.1,
                                what="a health answer while the places hold stalled bodies")
            assert health.status == 503
            # The one that gave way is answered 408, and the stalling client
            # takes its place straight back.
            wait_until(lambda: select.select([tls for _, tls in stalled], [], [], 0)[0], timeout=10,
                       what="the answer to the request that gave way")
            readable = set(select.select([tls for _, tls in stalled], [], [], 0)[0])
            for index, (source, tls) in enumerate(stalled):
                if tls in readable:
                    assert _rest(tls).startswith(b"HTTP/1.1 408 Request Timeout\r\n")
                    tls.close()
                    stalled[index] = (source, _stalled_bind(agent, source))
                    gave_way += 1
        assert gave_way >= 6
        cap = ("warning: the local HTTPS server has 128 connections open, its limit; each new one replaces the "
               "longest idle one, else one finished or stalled, or is closed while there is none")
        assert agent.stderr_lines.count(cap) == 1
    finally:
        for _, tls in stalled:
            tls.close()
    # Clients that left mid-body are no failure of the bind route.
    assert agent.stop() == 0
    assert [line for line in agent.stderr_lines if line.startswith("error:")] == []


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_stops_the_agent_cleanly(start_agent, number):
    agent = start_agent()
    assert agent.stdout_lines[:2] == [
        f"======== Running on https://127.0.0.1:{agent.port} ========", "(Press CTRL+C to quit)"]
    agent.proc.send_signal(number)
    assert agent.wait_exit(60) == 0
    assert agent.sanitizer_reports() == []
    hangup = "warning: SIGHUP received: stopping as for SIGTERM"
    assert (hangup in agent.stderr_lines) == (number == signal.SIGHUP)


def test_the_agent_serves_without_an_mdns_daemon(start_agent, tmp_path):
    agent = start_agent(extra_env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"})
    assert agent.get_json("/local/v3/identity")[0] == 200
    body = agent.get_json("/local/v3/health")[1]
    assert body["tasks"]["discovery"] == "running"
    # Nothing is registered, and health says why.
    assert body["lastErrors"]["discovery"].startswith("mDNS daemon is not available"), body
    assert any("mDNS advertisement failed" in line for line in agent.stderr_lines)
