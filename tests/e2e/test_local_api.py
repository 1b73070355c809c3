"""The agent's local HTTPS API as a client on the network sees it: identity,
health, the server's TLS versions and HTTP rules, and a clean stop."""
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


def test_a_chunk_size_line_that_never_ends_is_refused_at_once(start_agent):
    agent = start_agent()
    # A bind request, whose body the agent reads, with a chunk extension that
    # goes on for megabytes: refused once it outgrows what a line may hold,
    # long before the body's time limit, not held until then.
    request = (b"POST /local/v3/bind HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n5;ext=" + b"a" * (4 * 1048576))
    with socket.create_connection(("127.0.0.1", agent.port), timeout=20) as raw:
        with agent.tls_context().wrap_socket(raw) as tls:
            try:
                tls.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = b""
            try:
                while chunk := tls.recv(4096):
                    answer += chunk
            except ConnectionResetError:
                pass
    assert answer.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), answer[:200]
    assert answer.endswith(b"\r\n\r\n413: Payload Too Large")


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
