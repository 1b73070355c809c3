"""A private D-Bus system bus and avahi-daemon for the mDNS tests.

The daemon runs in network and mount namespaces of its own: its network holds
only the loopback interface, so nothing is announced beyond this machine, and
its /run/avahi-daemon is private, so it never meets a system daemon."""
import json
import os
import pathlib
import signal
import subprocess
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name=quorvel-e2e
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""

# Run inside the new namespaces: private /run/avahi-daemon, loopback up, then the daemon.
LAUNCHER = """
import os, subprocess, sys
os.makedirs('/run/avahi-daemon', exist_ok=True)
subprocess.run(['/usr/bin/mount', '-t', 'tmpfs', 'tmpfs', '/run/avahi-daemon'], check=True)
subprocess.run(['/usr/sbin/ip', 'link', 'set', 'lo', 'up'], check=True)
os.execv('/usr/sbin/avahi-daemon', ['avahi-daemon', '-f', sys.argv[1],
         '--no-drop-root', '--no-chroot', '--no-rlimits'])
"""

# Run inside the daemon's namespace: one TXT query to the mDNS group on lo,
# answered by unicast (RFC 6762 legacy unicast); prints the strings as JSON.
TXT_QUERY = """
import json, socket, struct, sys
name = sys.argv[1].rstrip(".")
question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\\0"
query = struct.pack(">HHHHHH", 0x5157, 0, 1, 0, 0, 0) + question + struct.pack(">HH", 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.bind(("127.0.0.1", 0))
s.settimeout(5)
s.sendto(query, ("224.0.0.251", 5353))
data = s.recvfrom(9000)[0]
ancount = struct.unpack(">H", data[6:8])[0]
pos = 12 + len(question) + 4
def skip_name(pos):
    while True:
        n = data[pos]
        if n == 0:
            return pos + 1
        if n >= 0xC0:
            return pos + 2
        pos += 1 + n
for _ in range(ancount):
    pos = skip_name(pos)
    rtype, _, _, length = struct.unpack(">HHIH", data[pos:pos + 10])
    pos += 10
    if rtype == 16:
        rdata, strings, i = data[pos:pos + length], [], 0
        while i < len(rdata):
            strings.append(rdata[i + 1:i + 1 + rdata[i]].decode("utf-8"))
            i += 1 + rdata[i]
        print(json.dumps(strings))
        sys.exit(0)
    pos += length
sys.exit("no TXT answer")
"""


def _unescape(label):
    """A DNS label as avahi-browse prints it ("\\032" for a blank, "\\." for a dot), as text."""
    data = label.encode("utf-8")
    out, i = bytearray(), 0
    while i < len(data):
        if data[i:i + 1] == b"\\" and data[i + 1:i + 4].isdigit() and len(data[i + 1:i + 4]) == 3:
            out.append(int(data[i + 1:i + 4]))
            i += 4
        elif data[i:i + 1] == b"\\" and i + 1 < len(data):
            out += data[i + 1:i + 2]
            i += 2
        else:
            out += data[i:i + 1]
            i += 1
    return out.decode("utf-8", "replace")


def available() -> bool:
    return os.geteuid() == 0 and all(os.path.exists(p) for p in (
        "/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse",
        "/usr/bin/unshare", "/usr/sbin/ip", "/usr/bin/mount", "/usr/bin/nsenter"))


class MdnsSandbox:
    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.socket = self.directory / "system_bus_socket"
        self.address = f"unix:path={self.socket}"
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.processes = []

    def start(self):
        bus_config = self.directory / "bus.conf"
        bus_config.write_text(BUS_CONFIG.format(socket=self.socket))
        avahi_config = self.directory / "avahi-daemon.conf"
        avahi_config.write_text(AVAHI_CONFIG)
        self.processes.append(subprocess.Popen(
            ["/usr/bin/dbus-daemon", f"--config-file={bus_config}", "--nofork"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self._wait_for(lambda: self.socket.exists(), "D-Bus did not start")
        self.avahi_log = open(self.directory / "avahi.log", "wb")
        self.processes.append(subprocess.Popen(
            ["/usr/bin/unshare", "--mount", "--net", "--fork", "--kill-child",
             "/usr/bin/python3", "-c", LAUNCHER, str(avahi_config)],
            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", **self.env},
            stdout=self.avahi_log, stderr=subprocess.STDOUT))
        self._wait_for(
            lambda: b"Server startup complete" in (self.directory / "avahi.log").read_bytes(),
            "avahi-daemon did not start")
        return self

    def _wait_for(self, condition, message, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError(message)

    def browse(self, service_type="_quorvel._tcp", timeout=10.0):
        """Resolved records as dicts: name, host, address, port, txt (list, wire order).

        avahi-browse prints TXT strings last first; they are turned back here.
        query_txt() reads the wire order itself."""
        result = subprocess.run(
            ["/usr/bin/avahi-browse", "--resolve", "--terminate", "--parsable", service_type],
            env={"PATH": "/usr/bin:/bin", **self.env},
            capture_output=True, timeout=timeout, check=False)
        records = []
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            fields = line.split(";")
            if fields[0] != "=" or len(fields) < 10:
                continue
            txt = [item.strip('"') for item in fields[9].split('" "')] if fields[9] else []
            txt.reverse()
            records.append({
                "name": _unescape(fields[3]), "type": fields[4], "host": fields[6],
                "address": fields[7], "port": int(fields[8]), "txt": txt})
        return records

    def publish(self, *args, timeout=15.0):
        """Runs avahi-publish with `args` (-s NAME TYPE PORT, or -a HOST ADDRESS)
        until stop(), once the daemon has established what it publishes."""
        log = open(self.directory / f"publish-{len(self.processes)}.log", "w+b")
        process = subprocess.Popen(
            ["/usr/bin/avahi-publish", *args], env={"PATH": "/usr/bin:/bin", **self.env},
            stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(process)
        self._wait_for(lambda: b"Established" in (log.seek(0) or log.read()) or process.poll() is not None,
                       "avahi-publish did not establish its record", timeout)
        log.seek(0)
        output = log.read()
        log.close()
        assert b"Established" in output, output
        return process

    def daemon_pid(self):
        """Process id of avahi-daemon, the child of the unshare process."""
        children = pathlib.Path(f"/proc/{self.processes[1].pid}/task/{self.processes[1].pid}/children")
        return int(children.read_text().split()[0])

    def query_txt(self, instance, timeout=5.0):
        """The TXT strings of a service instance as the daemon sends them:
        a legacy unicast DNS query inside the daemon's network namespace."""
        result = subprocess.run(
            ["/usr/bin/nsenter", f"--net=/proc/{self.daemon_pid()}/ns/net",
             "/usr/bin/python3", "-c", TXT_QUERY, instance],
            capture_output=True, timeout=timeout + 5, check=True)
        return json.loads(result.stdout)

    def stop(self):
        # unshare does not pass SIGTERM on: stop the daemon itself first.
        if len(self.processes) > 1 and self.processes[1].poll() is None:
            try:
                os.kill(self.daemon_pid(), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        if getattr(self, "avahi_log", None):
            self.avahi_log.close()
