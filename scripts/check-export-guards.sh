#!/usr/bin/env bash
# Fails when an export of the library does not run its whole body inside the one exception
# guard of src/api/ExportFrames.h. An exported function (QX_EXPORT, hand-written or in a
# generating macro) must consist of one statement, a call of
#   Guarded(...) / GuardedVoid(...)   the guard itself,
#   WithController(...)               the guard with the controller looked up inside it, or
#   frames::<Frame>(...)              an export frame, which in turn must consist of one
#                                     return of WithController or of another frame.
# Nothing may run before or after that call: an exception there would cross the C boundary.
set -euo pipefail
cd "$(dirname "$0")/../src/api"
exec python3 - "$@" <<'PY'
import glob, re, sys

GUARDS = {"Guarded", "GuardedVoid", "WithController"}

def strip(text):
    """Comments out, line continuations joined, strings and characters kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("\\\n", i):
            out.append(" ")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)

def matching(text, i):
    """Index just past the bracket that closes the one at text[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = [pairs[text[i]]]
    j = i + 1
    while j < len(text) and stack:
        c = text[j]
        if c in "\"'":
            k = j + 1
            while k < len(text) and text[k] != c:
                k += 2 if text[k] == "\\" else 1
            j = k
        elif c in pairs:
            stack.append(pairs[c])
        elif c in ")}]":
            if c != stack.pop():
                return -1
        j += 1
    return j if not stack else -1

def body_after(text, start):
    """The body of the function whose declaration begins at start: (body, end)."""
    p = text.index("(", start)
    close = matching(text, p)
    b = text.index("{", close)
    if text[close:b].strip() not in ("", "noexcept"):
        return None, close
    end = matching(text, b)
    return text[b + 1:end - 1], end

def one_call(body):
    """The callee when body is exactly one call statement (optionally returned), else None."""
    m = re.match(r"\s*(?:return\s+)?((?:\w+::)*\w+)\s*(?:<[^<>;{}]*>)?\s*\(", body)
    if not m:
        return None
    end = matching(body, m.end() - 1)
    if end < 0 or body[end:].strip() != ";":
        return None
    return m.group(1)

frames_text = strip(open("ExportFrames.h").read())
problems = []
frames = {}   # frame name -> callee of its single statement (None: not a single call)
ns = frames_text.find("namespace qx::api::frames")
for m in re.finditer(r"\bBOOL\s+(\w+)\s*\(", frames_text[ns:]):
    body, _ = body_after(frames_text, ns + m.start(1))
    if body is not None:
        frames[m.group(1)] = one_call(body)

def frame_guarded(name, seen=()):
    callee = frames.get(name)
    if callee is None or name in seen:
        return False
    return callee in GUARDS or frame_guarded(callee, seen + (name,))

for name in sorted(frames):
    if not frame_guarded(name):
        problems.append(f"ExportFrames.h: frame {name} does not run its whole body in WithController")

count = 0
for path in sorted(glob.glob("*.cpp") + glob.glob("*.h")):
    text = strip(open(path).read())
    for m in re.finditer(r"\bQX_EXPORT\b", text):
        if re.search(r"#\s*define\s*$", text[max(0, m.start() - 40):m.start()]):
            continue
        name = re.search(r"(QX_\w+|QX_##\w+)\s*\(", text[m.end():])
        label = name.group(1) if name else "?"
        body, _ = body_after(text, m.end() + name.start(1) if name else m.end())
        count += 1
        callee = one_call(body) if body is not None else None
        ok = callee in GUARDS or (callee is not None and callee.startswith("frames::")
                                  and frame_guarded(callee.split("::", 1)[1]))
        if not ok:
            problems.append(f"src/api/{path}: {label} does not run its whole body in the exception guard")

if count == 0:
    problems.append("no exports found (has the export macro changed?)")
for p in problems:
    print(p, file=sys.stderr)
if problems:
    sys.exit(1)
print(f"export guards: ok ({count} exported bodies, {len(frames)} frames)")
PY
