"""The Controller class against kelsim: Pythonic arguments in, dicts out, the exact wire
text, and failures as QxError with the library's code and text."""
import array
import re

import pytest

import qx_kel2
from qx_kel2 import Controller, QxError


def test_moves_and_queries_take_sequences_and_mappings_and_answer_dicts(sim, ctl):
    ctl.MOV({"1": 2.5, "2": -1})
    ctl.MOV(["3"], [0.125])
    ctl.MVR("1", [0.5])
    assert ctl.qPOS() == {"1": 3.0, "2": -1.0, "3": 0.125}
    assert ctl.qPOS([2]) == {"2": -1.0}
    assert ctl.qONT("1 2") == {"1": True, "2": True}
    ctl.SVO({"2": False})
    assert ctl.qSVO() == {"1": True, "2": False, "3": True}
    assert ctl.IsMoving() is False
    assert ctl.IsMoving("1") == {"1": False}
    assert ctl.qVEL("1") == {"1": pytest.approx(10.0)}
    sent = [l for l in sim.received() if l != "ERR?"]
    assert sent[:3] == ["MOV 1 2.5 2 -1", "MOV 3 0.125", "MVR 1 0.5"]
    assert "POS? 2" in sent and "SVO 2 0" in sent


def test_parameters_and_text_answers(sim, ctl):
    ctl.SPA("1 2", 0x1, [250, 300])
    assert ctl.qSPA([1, 2], [0x1, 0x1]) == {("1", 1): 250.0, ("2", 1): 300.0}
    assert ctl.qSEP("1", 0x1) == {("1", 1): 100.0}
    ctl.SAI({"3": "Z"})
    assert ctl.qSAI() == ["1", "2", "Z"]
    sim.control("IDN QX Simulation,python test,7,1.2.3")
    assert ctl.qIDN() == "QX Simulation,python test,7,1.2.3"
    assert ctl.qERR() == 0
    assert ctl.qTIO() == (4, 4)
    sent = sim.received()
    assert "SPA 1 1 250 2 1 300" in sent and "SAI 3 Z" in sent


@pytest.mark.parametrize("call, code, text", [
    (lambda c: c.MOV({"1": 1e9}), 7, "Position out of limits"),
    (lambda c: c.MOV({"Q": 1}), 15, "Invalid axis identifier"),
    (lambda c: c.SPA("1", 0x999, 1.0), 54, None),
])
def test_controller_errors_raise_with_code_and_text(ctl, call, code, text):
    with pytest.raises(QxError) as e:
        call(ctl)
    assert e.value.code == code
    assert e.value.text == (text or qx_kel2.translate_error(code))
    assert e.value.text in str(e.value)
    assert ctl.qERR() == 0  # the error was taken with the failure


def test_bad_arguments_fail_before_anything_is_sent(sim, ctl):
    with pytest.raises(ValueError):
        ctl.MOV(["1", "2"], [1.0])
    with pytest.raises(TypeError):
        ctl.MOV("1")  # neither a mapping nor values
    with pytest.raises(ctypes_error()):
        ctl.BDR("fast")
    assert sim.received() == []


def ctypes_error():
    import ctypes

    return (ctypes.ArgumentError, TypeError, ValueError)


def test_raw_access_returns_whole_multi_line_answers(ctl):
    assert ctl.ask("POS? 1 2") == "1=0.000000 \n2=0.000000\n"
    ctl.send("*IDN?")
    assert ctl.read_answer().startswith("QX Simulation,")


def test_recorder_tables_come_as_arrays(sim, ctl):
    ctl.MOV({"1": 1.0})
    values = ctl.qDRR_SYNC(1, 1, 200)
    assert isinstance(values, array.array) and len(values) == 200
    assert values[0] == pytest.approx(0.0, abs=1e-6)
    assert all(b >= a for a, b in zip(values, values[1:]))  # the replayed move only rises
    seen = []
    tables = ctl.read_recorder([1, 2], 1, 10, progress=lambda done, total: seen.append((done, total)))
    assert sorted(tables) == [1, 2] and list(tables[1]) == list(values[:10])
    assert seen == [(1, 2), (2, 2)]


def test_close_and_context_manager(sim):
    with Controller.tcp("127.0.0.1", sim.port) as c:
        assert c.is_connected()
        cid = c.id
    with pytest.raises(QxError) as e:
        c.qPOS("1")
    assert e.value.code == -9
    assert qx_kel2.library().QX_IsConnected(cid) == 0


def test_connect_failure_raises():
    with pytest.raises(QxError) as e:
        Controller.ConnectTCPIP("127.0.0.1", 1)
    assert e.value.code == -58 and "ConnectTCPIP" in str(e.value)   # refused, not merely "failed"


def test_searches_are_lists_or_not_available():
    for search in (qx_kel2.discover, qx_kel2.enumerate_usb):
        try:
            assert isinstance(search("no such controller"), list)
        except qx_kel2.NotAvailable as e:
            assert "not available in this build" in str(e)
    assert "K-101" in qx_kel2.supported_controllers()


# One command of each setting shape and the line it must put on the wire. kelsim does not
# know most of them (error 2 comes back), which is fine: the line is what counts here.
WIRE = [
    (lambda c: c.REP(), "REP"),
    (lambda c: c.BDR(57600), "BDR 57600"),
    (lambda c: c.VLS(2.5), "VLS 2.5"),
    (lambda c: c.KEN("ZERO"), "KEN ZERO"),
    (lambda c: c.INI([1, 2]), "INI 1 2"),
    (lambda c: c.HLT(None), "HLT"),
    (lambda c: c.CMO({"1": 3}), "CMO 1 3"),
    (lambda c: c.EAX(["1", "2"], [True, False]), "EAX 1 1 2 0"),
    (lambda c: c.KSD("CS", {"X": 1.5}), "KSD CS X 1.5"),
    (lambda c: c.WCL([1, 3]), "WCL 1 3"),
    (lambda c: c.VMA({1: 10.5, 2: -1}), "VMA 1 10.5 2 -1"),
    (lambda c: c.WGO([1], [257]), "WGO 1 257"),
    (lambda c: c.TRO({2: True}), "TRO 2 1"),
    (lambda c: c.CTO([1, 1], [2, 3], [0.5, 4]), "CTO 1 2 0.5 1 3 4"),
    (lambda c: c.SPA_int64("1", 0x1, 2 ** 40), "SPA 1 1 1099511627776"),
    (lambda c: c.WPA("100", "1 2", 0x1), "WPA 100 1 1 2 1"),
    (lambda c: c.IMP_PulseWidth("1", 0.25, 10), "IMP 1 0.25 10"),
]


def test_each_setting_shape_lays_out_its_line(sim, ctl):
    for call, line in WIRE:
        try:
            call(ctl)
        except QxError as e:
            assert e.code == 2, (line, e)
        sent = [l for l in sim.received() if l != "ERR?"]
        assert sent == [line]


def test_background_reading_matches_the_synchronous_one(sim, ctl):
    ctl.MOV({"1": 2.0, "2": -1.0})
    sync = {t: list(ctl.qDRR_SYNC(t, 1, 300)) for t in (1, 2)}
    seen = []
    header, tables = ctl.qDRR([1, 2], 1, 300, progress=lambda done, total: seen.append((done, total)))
    assert "# END_HEADER" in header
    assert {t: list(v) for t, v in tables.items()} == sync  # rows de-interleaved per table
    assert seen[-1] == (600, 600) and all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


def test_status_word_and_link_settings(ctl):
    ctl.MOV({"1": 1.0})
    status = ctl.GetErrorStatus()
    assert [len(status[k]) for k in ("is_referenced_axis", "is_moving_axis", "is_moving")] == [8, 8, 8]
    assert status["is_moving"] == [False] * 8 and status["is_referencing"] is False
    assert ctl.EnableReconnect(True) is False and ctl.EnableReconnect(False) is True
    assert ctl.SetNrTimeoutsBeforeClose(3) == 0 and ctl.SetNrTimeoutsBeforeClose(0) == 3


def test_text_answers_larger_than_the_first_buffer_come_whole(sim, ctl):
    names = ["AXIS%03d" % i + "x" * 600 for i in range(128)]  # about 78 KiB of identifiers
    sim.control("AXES " + " ".join(names))
    text = ctl.qSAI_ALL()
    assert len(text) > 64 * 1024
    assert [l.rstrip() for l in text.split("\n")] == names


def test_reading_more_recorded_values_than_the_table_holds_keeps_what_arrived(sim, ctl):
    sim.control("DRRLEN 50")
    ctl.MOV({"1": 1.0})
    with pytest.raises(qx_kel2.QxTimeoutError) as e:
        ctl.qDRR([1, 2], 1, 80, stall=0.5)
    header, tables = e.value.partial
    assert "100 of 160 values" in str(e.value)   # 50 rows of two tables
    assert "END_HEADER" in header and len(tables[1]) == len(tables[2]) == 50
    assert list(tables[1]) == list(ctl.qDRR_SYNC(1, 1, 50))
