#!/usr/bin/python3
"""Checks a built quorvel-agent package: its control data and file list with
dpkg-deb, an install into a scratch root (nothing on this machine changes),
and what its maintainer scripts ask of systemd.

  check_package.py PACKAGE.deb
The scratch-root install needs root and is skipped without it."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

DEB = None
NAME = "quorvel-agent"


def run(arguments, **options):
    return subprocess.run(arguments, check=True, capture_output=True, text=True, **options)


def fake_systemctl(directory):
    """A systemctl that only records its calls."""
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    log = directory / "systemctl.log"
    script = bin_dir / "systemctl"
    script.write_text(f'#!/bin/sh\necho "$*" >> {log}\n', encoding="ascii")
    script.chmod(0o755)
    return bin_dir, log


def calls(log):
    return log.read_text(encoding="ascii").splitlines() if log.exists() else []


class Package(unittest.TestCase):
    def test_control_fields(self):
        info = run(["/usr/bin/dpkg-deb", "--info", DEB]).stdout
        self.assertIn(" new Debian package", info)
        field = lambda name: run(["/usr/bin/dpkg-deb", "--field", DEB, name]).stdout.strip()
        self.assertEqual(field("Package"), NAME)
        version, arch = pathlib.Path(DEB).stem.split("_")[1:]
        self.assertEqual(field("Version"), version)
        self.assertEqual(field("Architecture"), arch)
        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        for needed in ("libc6", "libssl3", "curl", "gnupg", "systemd"):
            self.assertIn(needed, depends)
        for script in ("postinst", "prerm", "postrm", "conffiles"):
            self.assertIn(script, info)

    def test_contents(self):
        listing = run(["/usr/bin/dpkg-deb", "--contents", DEB]).stdout.splitlines()
        entries = {}
        for line in listing:
            parts = line.split()
            entries[parts[-1].lstrip(".")] = (parts[0], parts[1])
        expected = {
            "/usr/bin/quorvel-agent": "-rwxr-xr-x",
            "/lib/systemd/system/quorvel-agent.service": "-rw-r--r--",
            "/lib/systemd/system/quorvel-agent-update.path": "-rw-r--r--",
            "/lib/systemd/system/quorvel-agent-update.service": "-rw-r--r--",
            "/usr/lib/quorvel-agent/defaults.env": "-rw-r--r--",
            "/etc/quorvel-agent/agent.env": "-rw-r--r--",
            "/usr/share/quorvel-agent/quorvel-agent-release.asc": "-rw-r--r--",
            "/var/lib/quorvel-agent/": "drwx------",
        }
        for path, mode in expected.items():
            self.assertIn(path, entries)
            self.assertEqual(entries[path], (mode, "root/root"), path)

    def test_units_and_files(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            run(["/usr/bin/dpkg-deb", "--extract", DEB, str(root)])
            run(["/usr/bin/dpkg-deb", "--control", DEB, str(root / "DEBIAN")])
            self.assertEqual((root / "DEBIAN/conffiles").read_text(), "/etc/quorvel-agent/agent.env\n")
            service = (root / "lib/systemd/system/quorvel-agent.service").read_text()
            for line in ("ExecStart=/usr/bin/quorvel-agent\n", "Restart=on-failure\n",
                         "EnvironmentFile=/usr/lib/quorvel-agent/defaults.env\n",
                         "EnvironmentFile=-/etc/quorvel-agent/agent.env\n", "WantedBy=multi-user.target\n"):
                self.assertIn(line, service)
            path_unit = (root / "lib/systemd/system/quorvel-agent-update.path").read_text()
            self.assertIn("PathExists=/var/lib/quorvel-agent/update-request.json\n", path_unit)
            self.assertIn("Unit=quorvel-agent-update.service\n", path_unit)
            update = (root / "lib/systemd/system/quorvel-agent-update.service").read_text()
            for line in ("Type=oneshot\n", "ExecStart=/usr/bin/quorvel-agent --perform-update\n",
                         "EnvironmentFile=-/etc/quorvel-agent/agent.env\n", "PrivateTmp=yes\n"):
                self.assertIn(line, update)
            defaults = (root / "usr/lib/quorvel-agent/defaults.env").read_text()
            self.assertIn("QUORVEL_LISTEN_PORT=7130\n", defaults)
            self.assertIn("QUORVEL_DATA_DIR=/var/lib/quorvel-agent\n", defaults)
            # The release key is a public key, nothing secret.
            home = root / "gnupg"
            home.mkdir(mode=0o700)
            keys = run(["/usr/bin/gpg", "--batch", "--homedir", str(home), "--with-colons", "--show-keys",
                        str(root / "usr/share/quorvel-agent/quorvel-agent-release.asc")]).stdout
            subprocess.run(["/usr/bin/gpgconf", "--homedir", str(home), "--kill", "all"], check=False)
            records = [line.split(":")[0] for line in keys.splitlines()]
            self.assertIn("pub", records)
            self.assertNotIn("sec", records)
            version = pathlib.Path(DEB).stem.split("_")[1]
            answer = subprocess.run([str(root / "usr/bin/quorvel-agent"), "--version"], capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(answer.stdout, f"{NAME} {version}\n")

    def test_maintainer_scripts(self):
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            run(["/usr/bin/dpkg-deb", "--control", DEB, str(directory / "DEBIAN")])
            bin_dir, log = fake_systemctl(directory)
            base = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"}

            def script(name, *arguments, **environment):
                log.unlink(missing_ok=True)
                run([str(directory / "DEBIAN" / name), *arguments], env={**base, **environment})
                return calls(log)

            enable = ["daemon-reload", "enable quorvel-agent.service quorvel-agent-update.path",
                      "start quorvel-agent-update.path"]
            self.assertEqual(script("postinst", "configure", ""), enable + ["restart quorvel-agent.service"])
            self.assertEqual(script("postinst", "configure", "0.0.1"), enable + ["restart quorvel-agent.service"])
            # The update process restarts the agent itself.
            self.assertEqual(script("postinst", "configure", "0.0.1", QUORVEL_AGENT_DEFER_RESTART="1"), enable)
            self.assertEqual(script("postinst", "configure", "", DPKG_ROOT="/x"), [])
            self.assertEqual(script("prerm", "upgrade", "0.0.33"), [])
            self.assertEqual(script("prerm", "remove"),
                             ["stop quorvel-agent-update.path quorvel-agent.service",
                              "disable quorvel-agent.service quorvel-agent-update.path"])
            self.assertEqual(script("postrm", "remove"), ["daemon-reload"])

    @unittest.skipUnless(os.geteuid() == 0, "installing into a scratch root needs root")
    def test_install_into_a_scratch_root(self):
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            root = directory / "root"
            admin = root / "var/lib/dpkg"
            for sub in ("info", "updates", "triggers"):
                (admin / sub).mkdir(parents=True)
            (admin / "status").touch()
            (admin / "available").touch()
            bin_dir, log = fake_systemctl(directory)
            env = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"}
            dpkg = ["/usr/bin/dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                    "--log=/dev/null"]
            run(dpkg + ["--install", DEB], env=env)
            status = run(["/usr/bin/dpkg", f"--root={root}", "--status", NAME], env=env).stdout
            self.assertIn("Status: install ok installed", status)
            self.assertIn("/etc/quorvel-agent/agent.env", status.split("Conffiles:")[1])
            for path in ("usr/bin/quorvel-agent", "lib/systemd/system/quorvel-agent-update.path",
                         "usr/share/quorvel-agent/quorvel-agent-release.asc", "etc/quorvel-agent/agent.env"):
                self.assertTrue((root / path).is_file(), path)
            self.assertEqual((root / "var/lib/quorvel-agent").stat().st_mode & 0o777, 0o700)
            # Scripts run for a scratch root leave this machine's systemd alone.
            self.assertEqual(calls(log), [])

            # A changed conffile survives an upgrade to the same package.
            (root / "etc/quorvel-agent/agent.env").write_text("QUORVEL_DEVICE_ID=qv_device_local\n")
            run(dpkg + ["--force-confold", "--install", DEB], env=env)
            self.assertEqual((root / "etc/quorvel-agent/agent.env").read_text(), "QUORVEL_DEVICE_ID=qv_device_local\n")

            (root / "var/lib/quorvel-agent/device-key.pem").write_text("state")
            run(dpkg + ["--purge", NAME], env=env)
            for path in ("usr/bin/quorvel-agent", "etc/quorvel-agent/agent.env", "var/lib/quorvel-agent"):
                self.assertFalse((root / path).exists(), path)
            self.assertEqual(calls(log), [])


def main():
    global DEB
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    DEB = str(pathlib.Path(sys.argv[1]).resolve())
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
