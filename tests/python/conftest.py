"""Fixtures of the Python tests: the real library (QX_KEL2_LIBRARY), the package from the
source tree (PYTHONPATH) and kelsim (KELSIM) started on free loopback ports."""
import pytest

from qx_kel2.testing import KelSim

pytest_plugins = ["pytester"]


@pytest.fixture(scope="session")
def kelsim():
    sim = KelSim("--instant")
    yield sim
    sim.stop()


@pytest.fixture
def sim(kelsim):
    """The shared simulator, back in its power-on state for each test."""
    kelsim.control("RESET")
    return kelsim


@pytest.fixture
def ctl(sim):
    import qx_kel2

    with qx_kel2.Controller.tcp("127.0.0.1", sim.port) as c:
        sim.received()
        yield c
