"""The package check against a fake dpkg database, CMake cache and install-deps."""
import io
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_deps  # noqa: E402

# name: (files, Depends, extra status fields)
PACKAGES = {
    "libc6": (["/usr/lib/x86_64-linux-gnu/libc.so.6"], "", {"Priority": "required"}),
    "libc6-dev": (["/usr/include", "/usr/include/stdio.h"], "libc6 (>= 2.36)", {}),
    "zlib1g-dev": (["/usr/include", "/usr/include/zlib.h", "/usr/lib/x86_64-linux-gnu/libz.so"],
                   "zlib1g (= 1:1.2.13), libc6-dev | libc-dev", {}),
    "zlib1g": (["/usr/lib/x86_64-linux-gnu/libz.so.1"], "libc6 (>= 2.14)", {}),
    "libfoo-dev": (["/usr/lib/x86_64-linux-gnu/cmake/Foo", "/usr/lib/x86_64-linux-gnu/libfoo.so"],
                   "libfoo1:any (= 1.0), virtual-bar", {}),
    "libfoo1": (["/usr/lib/x86_64-linux-gnu/libfoo.so.1"], "", {}),
    "bar-impl": (["/usr/lib/x86_64-linux-gnu/cmake/Bar"], "", {"Provides": "virtual-bar (= 2)"}),
    "libbaz-dev": (["/usr/lib/x86_64-linux-gnu/libbaz.so"], "libqux-dev | libbaz-extra", {}),
    "libqux-dev": (["/usr/include/qux.h"], "", {}),
    "libbaz-extra": (["/usr/lib/x86_64-linux-gnu/cmake/BazExtra"], "", {}),
    "stray-dev": (["/usr/lib/x86_64-linux-gnu/cmake/Stray"], "", {}),
    "removed-dev": (["/usr/lib/x86_64-linux-gnu/cmake/Removed"], "", {"Status": "deinstall ok config-files"}),
}

INSTALL_DEPS = """#!/bin/sh
set -eu
packages="
  build-essential
  zlib1g-dev libfoo-dev
  libbaz-dev
"
for p in $packages; do :; done
"""


def fake_dpkg(root: pathlib.Path) -> pathlib.Path:
    admin = root / "dpkg"
    (admin / "info").mkdir(parents=True)
    stanzas = []
    for name, (files, depends, extra) in PACKAGES.items():
        fields = {"Package": name, "Status": "install ok installed", "Priority": "optional",
                  "Maintainer": "Nobody <nobody@example.invalid>", "Architecture": "amd64",
                  "Version": "1.0", **extra}
        if depends:
            fields["Depends"] = depends
        fields["Description"] = name
        stanzas.append("".join(f"{k}: {v}\n" for k, v in fields.items()))
        (admin / "info" / f"{name}.list").write_text("".join(f + "\n" for f in files))
    (admin / "status").write_text("\n".join(stanzas))
    return admin


def cache_text(build: pathlib.Path, *entries: str) -> str:
    return "\n".join([
        "# This is the CMakeCache file.",
        "//Path to a file.",
        f"CMAKE_CACHEFILE_DIR:INTERNAL={build}",
        "CMAKE_HOME_DIRECTORY:INTERNAL=/src/quorvel",
        "CMAKE_MAKE_PROGRAM:FILEPATH=/usr/bin/ninja",
        "CMAKE_FIND_PACKAGE_REDIRECTS_DIR:STATIC=/tmp/elsewhere/pkgRedirects",
        f"quorvel-agent_BINARY_DIR:STATIC={build}",
        "quorvel-agent_SOURCE_DIR:STATIC=/src/quorvel",
        "ZLIB_INCLUDE_DIR:PATH=/usr/include",
        "ZLIB_LIBRARY_RELEASE:FILEPATH=/usr/lib/x86_64-linux-gnu/libz.so",
        "ZLIB_LIBRARY_DEBUG:FILEPATH=ZLIB_LIBRARY_DEBUG-NOTFOUND",
        "Foo_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/Foo",
        "Bar_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/Bar",
        "pkgcfg_lib_FOO_foo:FILEPATH=/usr/lib/x86_64-linux-gnu/libfoo.so",
        "FOO_LIBRARIES:INTERNAL=foo",
        "FOO_LIBRARY_DIRS:INTERNAL=/usr/lib/x86_64-linux-gnu/libfoo.so.1;/usr/lib/x86_64-linux-gnu/libc.so.6",
        *entries,
        "",
    ])


@pytest.fixture
def setup(tmp_path):
    admin = fake_dpkg(tmp_path)
    build = tmp_path / "build"
    build.mkdir()
    deps = tmp_path / "install-deps"
    deps.write_text(INSTALL_DEPS)

    def run(*entries, install_deps=None):
        cache = build / "CMakeCache.txt"
        cache.write_text(cache_text(build, *entries))
        if install_deps is not None:
            deps.write_text(install_deps)
        out = io.StringIO()
        status = check_deps.check(str(cache), str(deps), str(admin), out=out)
        return status, out.getvalue()

    return run


def test_named_packages_their_dependencies_and_the_base_system_pass(setup):
    # Named (zlib1g-dev, libfoo-dev), reached through a versioned ":any"
    # dependency (libfoo1), a virtual one (bar-impl), the base system (libc6),
    # a directory that several packages share (/usr/include); the project's
    # own trees, NOTFOUND and tool entries are left out.
    status, out = setup("BAZ_LIBRARY:FILEPATH=/usr/lib/x86_64-linux-gnu/libbaz.so")
    assert status == 0, out
    assert "(8 paths checked)" in out


@pytest.mark.parametrize("entry, package", [
    # Installed on this machine, named nowhere: the regression this check exists for.
    ("Stray_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/Stray", "stray-dev"),
    # Only the first installed alternative comes with a fresh install.
    ("BazExtra_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/BazExtra", "libbaz-extra"),
])
def test_a_package_install_deps_does_not_bring_fails_by_name(setup, entry, package):
    status, out = setup(entry)
    assert status == 1
    name = entry.split(":")[0]
    assert f"package {package} is not installed by" in out
    assert f"({name})" in out
    assert out.count("check_deps:") == 1


def test_dropping_a_named_package_fails_for_each_path_it_owned(setup):
    status, out = setup(install_deps=INSTALL_DEPS.replace("libfoo-dev", ""))
    assert status == 1
    assert "package libfoo-dev is not installed by" in out
    assert "(Foo_DIR)" in out and "(pkgcfg_lib_FOO_foo)" in out
    # Its dependencies go with it.
    assert "package bar-impl is not installed by" in out
    assert "package libfoo1 is not installed by" in out


def test_a_path_no_installed_package_owns_fails(setup):
    status, out = setup("Local_DIR:PATH=/usr/local/lib/cmake/Local",
                        "Removed_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/Removed")
    assert status == 1
    assert "/usr/local/lib/cmake/Local (Local_DIR) belongs to no installed Debian package" in out
    assert "(Removed_DIR) belongs to no installed Debian package" in out


def test_unusable_install_deps_is_an_input_error(setup):
    with pytest.raises(check_deps.InputError, match="no packages"):
        setup(install_deps="#!/bin/sh\napt-get install -y foo\n")
    with pytest.raises(check_deps.InputError, match="names no package"):
        setup(install_deps='packages="  "\n')


def test_relation_parsing():
    assert check_deps.relation_groups("a (>= 1), b:any | c [amd64], d:amd64") == [["a"], ["b", "c"], ["d"]]
    assert check_deps.relation_groups("") == []
    assert "/usr/lib/x" in check_deps.counterparts("/lib/x")
    assert "/lib/x" in check_deps.counterparts("/usr/lib/x")
