"""Two controllers moved at the same time with asyncio.

    python3 async_moves.py HOST:PORT [HOST:PORT ...]
"""
import asyncio
import sys
from typing import List

from qx_kel2 import aio


async def move(address: str) -> float:
    host, _, port = address.rpartition(":")
    async with await aio.connect_tcp(host, int(port)) as c:
        axis = c.axis("1")
        await axis.move_to(2.0)
        return await axis.position()


async def main(addresses: List[str]) -> None:
    for address, position in zip(addresses, await asyncio.gather(*(move(a) for a in addresses))):
        print(address, position)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:] or ["127.0.0.1:50000"]))
