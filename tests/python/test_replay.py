"""kelsim --replay: a trace the library wrote against kelsim is served back, command by
command, and the first command that departs from it is reported."""
import os
import subprocess
import sys
import time

from conftest import KelSim

LOGGER_CONF = """EnableLogger=1
LogMode=File
Logfile={log}
Priority=ERROR
EnableLogKEL=1
FileAppend=0
FlushFile=1
UseFileHeader=1
LogPatternTick=1
LogPatternThreadID=1
LogPatternPriority=1
LogPatternMessage=1
"""

# A session of many answer kinds: one line, multi-line, none, a status character, an error,
# recorder rows and a raw query.
SESSION = """
import qx_kel2, sys
c = qx_kel2.Controller.tcp("127.0.0.1", int(sys.argv[1]))
c.set_timeout(1000)
print(c.qIDN())
c.MOV({"1": 1.5, "2": -2})
print(c.qPOS("1 2"))
print(c.IsMoving())
try:
    c.MOV({"1": 1e9})
except qx_kel2.QxError as e:
    print("error", e.code)
print(list(c.qDRR_SYNC(1, 1, 4)))
print(repr(c.ask("SAI?")))
if len(sys.argv) > 2:
    try:
        c.MOV({"3": 7})
    except qx_kel2.QxError as e:
        print("error", e.code)
c.close()
"""


def replay_status_after(sim, departed):
    """REPLAY? once the simulator has seen what was sent (bounded: 100 x 50 ms)."""
    for _ in range(100):
        status = sim.control("REPLAY?")
        if (len(status) > 1) == departed:
            return status
        time.sleep(0.05)
    return status


def run_session(cwd, port, *extra):
    return subprocess.run([sys.executable, "-c", SESSION, str(port), *extra], cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def test_replay_serves_a_library_trace_and_reports_the_first_departure(tmp_path):
    record_dir = tmp_path / "record"
    record_dir.mkdir()
    trace = record_dir / "trace.log"
    (record_dir / "QX_KEL2_DLL_Logger.conf").write_text(LOGGER_CONF.format(log=trace))
    live = KelSim("--instant")
    try:
        recorded = run_session(record_dir, live.port)
    finally:
        live._ctl.close()
        live.stop()
    assert recorded.returncode == 0, recorded.stderr
    assert "MSG_SEND" in trace.read_text() and "error 7" in recorded.stdout

    replay = KelSim("--replay", str(trace))
    try:
        # the same session against the replay sees the same answers
        again = run_session(tmp_path, replay.port)
        assert again.returncode == 0, again.stderr
        assert again.stdout == recorded.stdout
        served, total = replay.control("REPLAY?")[0].split()
        assert served == total and int(total) > 10
        # from the start again, then one command more than was recorded
        replay.control("RESET")
        departing = run_session(tmp_path, replay.port, "depart")
        assert departing.returncode == 0, departing.stderr
        assert departing.stdout.startswith(recorded.stdout.rsplit("\n", 1)[0])
        assert departing.stdout.rstrip().endswith("error -7")  # nothing answered after departing
        status = replay_status_after(replay, departed=True)
        assert status[0].split() == [total, total]
        assert 'received "MOV 3 7"' in status[1]
    finally:
        replay._ctl.close()
        replay.stop()


def test_replay_departs_on_a_different_command_and_names_both(tmp_path):
    trace = tmp_path / "trace.log"
    trace.write_text('#TickCounter\tMessage\n'
                     '5 [1] LOG_KEL CTCP_IP::SendString() 1 MSG_SEND "POS? 1"\n'
                     '6 [1] LOG_KEL CInterface::ReceiveString() 1 MSG_REC "1=0.5"\n'
                     '6 [1] LOG_KEL CTCP_IP::ReceiveString() 1 MSG_REC "1=0.5"\n'
                     '7 [1] LOG_KEL CTCP_IP::SendString() 1 MSG_SEND "CCL 1 <PASSWORD>"\n'
                     '8 [1] LOG_KEL CTCP_IP::SendChar() 1 MSG_SEND (int32_t:5 - 0x5) ""\n'
                     '9 [1] LOG_KEL CInterface::ReceiveString() 1 MSG_REC "0"\n'
                     '9 [1] LOG_KEL CTCP_IP::SendString() 1 MSG_SEND "ERR?"\n')
    sim = KelSim("--replay", str(trace))
    try:
        import socket

        with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as s:
            f = s.makefile("rb")
            s.sendall(b"POS? 1\n")
            assert f.readline() == b"1=0.5\n"  # the link's second copy of the line is not sent
            s.sendall(b"CCL 1 secret\n\x05")  # a hidden access word matches any word
            assert f.readline() == b"0\n"
            s.sendall(b"ERR? 1\n")
            status = replay_status_after(sim, departed=True)
        assert status[0] == "3 4"
        assert status[1] == 'command 4 (trace line 8) departs: recorded "ERR?", received "ERR? 1"'
    finally:
        sim._ctl.close()
        sim.stop()


def test_replay_refuses_a_file_without_kel_channel(tmp_path):
    trace = tmp_path / "empty.log"
    trace.write_text("# no traffic\n12 [1] DEBUG  -->Something\n")
    run = subprocess.run([os.environ["KELSIM"], "--port", "0", "--replay", str(trace)], capture_output=True,
                         text=True, timeout=20)
    assert run.returncode == 2 and "holds no KEL-channel command" in run.stderr
