"""Strict conversions: every argument reaches the controller as the caller meant it, or the
call raises TypeError (a wrong type) or ValueError (a wrong value) naming the Python parameter
before anything is sent."""
import pytest

import qx_kel2

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("call, sent", [
    (lambda c: c.qDRL("12"), "DRL? 12"),                      # a text ID is one number, not digits
    (lambda c: c.qDRL(["0x0c", 3]), "DRL? 12 3"),
    (lambda c: c.qSPA("1", "0x30"), "SPA? 1 48"),           # the hexadecimal form the docs use
    (lambda c: c.qSPA("1", np.uint32(0x30)), "SPA? 1 48"),
    (lambda c: c.SVO({"1": False}), "SVO 1 0"),
    (lambda c: c.SVO({"1": 0}), "SVO 1 0"),
    (lambda c: c.SVO({"1": np.bool_(False)}), "SVO 1 0"),
    (lambda c: c.MOV("1", np.float32(0.5)), "MOV 1 0.5"),     # any numpy scalar as a single value
    (lambda c: c.MOV({"1": np.int64(2)}), "MOV 1 2"),
    (lambda c: c.MOV([c.axis("2")], [np.float16(0.25)]), "MOV 2 0.25"),
    (lambda c: c.CCL(1, "QTRLEVEL"), "CCL 1 <PASSWORD>"),
])
def test_meant_values_are_sent_as_meant(sim, ctl, call, sent):
    ctl.set_timeout(300)
    try:
        call(ctl)
    except (qx_kel2.QxTimeoutError, qx_kel2.QxControllerError):
        pass   # kelsim answers no query for a table it lacks (its error follows): the line is what counts
    lines = [l.replace("QTRLEVEL", "<PASSWORD>") for l in sim.received() if l != "ERR?"]
    assert lines == [sent]


@pytest.mark.parametrize("call, param", [
    (lambda c: c.send(b"MOV 1 0.1"), "command"),             # bytes were sent as "b'MOV 1 0.1'"
    (lambda c: c.ask(None), "command"),                      # None was sent as "None"
    (lambda c: c.qPOS([b"1"]), "axes"),                      # sent "POS? b'1'", then waited
    (lambda c: c.SVO({"1": "False"}), "values"),             # text was true when not empty
    (lambda c: c.SVO({"1": "0"}), "values"),
    (lambda c: c.MOV("1", "0.5"), "values"),
    (lambda c: c.MOV({"1": True}), "values"),
    (lambda c: c.qDRL([1.5]), "ids"),
    (lambda c: c.qSPA("1", 48.0), "parameters"),
    (lambda c: c.CCL("one", "QTRLEVEL"), "command_level"),    # not an integer text either
    (lambda c: c.CCL(1, b"QTRLEVEL"), "pass_word"),
    (lambda c: c.BDR(None), "value"),
    (lambda c: c.set_timeout(1.5), "milliseconds"),
    # One identifier that the library would split in two: the call's values (or its result
    # slots) were one short, and the library read (or wrote) past them.
    (lambda c: c.MOV({"1 2": 1.0}), "axes"),
    (lambda c: c.qPOS(["1 2"]), "axes"),
    (lambda c: c.qPOS(["1", ""]), "axes"),
    (lambda c: c.qPOS("1 \x01"), "axes"),
    (lambda c: c.axis("1 2").position, "axis_id"),
    (lambda c: c.send("MOV 1 0.1\x002 0.2"), "command"),     # the library saw "MOV 1 0.1"
    # Nothing to ask for: the controller answered every parameter, reported as a bad answer.
    (lambda c: c.qSPA([], []), "items"),
    (lambda c: c.qCTO([], []), "ids"),
    (lambda c: c.SPA([], [], []), "items"),
    # Recorder tables: ctypes' own refusal named no parameter; True was table 1.
    (lambda c: c.qDRR_SYNC(1.5, 1, 2), "table"),
    (lambda c: c.qDRR_SYNC(True, 1, 2), "table"),
    (lambda c: c.qDRR_SYNC(1, 1, -1), "count"),              # was "negative count"
    (lambda c: c.qDRR([1], 1, -1), "count"),                 # was sent
    (lambda c: c.qDRR([], 1, 5), "tables"),
    # One value per axis, or the library read past the values given.
    (lambda c: c.qTRA(["1", "2"], [0.5]), "components"),
    (lambda c: c.qVMO(["1", "2"], [1.0]), "values"),
    (lambda c: c.FED(["1", "2"], [1], [0, 0]), "edges"),
    (lambda c: c.ATZ(["1"], ["x"]), "low_voltages"),         # text was taken by float()
    # ctypes cut an integer to its C type's bits without a word: parameter 2**32 + 0x30
    # queried (or set) parameter 0x30, a time-out of 2**32 + 100 ms became 100 ms.
    (lambda c: c.qSPA("1", 2**32 + 0x30), "parameters"),
    (lambda c: c.SPA("1", -1, 1.0), "parameters"),           # 0xFFFFFFFF
    (lambda c: c.qDRL([2**31]), "ids"),
    (lambda c: c.set_timeout(2**32 + 100), "milliseconds"),
    (lambda c: c.set_timeout(-5), "milliseconds"),           # was taken as no time limit
    (lambda c: c.on_connection_event(5), "callback"),        # failed on the library's thread, later
    (lambda c: c.set_restore_policy("x"), "policy"),         # int()'s own ValueError
    (lambda c: c.qDRR_SYNC(1, 1, 2**32 + 2), "count"),
    (lambda c: c.SPA_String("1", 0x30, ["a\nSPA 1 0x31 b"]), "values"),   # one value per line
])
def test_wrong_types_name_the_parameter_and_send_nothing(sim, ctl, call, param):
    with pytest.raises((TypeError, ValueError)) as e:
        call(ctl)
    assert param in str(e.value)
    assert sim.received() == []


def test_a_bool_given_as_another_integer_is_refused(sim, ctl):
    with pytest.raises(qx_kel2.QxArgumentError):
        ctl.SVO({"1": 2})
    assert sim.received() == []
