"""The library's trace routed into the logging module, in addition to the trace
configuration file (QX_KEL2_DLL_Logger.conf), which keeps working as before.

    import logging, qx_kel2
    logging.basicConfig(level=logging.DEBUG)
    qx_kel2.install_logging_handler()            # trace -> "qx_kel2.library", traffic -> "qx_kel2.kel"
"""
import ctypes
import logging
import threading
from typing import Any, Optional

from ._core import LOG_CALLBACK, library

LIBRARY_LOGGER = "qx_kel2.library"   # the library's own trace, at the level of each message
KEL_LOGGER = "qx_kel2.kel"           # every command and answer line (DEBUG)

# The library's priorities (200 CRIT ... 700 DEBUG) and the logging levels they become.
_LEVELS = ((200, logging.CRITICAL), (300, logging.ERROR), (400, logging.WARNING), (600, logging.INFO),
           (700, logging.DEBUG))
_lock = threading.Lock()
_installed: Optional[Any] = None   # the callback object, alive while the library may call it


def _level(priority: int) -> int:
    for limit, level in _LEVELS:
        if priority <= limit:
            return level
    return logging.DEBUG


def _priority(level: int) -> int:
    """The most detailed library priority that a logging level lets through."""
    for limit, lvl in reversed(_LEVELS):
        if level <= lvl:
            return limit
    return 200


def _deliver(priority: int, message: Optional[bytes], user: Optional[int]) -> None:
    text = (message or b"").decode("utf-8", "replace").rstrip("\n")
    if priority == 0:
        logging.getLogger(KEL_LOGGER).debug("%s", text)
    else:
        logging.getLogger(LIBRARY_LOGGER).log(_level(priority), "%s", text)


def install_logging_handler(level: int = logging.DEBUG, kel: bool = True) -> None:
    """Routes trace messages down to `level` (and with `kel` the command traffic) into the
    loggers "qx_kel2.library" and "qx_kel2.kel". Messages are formatted only when routed:
    a level above DEBUG keeps the cost of tracing low."""
    global _installed
    with _lock:
        callback = LOG_CALLBACK(_deliver)
        library().QX_SetLogCallback(callback, None, _priority(level), 1 if kel else 0)
        _installed = callback   # the previous one is no longer called once the export returned


def remove_logging_handler() -> None:
    """Stops the routing (the configuration file's output goes on)."""
    global _installed
    with _lock:
        library().QX_SetLogCallback(ctypes.cast(0, LOG_CALLBACK), None, 0, 0)   # NULL
        _installed = None
