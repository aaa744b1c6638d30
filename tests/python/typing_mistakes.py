"""Wrong calls a type checker must find (test_typing.py runs mypy --strict on this file):
each line whose comment starts with "error:" must be reported with the text that follows,
and no other line."""
import qx_kel2
from qx_kel2 import Controller

with Controller.tcp("127.0.0.1", 50000) as c:
    c.MOV({"1": 2.5})
    c.qPOS(1.5)  # error: Argument 1 to "qPOS" of "Controller" has incompatible type "float"
    c.MOV("1", "0.5")  # error: Argument 2 to "MOV" of "Controller" has incompatible type "str"
    c.set_timeout("100")  # error: Argument 1 to "set_timeout" of "ControllerBase" has incompatible type "str"
    c.send(b"MOV 1 0")  # error: Argument 1 to "send" of "ControllerBase" has incompatible type "bytes"
    p: str = c.axis("1").position  # error: Incompatible types in assignment
    c.axis("1").move_to("2")  # error: Argument 1 to "move_to" of "Axis" has incompatible type "str"
    c.wait_on_target("1", timeout="5")  # error: Argument "timeout" to "wait_on_target" of "Controller" has incompatible type "str"
    moving: str = c.IsMoving()  # error: Incompatible types in assignment
    c.no_such_method()  # error: "Controller" has no attribute "no_such_method"
    c.axis("1").servo = "on"  # error: Incompatible types in assignment
    table: str = c.qDRR([1], 1, 10)  # error: Incompatible types in assignment
qx_kel2.Controller.tcp("h", "50000")  # error: Argument 2 to "tcp" of "Controller" has incompatible type "str"
