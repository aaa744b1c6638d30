"""The tutorial of the documentation as a reader follows it: every code block, in order, as one
Python session against a kelsim that moves in real time, the printed output compared."""
import doctest
import os
import re
import textwrap

import pytest

from qx_kel2.testing import KelSim

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TUTORIAL = os.path.join(ROOT, "docs", "sphinx", "tutorial.rst")


def code_blocks(path):
    """(language, code) of every code block of an rst file."""
    with open(path) as f:
        text = f.read()
    return [(lang, textwrap.dedent(body)) for lang, body in
            re.findall(r"^\.\. code-block:: *(\S+)\n\n((?:(?:   .*)?\n)+)", text, re.M)]


@pytest.fixture
def realtime_sim():
    sim = KelSim()
    yield sim
    sim.stop()


def test_every_block_of_the_tutorial_runs_against_kelsim(realtime_sim):
    blocks = code_blocks(TUTORIAL)
    assert len(blocks) >= 8 and {lang for lang, _ in blocks} == {"pycon"}
    # the reader's kelsim listens on 50000; this one on a free port
    session = "\n".join(code for _, code in blocks).replace("50000", str(realtime_sim.port))
    test = doctest.DocTestParser().get_doctest(session, {}, "tutorial", TUTORIAL, 0)
    assert len(test.examples) == session.count(">>> ")  # nothing of a block left out
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    try:
        result = runner.run(test, out=report.append, clear_globs=False)
    finally:
        c = test.globs.get("c")
        if c is not None and not c.closed:
            c.close()
    assert result.failed == 0, "".join(report)
