"""Signed agent releases for the update tests: throw-away OpenPGP keys made
with the real GnuPG, and the files of one release (manifest, package,
detached signatures, SHA256SUMS) with ways to tamper with each."""
import hashlib
import json
import pathlib
import subprocess

GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"


class SigningKey:
    """An Ed25519 signing key in a GnuPG home of its own."""

    def __init__(self, directory, name):
        self.home = pathlib.Path(directory) / name
        self.home.mkdir(mode=0o700, parents=True)
        self._gpg("--passphrase", "", "--quick-gen-key", f"{name} <{name}@release.invalid>",
                  "ed25519", "sign", "never")
        listing = self._gpg("--with-colons", "--fingerprint").stdout.decode()
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.public_key = pathlib.Path(directory) / f"{name}.asc"
        self.public_key.write_bytes(self._gpg("--armor", "--export").stdout)

    def _gpg(self, *arguments, input=None):
        return subprocess.run([GPG, "--batch", "--homedir", str(self.home), *arguments],
                              input=input, capture_output=True, check=True)

    def sign(self, data: bytes) -> bytes:
        """An armored detached signature of data."""
        return self._gpg("--armor", "--detach-sign", "--output", "-", input=data).stdout

    def close(self):
        subprocess.run([GPGCONF, "--homedir", str(self.home), "--kill", "all"],
                       capture_output=True, check=False)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Release:
    """The files of one release as the cloud publishes them. Change any
    member before publish() to tamper with what the double serves."""

    def __init__(self, base_url, version, key, arch="amd64", package_data=None):
        self.base_url = base_url
        self.version = version
        self.arch = arch
        self.package_name = f"quorvel-agent_{version}_{arch}.deb"
        self.package = package_data if package_data is not None else (
            b"!<arch>\ndebian-binary   quorvel-agent " + version.encode() + b"\n" * 64)
        self.package_signature = key.sign(self.package)
        self.sums = f"{sha256(b'other')}  quorvel-agent_{version}_arm64.deb\n" \
                    f"{sha256(self.package)}  {self.package_name}\n".encode()
        self.sums_signature = key.sign(self.sums)
        prefix = f"{base_url}/api/v3/agent-releases/{version}/"
        self.manifest = {
            "schemaVersion": 1,
            "product": "quorvel-agent",
            "version": version,
            "tag": f"agent-v{version}",
            "minimumGlibc": "2.31",
            "signingKey": {"fingerprint": key.fingerprint},
            "checksums": {"url": prefix + "SHA256SUMS", "signatureUrl": prefix + "SHA256SUMS.asc"},
            "architectures": {arch: {
                "package": self.package_name,
                "sha256": sha256(self.package),
                "url": prefix + self.package_name,
                "signatureUrl": prefix + self.package_name + ".asc",
            }},
        }
        self.manifest_bytes = None  # raw manifest text instead of `manifest`

    def publish(self, double, under_version=None):
        """Serves the files under /api/v3/agent-releases/<under_version or version>/."""
        version = under_version or self.version
        manifest = self.manifest_bytes if self.manifest_bytes is not None else json.dumps(self.manifest).encode()
        double.files.update({
            (version, "agent-stable.json"): manifest,
            (version, self.package_name): self.package,
            (version, self.package_name + ".asc"): self.package_signature,
            (version, "SHA256SUMS"): self.sums,
            (version, "SHA256SUMS.asc"): self.sums_signature,
        })
