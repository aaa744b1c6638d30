"""What `cmake --install` and the Debian package lay out, used the way a new user would: a tiny
consumer project built out of tree with pkg-config and with find_package, the installed kelterm
and Python package, all against kelsim."""
import os
import re
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("QX_BUILD_DIR", "")
CMAKE = os.environ.get("QX_CMAKE", "cmake")
CPACK = os.environ.get("QX_CPACK", "cpack")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERSION = re.search(r"project\(qx_kel2 VERSION ([\d.]+)", open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)

CONSUMER_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include "QX_KEL2_DLL.h"
int main(int argc, char** argv) {
    int id = QX_ConnectTCPIP("127.0.0.1", atoi(argv[1]));
    double pos = -1;
    if (id < 0 || !QX_MOV(id, "1", (double[]){1.25}) || !QX_qPOS(id, "1", &pos)) return 1;
    printf("pos %.3f\n", pos);
    QX_CloseConnection(id);
    return 0;
}
"""

CONSUMER_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(qx_kel2 3 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE qx_kel2::qx_kel2)
"""

pytestmark = pytest.mark.skipif(not BUILD, reason="needs QX_BUILD_DIR (run through ctest)")


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)
    assert r.returncode == 0, "%s\n%s%s" % (cmd, r.stdout, r.stderr)
    return r.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("prefix")
    run([CMAKE, "--install", BUILD, "--prefix", str(p)])
    return p


def test_install_lays_out_everything(prefix):
    import qx_kel2

    lib = prefix / "lib"
    assert os.readlink(lib / "libqx_kel2.so") == qx_kel2.SONAME == "libqx_kel2.so." + VERSION.split(".")[0]
    assert os.readlink(lib / qx_kel2.SONAME) == "libqx_kel2.so." + VERSION
    import qx_kel2

    assert VERSION.startswith(qx_kel2.__version__ + ".")
    for f in ["include/QX_KEL2_DLL.h", "lib/pkgconfig/qx_kel2.pc", "lib/cmake/qx_kel2/qx_kel2Config.cmake",
              "bin/kelsim", "bin/kelterm", "lib/udev/rules.d/60-qx-kel2.rules",
              "share/man/man1/kelterm.1", "share/man/man1/kelsim.1"]:
        assert (prefix / f).exists(), f
    rules = (prefix / "lib/udev/rules.d/60-qx-kel2.rules").read_text()
    assert 'ATTR{latency_timer}="1"' in rules and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in rules and "GROUP=" in rules
    for tool in ("kelsim", "kelterm"):
        assert "usage" in run([str(prefix / "bin" / tool), "--help"]).lower()


def test_consumer_builds_with_pkg_config_and_with_find_package(prefix, sim, tmp_path):
    src = tmp_path / "consumer"
    src.mkdir()
    (src / "main.c").write_text(CONSUMER_C)
    (src / "CMakeLists.txt").write_text(CONSUMER_CMAKE)
    env = {**os.environ, "PKG_CONFIG_PATH": str(prefix / "lib/pkgconfig")}
    flags = run(["pkg-config", "--cflags", "--libs", "qx_kel2"], env=env).split()
    libdir = run(["pkg-config", "--variable=libdir", "qx_kel2"], env=env).strip()
    run(["cc", "-std=c99", "-o", str(tmp_path / "by_pkg_config"), str(src / "main.c"), *flags, "-Wl,-rpath," + libdir])
    run([CMAKE, "-S", str(src), "-B", str(tmp_path / "b"), "-DCMAKE_PREFIX_PATH=" + str(prefix)])
    run([CMAKE, "--build", str(tmp_path / "b")])
    for exe in (tmp_path / "by_pkg_config", tmp_path / "b" / "consumer"):
        assert run([str(exe), str(sim.port)]) == "pos 1.250\n"


def test_installed_kelterm_and_python_package_find_the_installed_library(prefix, sim, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("QX_KEL2_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    out = run([str(prefix / "bin/kelterm"), "--tcp", "127.0.0.1:%d" % sim.port, "MOV 2 0.5", "POS? 2"], env=env,
              cwd=str(tmp_path))
    assert out == "2=0.500000\n"
    site = [d for d in (prefix / "lib").glob("python3*/dist-packages")]
    assert site, "no Python package in the prefix"
    code = "import qx_kel2; print(qx_kel2.library()._name)"
    out = run([sys.executable, "-c", code], env={**env, "PYTHONPATH": str(site[0])}, cwd=str(tmp_path))
    assert out.strip() == str(prefix / "lib/libqx_kel2.so.3")


@pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="dpkg-deb is part of Debian")
def test_debian_package_declares_its_dependencies(tmp_path):
    run([CPACK, "-G", "DEB", "-B", str(tmp_path), "--config", os.path.join(BUILD, "CPackConfig.cmake")])
    debs = list(tmp_path.glob("qx-kel2_*.deb"))
    assert len(debs) == 1
    depends = run(["dpkg-deb", "-f", str(debs[0]), "Depends"])
    for dep in ("python3", "libc6", "libstdc++6", "libboost-regex"):
        assert dep in depends, depends
    control = tmp_path / "control"
    run(["dpkg-deb", "-e", str(debs[0]), str(control)])
    postinst = (control / "postinst").read_text()
    assert "ldconfig" in postinst and "udevadm control --reload-rules" in postinst
    assert "ldconfig" in (control / "postrm").read_text()
    files = run(["dpkg-deb", "-c", str(debs[0])])
    # Installed-Size (KiB) is what the files take: each file rounded up, a link or directory 1 KiB
    entries = [line.split() for line in files.splitlines() if not line.endswith(" ./")]
    kib = sum(1 if e[0][0] in "ld" else (int(e[2]) + 1023) // 1024 for e in entries)
    assert int(run(["dpkg-deb", "-f", str(debs[0]), "Installed-Size"])) == kib, kib
    for f in ["./usr/lib/libqx_kel2.so.3", "./usr/bin/kelterm", "./usr/bin/kelsim", "./usr/include/QX_KEL2_DLL.h",
              "./usr/lib/python3/dist-packages/qx_kel2/__init__.py", "./usr/lib/udev/rules.d/60-qx-kel2.rules",
              "./usr/share/man/man1/kelterm.1"]:
        assert f in files, f
    # apt resolves every declared dependency from the archive (simulated: nothing is installed)
    sim_install = subprocess.run(["apt-get", "-s", "install", str(debs[0])], capture_output=True, text=True,
                                 timeout=120)
    assert sim_install.returncode == 0, sim_install.stdout + sim_install.stderr
    assert "Inst qx-kel2" in sim_install.stdout
