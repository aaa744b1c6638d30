"""qx_kel2: Python access to KEL2 motion controllers through libqx_kel2.

    import qx_kel2
    with qx_kel2.Controller.tcp("127.0.0.1", 50000) as c:
        x = c.axis("1")
        x.move_to(2.5)            # waits until on target
        print(x.position)         # 2.5

Every export of the library's command table is also a method of Controller named like the
export (MOV, qPOS, SPA, ...). A failed call raises a QxError (QxTimeoutError,
QxConnectionError, QxArgumentError, ...) with the library's error code and text. The library
is found by $QX_KEL2_LIBRARY, its soname, or beside an install of this package.
"""
from typing import List

from ._version import __version__
from ._table import ConnectionEvent, ErrorCode, RestorePolicy, SessionState
from ._core import (ClosedError, NotAvailable, QxArgumentError, QxCancelledError, QxConnectionError,
                    QxConnectTimeoutError, QxControllerError, QxError, QxMotionError, QxStallError,
                    QxTimeoutError, SONAME, _integer, has_export, last_connect_error, library, translate_error)
from ._generated import PROTOTYPES
from ._controller import Axis, Controller
from . import _generated
from .log import install_logging_handler, remove_logging_handler

__all__ = ["__version__", "Controller", "Axis", "ErrorCode", "ConnectionEvent", "SessionState", "RestorePolicy",
           "QxError", "QxTimeoutError", "QxConnectionError", "QxConnectTimeoutError", "QxArgumentError",
           "QxControllerError", "QxCancelledError", "QxMotionError", "QxStallError", "ClosedError", "NotAvailable",
           "translate_error", "last_connect_error", "supported_controllers", "set_connect_timeout", "discover",
           "enumerate_usb", "library", "has_export", "PROTOTYPES", "SONAME", "install_logging_handler",
           "remove_logging_handler"]


def supported_controllers() -> List[str]:
    """The controller families the library supports."""
    import ctypes

    buf = ctypes.create_string_buffer(64 * 1024)
    if not library().QX_GetSupportedControllers(buf, len(buf)):
        raise QxError(-5, function="GetSupportedControllers")
    return [line.strip() for line in buf.value.decode().splitlines() if line.strip()]


def set_connect_timeout(milliseconds: int) -> None:
    """Connect time-out of later TCP/IP connections (-1: the default)."""
    library().QX_SetConnectTimeout(_integer(milliseconds, "milliseconds"))


def _search(names: List[str], filter: str) -> List[str]:
    for name in names:
        fn = getattr(_generated, name, None)
        if fn is not None and has_export(name):
            result: List[str] = fn(filter)
            return result
    raise NotAvailable(" / ".join("QX_" + n for n in names))


def discover(filter: str = "") -> List[str]:
    """Controllers found on the local networks, one description each."""
    return _search(["EnumerateTCPIPDevices"], filter)


def enumerate_usb(filter: str = "") -> List[str]:
    """Controllers on USB, one description each."""
    return _search(["EnumerateUSB"], filter)
