"""asyncio access: an async Controller whose calls run on one worker thread per controller,
in the order they were made, so that any running loop (plain asyncio, Jupyter) keeps running.

    async with await qx_kel2.aio.connect_tcp("127.0.0.1", 50000) as c:
        await c.axis("1").move_to(2.5)

Cancelling a task ends its C call through QX_CancelPendingCalls (the worker thread is never
abandoned: the task ends once the call has returned) and stops the axes it was moving or
waiting for.
"""
import asyncio
import concurrent.futures
import threading
from typing import Any, Callable, List, Optional, Tuple, TypeVar, Union

from ._controller import Axis, AxisLike, Controller
from ._core import QxError

_T = TypeVar("_T")
_CANCEL_POLL = 0.05


def _take_outcome(future: "asyncio.Future[Any]") -> None:
    if not future.cancelled():
        future.exception()


class AsyncAxis:
    """An axis of an AsyncController: the methods of Axis as coroutines."""

    def __init__(self, controller: "AsyncController", axis_id: str) -> None:
        self.controller = controller
        self.axis_id = axis_id

    def _sync(self) -> Axis:
        return self.controller.sync.axis(self.axis_id)

    async def position(self) -> float:
        return await self.controller.run(lambda: self._sync().position)

    async def target(self) -> float:
        return await self.controller.run(lambda: self._sync().target)

    async def on_target(self) -> bool:
        return await self.controller.run(lambda: self._sync().on_target)

    async def servo(self) -> bool:
        return await self.controller.run(lambda: self._sync().servo)

    async def set_servo(self, on: bool) -> None:
        await self.controller.run(lambda: setattr(self._sync(), "servo", on))

    async def referenced(self) -> bool:
        return await self.controller.run(lambda: self._sync().referenced)

    async def move_to(self, position: float, wait: bool = True, timeout: Optional[float] = None) -> None:
        await self.controller.run(lambda: self._sync().move_to(position, wait=False), stop=[self.axis_id])
        if wait:
            await self.controller.wait_on_target(self.axis_id, timeout=timeout)

    async def move_by(self, distance: float, wait: bool = True, timeout: Optional[float] = None) -> None:
        await self.controller.run(lambda: self._sync().move_by(distance, wait=False), stop=[self.axis_id])
        if wait:
            await self.controller.wait_on_target(self.axis_id, timeout=timeout)

    async def stop(self) -> None:
        await self.controller.run(lambda: self._sync().stop())

    async def reference(self, wait: bool = True, timeout: Optional[float] = None) -> None:
        await self.controller.run(lambda: self._sync().reference(wait=False), stop=[self.axis_id])
        if wait:
            await self.controller.wait_referenced(self.axis_id, timeout=timeout)


_A = TypeVar("_A", bound="AsyncController")


class AsyncController:
    """A Controller used from asyncio. `sync` is the Controller behind it; any of its methods
    runs in order with the others through `await c.run(lambda: c.sync.qPOS("1"))`."""

    def __init__(self, controller: Controller) -> None:
        self.sync = controller
        self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="qx_kel2-aio-%d" % controller.id)
        self._cancel = threading.Event()
        controller._wait_cancel = self._cancel

    async def run(self, fn: Callable[[], _T], stop: Optional[List[str]] = None) -> _T:
        """Runs fn on this controller's worker thread after the calls made before. When the
        task is cancelled, the call is ended and the axes in `stop` are halted."""
        future = self._executor.submit(fn)
        result = asyncio.wrap_future(future)
        try:
            return await asyncio.shield(result)
        except asyncio.CancelledError:
            # The ended call's error (a cancel) is the cancel's, not one left for the user:
            # taken here, asyncio does not report it as never retrieved.
            result.add_done_callback(_take_outcome)
            if not future.cancel():   # running: end it, and wait until it has ended
                await self._end(future, result)
            if stop:
                await self._halt(stop)
            raise

    async def _end(self, future: "concurrent.futures.Future[Any]", ended: "asyncio.Future[Any]") -> None:
        self._cancel.set()
        try:
            while not future.done():
                self.sync.cancel_pending_calls()
                try:
                    await asyncio.wait([ended], timeout=_CANCEL_POLL)
                except asyncio.CancelledError:   # cancelled again: the call still has to end
                    continue
        finally:
            self._cancel.clear()

    async def _halt(self, axes: List[str]) -> None:
        halt = self._executor.submit(self.sync._stop_quietly, axes)
        while not halt.done():
            try:
                await asyncio.shield(asyncio.wrap_future(halt))
            except asyncio.CancelledError:
                continue

    def axis(self, axis_id: Union[str, int]) -> AsyncAxis:
        return AsyncAxis(self, self.sync.axis(axis_id).axis_id)

    async def axes(self) -> List[AsyncAxis]:
        names = await self.run(self.sync.qSAI)
        return [AsyncAxis(self, a) for a in names]

    def _names(self, axes: Tuple[Any, ...]) -> List[str]:
        return [a.axis_id if isinstance(a, (Axis, AsyncAxis)) else str(a) for a in axes]

    async def wait_on_target(self, *axes: Union[AxisLike, AsyncAxis], timeout: Optional[float] = None) -> None:
        """As Controller.wait_on_target; a cancelled wait stops the axes."""
        names = self._names(axes) or await self.run(self.sync.qSAI)
        await self.run(lambda: self.sync.wait_on_target(*names, timeout=timeout), stop=names)

    async def wait_referenced(self, *axes: Union[AxisLike, AsyncAxis], timeout: Optional[float] = None) -> None:
        names = self._names(axes) or await self.run(self.sync.qSAI)
        await self.run(lambda: self.sync.wait_referenced(*names, timeout=timeout), stop=names)

    async def wait_ready(self, timeout: float = 60.0) -> None:
        await self.run(lambda: self.sync.wait_ready(timeout))

    async def close(self) -> None:
        """Closes the connection once the calls made before have run."""
        await asyncio.wrap_future(self._executor.submit(self.sync.close))
        await asyncio.get_running_loop().run_in_executor(None, self._executor.shutdown, True)

    async def __aenter__(self: _A) -> _A:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def _connect(connect: Callable[[], Controller]) -> AsyncController:
    loop = asyncio.get_running_loop()
    return AsyncController(await loop.run_in_executor(None, connect))


async def connect_tcp(host: str = "127.0.0.1", port: int = 50000) -> AsyncController:
    """Connects over TCP/IP without blocking the loop."""
    return await _connect(lambda: Controller.tcp(host, port))


async def connect_serial(device: str, baud_rate: int = 115200) -> AsyncController:
    return await _connect(lambda: Controller.serial(device, baud_rate))


async def connect_usb(description: str) -> AsyncController:
    return await _connect(lambda: Controller.usb(description))
