"""The examples of the README, docs/ and examples/ as a reader copies them: compiled or written
verbatim, run against kelsim, their output checked."""
import os
import re
import subprocess
import sys

import pytest

from qx_kel2.testing import KelSim

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(rel):
    with open(os.path.join(ROOT, rel)) as f:
        return f.read()


def first_block(rel, lang, after=""):
    text = read(rel)
    start = text.index(after) if after else 0
    return re.search(r"```%s\n(.*?)```" % lang, text[start:], re.S).group(1)


@pytest.fixture(scope="module")
def realtime_sim():
    sim = KelSim()  # moves take their time, as on a controller
    yield sim
    sim.stop()


# (name, C source, expected output); each program gets the port as its last argument
C_EXAMPLES = [
    ("README", lambda: first_block("README.md", "c", "## A short C example"), lambda out: out == "1=1 2=2\n"),
    ("quickstart", lambda: read("examples/quickstart.c"), lambda out: "positions: 1=1.5 2=-0.25\n" in out),
    ("record_move", lambda: read("examples/record_move.c"), lambda out: "background: 200 values" in out),
]


@pytest.mark.parametrize("name, source, expect", C_EXAMPLES, ids=[c[0] for c in C_EXAMPLES])
def test_c_examples_read_positions_once_the_move_has_ended(realtime_sim, tmp_path, name, source, expect):
    lib = os.environ["QX_KEL2_LIBRARY"]
    src = tmp_path / (name + ".c")
    src.write_text(source())
    exe = str(tmp_path / name)
    cc = subprocess.run(["cc", "-std=gnu99", "-Wall", "-Werror", "-I", os.path.join(ROOT, "include"), "-o", exe,
                         str(src), lib, "-Wl,-rpath," + os.path.dirname(lib)], capture_output=True, text=True,
                        timeout=120)
    assert cc.returncode == 0, cc.stderr
    realtime_sim.control("RESET")
    args = [str(realtime_sim.port)] if name == "README" else ["127.0.0.1", str(realtime_sim.port)]
    run = subprocess.run([exe, *args], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert expect(run.stdout), run.stdout


# (where the example is, the block, the file it writes)
LOG_EXAMPLES = [
    ("README", lambda: first_block("README.md", "", "## Logging"), "qx_kel2_trace.log"),
    ("docs/logging.md", lambda: first_block("docs/logging.md", "", "### Ready example"), "qx_kel2_log/trace.log"),
]


@pytest.mark.parametrize("name, block, logfile", LOG_EXAMPLES, ids=[e[0] for e in LOG_EXAMPLES])
def test_logging_examples_write_a_trace_for_a_bug_report(sim, tmp_path, name, block, logfile):
    # the configuration file in the program's current directory, as the bug-report section says
    (tmp_path / "QX_KEL2_DLL_Logger.conf").write_text(block())
    program = ("import ctypes, sys\n"
               "lib = ctypes.CDLL(sys.argv[1])\n"
               "v = (ctypes.c_double * 1)()\n"
               "i = lib.QX_ConnectTCPIP(b'127.0.0.1', int(sys.argv[2]))\n"
               "assert i >= 0 and lib.QX_qPOS(i, b'1', v)\n"
               "lib.QX_CloseConnection(i)\n")
    env = {k: v for k, v in os.environ.items() if k != "QX_KEL_PATH"}
    run = subprocess.run([sys.executable, "-c", program, os.environ["QX_KEL2_LIBRARY"], str(sim.port)],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    path = tmp_path / logfile
    assert path.exists(), "%s: no trace written" % name
    trace = path.read_text()
    assert re.search(r"^#QXBase_Version: \S+", trace, re.M), trace[:500]  # the version the report asks for
    assert 'MSG_SEND "POS? 1"' in trace and 'MSG_REC "1=' in trace


def kelsim_options():
    """(option, takes a value) for every option `kelsim --help` lists."""
    text = subprocess.run([os.environ["KELSIM"], "--help"], capture_output=True, text=True, timeout=30).stdout
    return [(m.group(1), bool(m.group(2))) for m in re.finditer(r"^  (--[a-z-]+)( \S+)?", text, re.M)]


def test_kelsim_accepts_every_option_its_manual_page_lists_and_no_other():
    build = os.environ.get("QX_BUILD_DIR", "")
    if not build:
        pytest.skip("needs the kelsim(1) the build makes (QX_BUILD_DIR; run through ctest)")
    page = read(os.path.join(build, "man", "kelsim.1"))
    documented = set(re.findall(r"^\.BI? (\\-\\-[a-z\\-]+)", page, re.M))
    documented = {o.replace("\\-", "-") for o in documented}
    options = kelsim_options()
    assert len(options) >= 27
    assert {o for o, _ in options} == documented
    kelsim = os.environ["KELSIM"]
    for option, takes_value in options:
        # a value option given last lacks its value; a switch is taken and the next word refused
        args = [option] if takes_value else [option, "--no-such-option"]
        run = subprocess.run([kelsim, *args], capture_output=True, text=True, timeout=30)
        if option in ("--help", "--version", "--list-presets", "--man-options"):
            assert run.returncode == 0 and run.stdout, option
        elif takes_value:
            assert run.returncode == 2 and run.stderr == "kelsim: %s needs a value\n" % option, option
        else:
            assert run.returncode == 2 and "unknown option --no-such-option" in run.stderr, option
    version = re.search(r"project\(qx_kel2 VERSION ([\d.]+)", read("CMakeLists.txt")).group(1)
    assert subprocess.run([kelsim, "--version"], capture_output=True, text=True,
                          timeout=30).stdout == "kelsim %s\n" % version


def test_the_testing_how_to_example_passes_with_the_plugins_fixtures():
    # the example of the how-to page, run as its reader runs it (plugin loaded by name, as
    # from a source tree)
    examples = os.path.join(ROOT, "examples", "python")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "qx_kel2.testing",
                          "test_move_and_wait.py"], cwd=examples, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "3 passed" in run.stdout
