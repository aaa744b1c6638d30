"""The Controller users work with: the generated command methods plus axes as objects and
waits that end in bounded, explained ways."""
import math
import time
import threading
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Type, TypeVar, Union

from . import _generated
from ._core import (QxCancelledError, QxControllerError, QxError, QxMotionError, QxStallError, QxTimeoutError,
                    _word, _words)

_C = TypeVar("_C", bound="Controller")

POLL_INTERVAL = 0.01     # seconds between two looks at the axes while waiting
TIMEOUT_MARGIN = 2.0     # computed time-outs: the profile's time times 1.5 plus this (seconds)
DEFAULT_STALL = 5.0      # seconds without position progress that make a moving axis stalled
_FALLBACK_TIMEOUT = 60.0  # when velocity or acceleration cannot be read


class Axis:
    """One axis of a Controller, by its identifier."""

    def __init__(self, controller: "Controller", axis_id: str) -> None:
        self.controller = controller
        self.axis_id = axis_id

    def __repr__(self) -> str:
        return "<qx_kel2.Axis %r of %r>" % (self.axis_id, self.controller)

    @property
    def position(self) -> float:
        """The current position ("POS?")."""
        return self.controller.qPOS(self.axis_id)[self.axis_id]

    @property
    def target(self) -> float:
        """The target of the last move ("MOV?")."""
        return self.controller.qMOV(self.axis_id)[self.axis_id]

    @property
    def on_target(self) -> bool:
        return self.controller.qONT(self.axis_id)[self.axis_id]

    @property
    def servo(self) -> bool:
        return self.controller.qSVO(self.axis_id)[self.axis_id]

    @servo.setter
    def servo(self, on: bool) -> None:
        self.controller.SVO({self.axis_id: on})

    @property
    def referenced(self) -> bool:
        return self.controller.qFRF(self.axis_id)[self.axis_id]

    def move_to(self, position: float, wait: bool = True, timeout: Optional[float] = None) -> None:
        """Moves to an absolute position; with wait, returns once on target (see wait_on_target)."""
        self.controller.MOV({self.axis_id: position})
        if wait:
            self.controller.wait_on_target(self, timeout=timeout)

    def move_by(self, distance: float, wait: bool = True, timeout: Optional[float] = None) -> None:
        """Moves relative to the current target."""
        self.controller.MVR({self.axis_id: distance})
        if wait:
            self.controller.wait_on_target(self, timeout=timeout)

    def stop(self) -> None:
        """Stops this axis smoothly ("HLT"); the controller then reports error 10."""
        self.controller.HLT(self.axis_id)

    def reference(self, wait: bool = True, timeout: Optional[float] = None) -> None:
        """References the axis ("FRF"); with wait, returns once it is referenced."""
        self.controller.FRF(self.axis_id)
        if wait:
            self.controller.wait_referenced(self, timeout=timeout)


AxisLike = Union[Axis, str, int]


def _profile_time(distance: float, velocity: float, acceleration: float) -> float:
    """Time of a trapezoid (or triangle) profile over the distance."""
    if velocity <= 0 or acceleration <= 0:
        return math.inf
    if distance >= velocity * velocity / acceleration:
        return distance / velocity + velocity / acceleration
    return 2.0 * math.sqrt(distance / acceleration)


class Controller(_generated.Controller):
    """A connected controller: every command of the library as a method (MOV, qPOS, ...),
    axes as objects and waits. Use it in a `with` block or close() it.

    Threads may share one Controller: the controller runs one command at a time, and each
    failed call raises its own error, never one of another thread's call.
    cancel_pending_calls() and close() do not wait for the call of another thread."""

    @classmethod
    def tcp(cls: Type[_C], host: str = "127.0.0.1", port: int = 50000) -> _C:
        """Connects over TCP/IP; raises QxConnectionError when no connection comes up, its
        message and ``code`` saying why (refused, unknown host, not a controller, ...), and
        QxConnectTimeoutError (also a TimeoutError) when nothing answered in time."""
        return cls.ConnectTCPIP(host, port)

    @classmethod
    def serial(cls: Type[_C], device: str, baud_rate: int = 115200) -> _C:
        """Connects over a serial device such as /dev/ttyUSB0; raises QxConnectionError saying
        why not (missing device, no permission, held by another program, no answer, ...)."""
        return cls.ConnectRS232ByDevName(device, baud_rate)

    @classmethod
    def usb(cls: Type[_C], description: str) -> _C:
        """Connects to a USB controller by its description or serial number."""
        return cls.ConnectUSB(description)

    # Set by the asyncio layer to end a wait running on the worker thread.
    _wait_cancel: Optional[threading.Event] = None

    def __enter__(self: _C) -> _C:
        self._check_open("")   # no export of its own: the error names none
        return self

    # ---- axes
    def axis(self, axis_id: Union[str, int]) -> Axis:
        """The axis with this identifier."""
        return Axis(self, _word(axis_id, "axis_id"))

    @property
    def axes(self) -> List[Axis]:
        """The connected axes."""
        return [Axis(self, a) for a in self.qSAI()]

    def _axis_ids(self, axes: Sequence[AxisLike]) -> List[str]:
        names = _words(list(axes), "axes")
        return names if names else self.qSAI()

    # ---- waits
    def motion_timeout(self, axes: Iterable[AxisLike]) -> float:
        """The time-out a wait computes: the longest profile time of the axes from their
        distance to target, velocity and acceleration as the controller reports them, times
        1.5 plus TIMEOUT_MARGIN seconds."""
        names = self._axis_ids(list(axes))
        try:
            pos, tgt = self.qPOS(names), self.qMOV(names)
            vel, acc = self.qVEL(names), self.qACC(names)
        except QxError:
            return _FALLBACK_TIMEOUT
        longest = max(_profile_time(abs(tgt[a] - pos[a]), vel[a], acc[a]) for a in names)
        return _FALLBACK_TIMEOUT if math.isinf(longest) else longest * 1.5 + TIMEOUT_MARGIN

    def wait_on_target(self, *axes: AxisLike, timeout: Optional[float] = None,
                       stall: Optional[float] = DEFAULT_STALL) -> None:
        """Waits until the axes (all when none are given) are on target. Raises
        QxTimeoutError naming the axes still moving, QxMotionError at once when the controller
        reports an error, QxStallError when a moving axis makes no progress for `stall` seconds.
        Ctrl-C stops the axes waited for and raises KeyboardInterrupt."""
        names = self._axis_ids(axes)
        limit = self.motion_timeout(names) if timeout is None else float(timeout)
        self._wait(names, lambda: self.qONT(names), limit, stall, "on target")

    def wait_referenced(self, *axes: AxisLike, timeout: Optional[float] = None) -> None:
        """Waits until the axes are referenced (time-out computed as for wait_on_target)."""
        names = self._axis_ids(axes)
        limit = self.motion_timeout(names) * 4 if timeout is None else float(timeout)
        self._wait(names, lambda: self.qFRF(names), limit, None, "referenced")

    def wait_ready(self, timeout: float = 60.0) -> None:
        """Waits until the controller reports itself ready (character 0x07)."""
        deadline = time.monotonic() + timeout
        while not self.IsControllerReady():
            if time.monotonic() >= deadline:
                raise QxTimeoutError(-7, "controller not ready after %.3g s" % timeout, "wait_ready")
            time.sleep(POLL_INTERVAL)

    def _wait(self, names: List[str], state: Callable[[], Dict[str, bool]], limit: float,
              stall: Optional[float], what: str) -> None:
        start = time.monotonic()
        progress: Dict[str, Tuple[float, float]] = {}   # axis -> (position, when it last changed)
        cancel = self._wait_cancel
        # The errors of the wait itself name no export (it is none): "axes 1 not on target ...".
        try:
            while True:
                if cancel is not None and cancel.is_set():
                    raise QxCancelledError(-1115, "wait for %s cancelled" % ", ".join(names))
                try:
                    reached = state()
                except QxControllerError as e:   # the library's error check after the query
                    raise QxMotionError(e.code, "controller error %d while waiting for %s to be %s: %s"
                                        % (e.code, ", ".join(names), what, e.text), e.function) from None
                waiting = [a for a in names if not reached.get(a, False)]
                if not waiting:
                    return
                code = self.qERR()
                if code:
                    raise QxMotionError(code, "controller error %d while waiting for %s to be %s: %s"
                                        % (code, ", ".join(waiting), what, QxControllerError(code).text), "qERR")
                now = time.monotonic()
                if now - start > limit:
                    raise QxTimeoutError(-7, "axes %s not %s after %.3g s" % (", ".join(waiting), what, limit))
                if stall is not None:
                    positions = self.qPOS(waiting)
                    stalled = []
                    for a in waiting:
                        last = progress.get(a)
                        if last is None or positions[a] != last[0]:
                            progress[a] = (positions[a], now)
                        elif now - last[1] > stall:
                            stalled.append(a)
                    if stalled:
                        raise QxStallError(-7, "axes %s made no progress for %.3g s" % (", ".join(stalled), stall))
                time.sleep(POLL_INTERVAL)
        except KeyboardInterrupt:
            self._stop_quietly(names)
            raise

    def _stop_quietly(self, names: List[str]) -> None:
        """Stops the axes after an interrupt; the interrupt is what the caller must see."""
        try:
            self.HLT(names)
        except QxError:
            try:
                self.STP()
            except QxError:
                pass
