"""qx_kel2.aio under plain asyncio: calls in order, a cancelled task stops its motion and ends
its C call without leaving a thread behind."""
import asyncio
import gc
import threading

import pytest

from qx_kel2 import aio


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_calls_run_in_the_order_they_were_made(sim):
    async def main():
        async with await aio.connect_tcp("127.0.0.1", sim.port) as c:
            sim.received()
            values = [float(i) for i in range(20)]
            await asyncio.gather(*(c.axis("1").move_to(v, wait=False) for v in values))
            return values, await c.axis("1").position()

    values, last = run(main())
    assert [l for l in sim.received() if l.startswith("MOV")] == ["MOV 1 %g" % v for v in values]
    assert last == values[-1]


def test_await_moves_and_waits(sim):
    async def main():
        async with await aio.connect_tcp("127.0.0.1", sim.port) as c:
            await c.axis("1").move_to(1.5)
            await c.axis("2").move_by(-0.5)
            await c.wait_on_target()
            return await c.axis("1").position(), await c.axis("2").on_target()

    assert run(main()) == (1.5, True)


@pytest.mark.parametrize("kind", ["move", "wait", "call"])
def test_cancelling_a_task_stops_motion_and_ends_its_call(sim, ctl, kind):
    ctl.qPOS("1")   # its worker thread exists before the count
    threads_before = threading.active_count()

    unhandled = []   # what asyncio reports unhandled ("Future exception was never retrieved")

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: unhandled.append(context["message"]))
        c = await aio.connect_tcp("127.0.0.1", sim.port)
        c.sync.set_timeout(60000)
        if kind in ("move", "wait"):
            sim.control("MODE REALTIME")
            await c.run(lambda: c.sync.VEL({"1": 0.5}))
            sim.received()
            task = asyncio.create_task(c.axis("1").move_to(100.0))
            for _ in range(10000):   # bounded: until the axis moves (and its wait asks)
                if ctl.IsMoving("1")["1"] and (kind == "move" or any(l.startswith("ONT?") for l in sim.received())):
                    break
                await asyncio.sleep(0)
        else:
            sim.control("FAULT * SILENT")
            task = asyncio.create_task(c.axis("1").position())
            for _ in range(10000):   # bounded: until the query has reached kelsim
                if any(l.startswith("POS?") for l in sim.received()):
                    break
                await asyncio.sleep(0)
            sim.control("FAULT * NONE")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        answer = await c.run(lambda: c.sync.qIDN())   # the link serves the next call
        await c.close()
        return answer

    assert run(main()).startswith("QX Simulation")
    gc.collect()   # a future whose error nobody took reports it (to its loop) when collected
    assert unhandled == []   # the ended call's error belongs to the cancel, not to the user
    assert ctl.IsMoving("1") == {"1": False}
    if kind != "call":
        position = ctl.qPOS("1")["1"]
        assert 0.0 < position < 100.0
    assert threading.active_count() == threads_before   # no thread left behind
