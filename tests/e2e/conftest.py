"""Fixtures of the end-to-end suite: a test authority, the platform key, the
cloud and Moonraker doubles, and a factory that runs the real agent on a free loopback port."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from doubles.cloud_double import CloudDouble  # noqa: E402
from doubles.moonraker_double import MoonrakerDouble  # noqa: E402
from support import mdns  # noqa: E402
from support.agent import AgentProcess, free_port  # noqa: E402
from support.pki import TestAuthority  # noqa: E402
from support.tokens import PlatformKey  # noqa: E402

DEVICE_ID = "qv_e2e_device01"
PRINTER_ID = "prn_e2e_printer01"


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    return TestAuthority(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def platform_key(tmp_path_factory):
    return PlatformKey(tmp_path_factory.mktemp("platform"))


@pytest.fixture
def cloud(authority):
    cert, key = authority.issue_server("localhost")
    double = CloudDouble(cert, key).start()
    yield double
    double.stop()


@pytest.fixture
def moonraker():
    double = MoonrakerDouble().start()
    yield double
    double.stop()


@pytest.fixture
def agent_env(tmp_path, platform_key, cloud):
    """A complete, valid agent configuration pointing at the doubles."""
    data_dir = tmp_path / "data"
    data_dir.mkdir(mode=0o700)
    return {
        "QUORVEL_DEVICE_ID": DEVICE_ID,
        "QUORVEL_PRINTER_ID": PRINTER_ID,
        "QUORVEL_MOONRAKER_URL": f"http://127.0.0.1:{free_port()}",
        "QUORVEL_LISTEN_HOST": "127.0.0.1",
        "QUORVEL_LISTEN_PORT": str(free_port()),
        "QUORVEL_DATA_DIR": str(data_dir),
        "QUORVEL_CLOUD_WS_URL": cloud.ws_url,
        "QUORVEL_CLOUD_HTTP_URL": cloud.base_url,
        "QUORVEL_PLATFORM_PUBLIC_KEY": str(platform_key.public_path),
    }


@pytest.fixture
def start_agent(agent_env, authority):
    """start_agent(**overrides) -> a listening AgentProcess; stopped at teardown."""
    started = []

    def start(args=(), extra_env=None, wait=True, **overrides):
        env = {**agent_env, **{k: str(v) for k, v in overrides.items()}}
        env["SSL_CERT_FILE"] = str(authority.ca_file)
        agent = AgentProcess(env, args=args, extra_env=extra_env)
        started.append(agent)
        if wait:
            agent.wait_listening()
        return agent

    yield start
    # Every agent ends with a clean stop: status 0 and no sanitizer report.
    failures = []
    for agent in started:
        if agent.proc.poll() is None:
            status = agent.stop()
            if status != 0:
                failures.append(f"agent stopped with status {status}")
        failures.extend(agent.sanitizer_reports())
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


@pytest.fixture
def mdns_sandbox(tmp_path_factory):
    if not mdns.available():
        pytest.skip("mDNS tests need root, dbus-daemon, avahi-daemon and unshare")
    sandbox = mdns.MdnsSandbox(tmp_path_factory.mktemp("mdns")).start()
    yield sandbox
    sandbox.stop()
