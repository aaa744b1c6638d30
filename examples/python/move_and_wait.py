"""Connects, references, moves two axes and waits for them, reads the positions.

    python3 move_and_wait.py [HOST [PORT]]
"""
import sys

import qx_kel2


def main(host: str = "127.0.0.1", port: int = 50000) -> None:
    with qx_kel2.Controller.tcp(host, port) as c:
        x, y = c.axis("1"), c.axis("2")
        for axis in (x, y):
            axis.servo = True
            if not axis.referenced:
                axis.reference()
        x.move_to(1.0, wait=False)
        y.move_to(-0.5, wait=False)
        c.wait_on_target(x, y)
        print("x=%.4f y=%.4f" % (x.position, y.position))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 50000)
