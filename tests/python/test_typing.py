"""Static typing: mypy --strict passes on the package and the examples, and finds each
deliberate mistake of a file of wrong calls."""
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MISTAKES = os.path.join(ROOT, "tests", "python", "typing_mistakes.py")

pytestmark = pytest.mark.skipif(subprocess.run([sys.executable, "-m", "mypy", "--version"],
                                               capture_output=True).returncode != 0,
                                reason="needs mypy (python3-mypy)")


def mypy(*paths, tmp_path):
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "python"))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                           str(tmp_path / "cache"), *paths], capture_output=True, text=True, env=env, timeout=600)


def test_package_and_examples_pass_strict(tmp_path):
    examples = os.path.join(ROOT, "examples", "python")
    run = mypy(os.path.join(ROOT, "python", "qx_kel2"), examples, tmp_path=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_every_mistake_is_found(tmp_path):
    expected = {}   # line -> what mypy must say there, from the "# error: ..." comments
    for number, line in enumerate(open(MISTAKES), 1):
        m = re.search(r"# error: (.*)$", line)
        if m:
            expected[number] = m.group(1).strip()
    run = mypy(MISTAKES, tmp_path=tmp_path)
    found = {}
    for line in run.stdout.splitlines():
        m = re.match(r".*typing_mistakes\.py:(\d+): error: (.*)", line)
        if m:
            found.setdefault(int(m.group(1)), []).append(m.group(2))
    missing = {n: text for n, text in expected.items() if not any(text in f for f in found.get(n, []))}
    assert not missing, run.stdout
    assert set(found) == set(expected), run.stdout   # and nothing else
