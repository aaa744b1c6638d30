#!/usr/bin/env python3
"""Captures real kelsim answers over a plain socket and writes the seed corpora of the
fuzz targets (tests/fuzz/corpus/<target>/). Usage: capture_corpus.py <kelsim binary>"""
import os, socket, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
QUERIES = ["*IDN?", "POS?", "POS? 1 2", "ONT?", "SVO?", "VEL?", "ERR?", "SPA?", "SPA? 1 0x1 2 0x2",
           "HPA?", "TMN?", "DRR? 1 10 1", "DRC?", "TIO?", "SAI?", "VER?", "IFC?", "MOV? 1", "DRL?",
           "LIM?", "TWS?", "SSN?", "FRF?"]


def start(kelsim):
    p = subprocess.Popen([kelsim, "--port", "0", "--axes", "3"], stdout=subprocess.PIPE, text=True)
    port = None
    for line in p.stdout:
        if line.startswith("PORT"):
            port = int(line.split()[1])
        if line.startswith("READY"):
            break
    return p, port


def ask(sock, cmd):
    sock.sendall((cmd + "\n").encode())
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            if data.endswith(b"\n") and not data.endswith(b" \n"):
                break
    except socket.timeout:
        pass
    return data


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def parser_seed(ids, answer, selector, mode, capacity=16, out_size=512):
    # FuzzedDataProvider reads the integers from the end: selector, mode, capacity, size.
    return (ids.replace(b"\\", b"\\\\") + b"\\;" + answer +
            out_size.to_bytes(2, "little") + bytes([capacity, mode, selector]))


def main():
    kelsim = sys.argv[1]
    p, port = start(kelsim)
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(0.5)
        answers = {q: ask(s, q) for q in QUERIES}
    finally:
        p.terminate()
    for i, (q, a) in enumerate(answers.items()):
        safe = "".join(c if c.isalnum() else "_" for c in q)
        write("fuzz_line_assembler", "%02d_%s" % (i, safe), a)
        if a.startswith(b"#"):
            write("fuzz_kelarray", safe, a)
    axis = [answers[q] for q in ("POS?", "ONT?", "SVO?", "VEL?", "TMN?", "MOV? 1", "SAI?", "TIO?")]
    n = 0
    for a in axis:
        for sel in range(0, 6):
            for mode in range(3):
                write("fuzz_answer_parsers", "axis_%03d" % n, parser_seed(b"1 2 3", a, sel, mode))
                n += 1
    for a in (answers["DRC?"], answers["DRL?"], answers["POS?"]):
        for sel in range(6, 10):
            write("fuzz_answer_parsers", "ids_%03d" % n, parser_seed(b"\x01\x02", a, sel, 0))
            write("fuzz_answer_parsers", "ids_%03d" % (n + 1), parser_seed(b"", a, sel, 0))
            n += 2
    for a in (answers["SPA?"], answers["SPA? 1 0x1 2 0x2"]):
        for sel in range(10, 20):
            write("fuzz_answer_parsers", "pair_%03d" % n, parser_seed(b"\x01\x01\x02\x02", a, sel, 0))
            write("fuzz_answer_parsers", "pair_%03d" % (n + 1), parser_seed(b"1 2", a, sel, 1))
            n += 2
    write("fuzz_logger_config", "documented",
          b"EnableLogger=1\nLogMode=RollingFile\nLogfile=/tmp/qx_kel2/trace.log\nPriority=DEBUG\n"
          b"EnableLogKEL=1\nLineCountMax=100000\nFileCountMax=5\nFileAppend=0\nFlushFile=1\n"
          b"UseFileHeader=1\nUseFiFo=0\nLogPatternTick=1\nLogPatternDateTime=0\n"
          b"LogPatternThreadID=1\nLogPatternPriority=1\nLogPatternName=0\nLogPatternMessage=1\n")
    write("fuzz_logger_config", "message_log",
          b"Directory=/var/lib/qx/keltranslator\r\nFileCountMax=20\r\nLineCountMax=65535\r\n"
          b"ENABLE_MessageLogging=1\r\n# comment\r\n")


if __name__ == "__main__":
    main()
