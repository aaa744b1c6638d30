"""kelsim as a child process for the test suites that are not pytest-plugin users (the device
server's): the package's own fixture class, taken from the source tree."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from qx_kel2.testing import KelSim  # noqa: E402,F401
