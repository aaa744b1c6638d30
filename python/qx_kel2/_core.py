"""Runtime of the qx_kel2 package: loading the library, argument conversion for each
argument shape of the command table, errors as exceptions, and the hand-written methods."""
import array
import ctypes
import os
import threading
from collections.abc import Mapping
from typing import Callable, Dict, List, Optional, Sequence, Tuple

SONAME = "libqx_kel2.so.3"

_FIRST_BUFFER = 64 * 1024
_MAX_BUFFER = 64 * 1024 * 1024
_BUFFER_OVERFLOW = -5
_OPEN_FAILED = -6

_lib = None
_lib_lock = threading.Lock()

_SCALARS = {
    "int": ctypes.c_int,
    "BOOL": ctypes.c_int,
    "unsigned int": ctypes.c_uint,
    "long long": ctypes.c_longlong,
    "double": ctypes.c_double,
    "const char*": ctypes.c_char_p,
    "char*": ctypes.POINTER(ctypes.c_char),
    "int*": ctypes.POINTER(ctypes.c_int),
    "BOOL*": ctypes.POINTER(ctypes.c_int),
    "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "long long*": ctypes.POINTER(ctypes.c_longlong),
    "double*": ctypes.POINTER(ctypes.c_double),
    "double**": ctypes.POINTER(ctypes.POINTER(ctypes.c_double)),
}


def _ctype(decl: str):
    t = decl.replace("const ", "") if decl.endswith("*") and decl != "const char*" else decl
    return _SCALARS.get(t, False)


def _declare(lib, prototypes) -> None:
    """Gives every export its C signature from the command table, so that a wrong
    argument fails in ctypes instead of reaching the library."""
    for name, (ret, params) in prototypes.items():
        fn = getattr(lib, "QX_" + name, None)
        if fn is None:
            continue
        inner = params.strip().strip("()").strip()
        types = []
        for p in filter(None, (x.strip() for x in inner.split(","))):
            cut = max(p.rfind(" "), p.rfind("*"))
            types.append(_ctype(p[: cut + 1].strip()))
        if all(t is not False for t in types):
            fn.argtypes = types
        fn.restype = None if ret == "void" else _ctype(ret) or ctypes.c_int


def _installed_library(path: str, error: OSError):
    """The library beside which `cmake --install` put this package (a prefix the loader
    does not search), else the loader's error."""
    try:
        from ._paths import LIBDIR
    except ImportError:
        LIBDIR = None
    if LIBDIR and path == SONAME and os.path.exists(os.path.join(LIBDIR, SONAME)):
        return ctypes.CDLL(os.path.join(LIBDIR, SONAME))
    raise QxError(_OPEN_FAILED, "cannot load %s: %s (set QX_KEL2_LIBRARY to the library file)" % (path, error))


def library():
    """The loaded libqx_kel2: $QX_KEL2_LIBRARY when set, else the installed library by soname."""
    global _lib
    with _lib_lock:
        if _lib is None:
            from ._generated import PROTOTYPES

            path = os.environ.get("QX_KEL2_LIBRARY") or SONAME
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                lib = _installed_library(path, e)
            _declare(lib, PROTOTYPES)
            _lib = lib
        return _lib


def has_export(name: str) -> bool:
    return getattr(library(), "QX_" + name, None) is not None


def translate_error(code: int) -> str:
    """The library's text for an error code (controller or library error)."""
    buf = ctypes.create_string_buffer(1024)
    if library().QX_TranslateError(code, buf, len(buf)):
        return buf.value.decode("utf-8", "replace")
    return "error %d" % code


class QxError(Exception):
    """A call that failed: `code` is the library's error code, `text` its translation."""

    def __init__(self, code: int, text: Optional[str] = None, function: str = ""):
        self.code = code
        self.text = text if text is not None else translate_error(code)
        self.function = function
        where = "QX_%s: " % function if function else ""
        super().__init__("%s%s (%d)" % (where, self.text, code))


class NotAvailable(QxError):
    """The export behind a function is not part of this build of the library."""

    def __init__(self, what: str):
        super().__init__(-11, "%s is not available in this build" % what)


def _b(text) -> bytes:
    return str(text).encode("utf-8")


def _words(value) -> List[str]:
    """Axes, items or identifiers as a list of words: None, one word, or a sequence."""
    if value is None:
        return []
    if isinstance(value, (str, bytes)):
        text = value.decode() if isinstance(value, bytes) else value
        return text.split()
    if isinstance(value, int):
        return [str(value)]
    return [str(v) for v in value]


def _ints(value) -> List[int]:
    if isinstance(value, int):
        return [value]
    return [int(v) for v in value]


def _split_map(keys, values, what: str):
    """(keys, values) from a mapping or from two sequences of the same length."""
    if values is None:
        if not isinstance(keys, Mapping):
            raise TypeError("%s: give a mapping or keys and values" % what)
        return list(keys.keys()), list(keys.values())
    values = list(values) if not isinstance(values, (int, float, str)) else [values]
    return keys, values


# (ctypes element, Python conversion) of each value kind
_DBL = (ctypes.c_double, float)
_INT = (ctypes.c_int, int)
_BOOL_IN = (ctypes.c_int, lambda v: 1 if v else 0)
_BOOL_OUT = (ctypes.c_int, bool)
_I64 = (ctypes.c_longlong, int)


def _array(ctype, values):
    values = list(values)
    return (ctype * max(len(values), 1))(*values)


def _answer(text: str) -> str:
    """A whole answer without the line feed that ends it."""
    return text[:-1] if text.endswith("\n") else text


def _lines(text: str) -> List[str]:
    return [line.rstrip(" ") for line in text.splitlines()]


def _enumerate(name: str, filter: str) -> List[str]:
    """A search export (buffer, size, filter) -> count as a list of description lines."""
    if not has_export(name):
        raise NotAvailable("QX_" + name)
    fn = getattr(library(), "QX_" + name)
    size = _FIRST_BUFFER
    while True:
        buf = ctypes.create_string_buffer(size)
        n = fn(buf, size, _b(filter))
        if n == _BUFFER_OVERFLOW and size < _MAX_BUFFER:
            size *= 16
            continue
        if n < 0:
            raise QxError(n, function=name)
        return [line for line in _lines(buf.value.decode("utf-8", "replace")) if line]


class ControllerBase:
    """Connection handling, error checks and the shape helpers the generated methods call."""

    def __init__(self, controller_id: int):
        self.id = controller_id
        self._closed = False

    # ---- connection
    @classmethod
    def _connect(cls, name: str, args: tuple):
        fn = getattr(library(), "QX_" + name)
        cid = fn(*[_b(a) if isinstance(a, str) else a for a in args])
        if cid < 0:
            shown = ", ".join(repr(a) for a in args)
            raise QxError(_OPEN_FAILED, "%s (%s)" % (translate_error(_OPEN_FAILED), shown), name)
        return cls(cid)

    @classmethod
    def tcp(cls, host: str = "127.0.0.1", port: int = 50000):
        """Connects over TCP/IP."""
        return cls.ConnectTCPIP(host, port)

    def close(self) -> None:
        """Closes the connection; later calls on this object fail."""
        if not self._closed:
            self._closed = True
            library().QX_CloseConnection(self.id)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<qx_kel2.Controller id=%d%s>" % (self.id, " closed" if self._closed else "")

    def is_connected(self) -> bool:
        return bool(library().QX_IsConnected(self.id))

    def set_timeout(self, milliseconds: int) -> int:
        """Sets the answer time-out; returns the previous one."""
        return library().QX_SetTimeout(self.id, milliseconds)

    # ---- calls
    def _fn(self, name: str) -> Callable:
        fn = getattr(library(), "QX_" + name, None)
        if fn is None:
            raise NotAvailable("QX_" + name)
        return fn

    def _raise(self, name: str) -> None:
        raise QxError(library().QX_GetError(self.id), function=name)

    def _call(self, name: str, *args) -> None:
        if not self._fn(name)(self.id, *args):
            self._raise(name)

    def _text(self, name: str, *args, before=(), after=()) -> str:
        """Calls an export that writes text into (buffer, size); grows the buffer when the
        answer does not fit (the command is sent again then)."""
        fn = self._fn(name)
        size = _FIRST_BUFFER
        while True:
            buf = ctypes.create_string_buffer(size)
            if fn(self.id, *before, buf, size, *after):
                return buf.value.decode("utf-8", "replace")
            code = library().QX_GetError(self.id)
            if code != _BUFFER_OVERFLOW or size >= _MAX_BUFFER:
                raise QxError(code, function=name)
            size *= 16

    def _axis_names(self, axes) -> List[str]:
        names = _words(axes)
        return names if names else self.qSAI()

    # ---- shape helpers (one per argument shape of the command table; most come from the
    # tables after the class)
    def _s_NONE(self, name):
        self._call(name)

    def _s_INT(self, name, value):
        self._call(name, int(value))

    def _s_DBL(self, name, value):
        self._call(name, float(value))

    def _s_STR(self, name, text):
        self._call(name, _b(text))

    def _s_AXES(self, name, axes):
        self._call(name, _b(" ".join(_words(axes))))

    _s_AXES_HALT = _s_AXES

    def _s_STR2(self, name, pairs):
        items = list(pairs.items()) if isinstance(pairs, Mapping) else [tuple(p) for p in pairs]
        self._call(name, _b(" ".join(str(a) for a, _ in items)), _b(" ".join(str(b) for _, b in items)))

    def _s_NAME_AXES_DBL(self, name, cs_name, axes, values):
        self._keys_values(name, "axes", axes, values, _DBL, before=(_b(cs_name),))

    def _keys_values(self, name, kind, keys, values, conv, before=()):
        """Axes or identifiers with one value each: a mapping, or keys and values."""
        keys, vals = _split_map(keys, values, name)
        keys = _words(keys) if kind == "axes" else _ints(keys)
        if len(keys) != len(vals):
            raise ValueError("%s: %d %s but %d values" % (name, len(keys), kind, len(vals)))
        head = _b(" ".join(keys)) if kind == "axes" else _array(ctypes.c_int, keys)
        tail = () if kind == "axes" else (len(keys),)
        self._call(name, *before, head, _array(conv[0], [conv[1](v) for v in vals]), *tail)

    def _keyed_query(self, name, kind, keys, conv, outputs):
        """Axes or identifiers in, one or more values per key out, as a dict."""
        keys = self._axis_names(keys) if kind == "axes" else _ints(keys)
        outs = [(conv[0] * max(len(keys), 1))() for _ in range(outputs)]
        if kind == "axes":
            self._call(name, _b(" ".join(keys)), *outs)
        else:
            self._call(name, _array(ctypes.c_int, keys), *outs, len(keys))
        if outputs == 1:
            return {k: conv[1](outs[0][i]) for i, k in enumerate(keys)}
        return {k: tuple(conv[1](o[i]) for o in outs) for i, k in enumerate(keys)}

    def _s_Q_AXES_STR(self, name, axes):
        names = self._axis_names(axes)
        text = self._text(name, before=(_b(" ".join(names)),))
        return dict(zip(names, _lines(text)))

    def _s_IDS(self, name, ids):
        ids = _ints(ids)
        self._call(name, _array(ctypes.c_int, ids), len(ids))

    def _s_Q_IDS_STR(self, name, ids):
        ids = _ints(ids)
        return _answer(self._text(name, before=(_array(ctypes.c_int, ids),), after=(len(ids),)))

    def _id_pairs(self, name, ids, parameters, values=None):
        ids, pars = _ints(ids), _ints(parameters)
        if len(pars) == 1 and len(ids) > 1:
            pars = pars * len(ids)
        if len(ids) != len(pars) or (values is not None and len(values) != len(ids)):
            raise ValueError("%s: identifiers, parameters and values differ in number" % name)
        return ids, pars

    def _id_pairs_set(self, name, ids, parameters, values, conv):
        values = list(values)
        ids, pars = self._id_pairs(name, ids, parameters, values)
        staged = (_b(" ".join(str(v) for v in values)) if conv is None
                  else _array(conv[0], [conv[1](v) for v in values]))
        self._call(name, _array(ctypes.c_int, ids), _array(ctypes.c_int, pars), staged, len(ids))

    def _id_pairs_query(self, name, ids, parameters, conv):
        ids, pars = self._id_pairs(name, ids, parameters)
        out = (conv[0] * max(len(ids), 1))()
        self._call(name, _array(ctypes.c_int, ids), _array(ctypes.c_int, pars), out, len(ids))
        return {(k, p): conv[1](out[i]) for i, (k, p) in enumerate(zip(ids, pars))}

    def _s_Q_IDS_PAR_STR(self, name, ids, parameters):
        ids, pars = self._id_pairs(name, ids, parameters)
        return _answer(self._text(name, before=(_array(ctypes.c_int, ids), _array(ctypes.c_int, pars)), after=(len(ids),)))

    def _item_pars(self, name, items, parameters, values=None):
        names, pars = _words(items), _ints(parameters)
        if len(pars) == 1 and len(names) > 1:
            pars = pars * len(names)
        if values is not None:
            values = list(values) if isinstance(values, (list, tuple)) else [values] * len(names)
        if len(names) != len(pars) or (values is not None and len(values) != len(names)):
            raise ValueError("%s: items, parameters and values differ in number" % name)
        return names, pars, values

    def _item_set(self, name, before, items, parameters, values, conv):
        """Items with parameter numbers (and values: an array, or text lines when conv is None)."""
        names, pars, values = self._item_pars(name, items, parameters, values)
        args = [_b(" ".join(names)), _array(ctypes.c_uint, pars)]
        if values is not None:
            if conv is None:
                args.append(_b("\n".join(str(v) for v in values)))
            else:
                args.append(_array(conv[0], [conv[1](v) for v in values]))
        self._call(name, *before, *args)

    def _item_query(self, name, items, parameters, conv):
        names, pars, _ = self._item_pars(name, items, parameters)
        out = (conv[0] * max(len(names), 1))()
        self._call(name, _b(" ".join(names)), _array(ctypes.c_uint, pars), out)
        return {(a, p): conv[1](out[i]) for i, (a, p) in enumerate(zip(names, pars))}

    def _s_Q_ITEM_PAR_STR(self, name, items, parameters):
        names, pars, _ = self._item_pars(name, items, parameters)
        text = self._text(name, before=(_b(" ".join(names)), _array(ctypes.c_uint, pars)))
        return dict(zip(zip(names, pars), text.split("\n")))

    def _s_Q_INT(self, name):
        v = ctypes.c_int()
        self._call(name, ctypes.byref(v))
        return v.value

    def _s_Q_DBL(self, name):
        v = ctypes.c_double()
        self._call(name, ctypes.byref(v))
        return v.value

    def _s_Q_STR(self, name):
        return _answer(self._text(name))

    def _s_Q_STR_ARG(self, name, argument):
        return _answer(self._text(name, before=(_b(argument),)))

    # ---- fixed-pattern commands
    @staticmethod
    def _plain(args) -> list:
        return [_b(a) if isinstance(a, str) else (1 if a is True else 0 if a is False else a) for a in args]

    def _fmt(self, name, args):
        self._call(name, *self._plain(args))

    def _fmtq(self, name, args):
        return _answer(self._text(name, before=tuple(self._plain(args))))

    def _fmtv(self, name, args, values):
        values = [float(v) for v in values]
        self._call(name, *self._plain(args), _array(ctypes.c_double, values), len(values))

    # ---- hand-written exports
    def qERR(self) -> int:
        """The controller's error code ("ERR?"); 0 when there is none."""
        v = ctypes.c_int()
        self._call("qERR", ctypes.byref(v))
        return v.value

    def qSAI(self) -> List[str]:
        """Identifiers of the connected axes."""
        return [a for a in _lines(self._text("qSAI")) if a]

    def qHLP(self) -> str:
        return _answer(self._text("qHLP"))

    def qTIO(self) -> Tuple[int, int]:
        """Numbers of digital inputs and outputs."""
        i, o = ctypes.c_int(), ctypes.c_int()
        self._call("qTIO", ctypes.byref(i), ctypes.byref(o))
        return i.value, o.value

    def _axes_flags(self, name, axes):
        names = _words(axes)
        out = (ctypes.c_int * max(len(names), 1))()
        self._call(name, _b(" ".join(names)), out)
        if not names:
            return bool(out[0])
        return {a: bool(out[i]) for i, a in enumerate(names)}

    def IsMoving(self, axes=None):
        """Motion of the axes (dict), or whether anything moves (no axes)."""
        return self._axes_flags("IsMoving", axes)

    def HasPosChanged(self, axes=None):
        return self._axes_flags("HasPosChanged", axes)

    def _one_int(self, name) -> int:
        v = ctypes.c_int()
        self._call(name, ctypes.byref(v))
        return v.value

    def IsControllerReady(self) -> bool:
        return bool(self._one_int("IsControllerReady"))

    def IsRunningMacro(self) -> bool:
        return bool(self._one_int("IsRunningMacro"))

    def GetDynamicMoveBufferSize(self) -> int:
        return self._one_int("GetDynamicMoveBufferSize")

    def STP(self) -> None:
        """Stops all axes ("STP")."""
        self._call("STP")

    def StopAll(self) -> None:
        """Stops all axes with the stop character."""
        self._call("StopAll")

    def GetInterfaceDescription(self) -> str:
        return self._text("GetInterfaceDescription")

    def SetErrorCheck(self, enable: bool) -> bool:
        """Switches the automatic "ERR?" after each command; returns the previous setting."""
        return bool(library().QX_SetErrorCheck(self.id, 1 if enable else 0))

    # ---- raw command access
    def send(self, command: str) -> None:
        """Sends one raw command line."""
        self._call("KelCommandset", _b(command))

    def read_line(self) -> str:
        """The next raw answer line."""
        size = ctypes.c_int()
        self._call("KelGetAnswerSize", ctypes.byref(size))
        return self._text("KelGetAnswer") if size.value == 0 else self._line_of(size.value)

    def _line_of(self, size: int) -> str:
        buf = ctypes.create_string_buffer(size + 1)
        if not library().QX_KelGetAnswer(self.id, buf, len(buf)):
            self._raise("KelGetAnswer")
        return buf.value.decode("utf-8", "replace")

    def read_answer(self, max_lines: int = 1000000) -> str:
        """A whole raw answer: lines up to the first that does not end with a blank."""
        lines = []
        for _ in range(max_lines):
            line = self.read_line()
            lines.append(line)
            if not line.rstrip("\n").endswith(" "):
                break
        return "".join(line if line.endswith("\n") else line + "\n" for line in lines)

    def ask(self, command: str) -> str:
        """Sends a raw query and returns its whole answer."""
        self.send(command)
        return self.read_answer()

    # ---- data recorder
    def _table(self, name: str, table: int, offset: int, count: int) -> array.array:
        values = array.array("d", bytes(8 * count))
        buf = (ctypes.c_double * max(count, 1)).from_buffer(values) if count else (ctypes.c_double * 1)()
        self._call(name, table, offset, count, buf)
        return values

    def qDRR_SYNC(self, table: int, offset: int, count: int) -> array.array:
        """`count` recorded values of a data-recorder table from `offset` (1 = first)."""
        return self._table("qDRR_SYNC", table, offset, count)

    def qGWD_SYNC(self, table: int, offset: int, count: int) -> array.array:
        """`count` values of a wave table from `offset`."""
        return self._table("qGWD_SYNC", table, offset, count)

    def qDDL_SYNC(self, table: int, offset: int, count: int) -> array.array:
        """`count` values of a DDL table from `offset`."""
        return self._table("qDDL_SYNC", table, offset, count)

    def _background(self, name: str, ids, offset: int, count: int,
                    progress: Optional[Callable[[int, int], None]], stall: float) -> Tuple[str, Dict[int, array.array]]:
        """A background table query: the header text and one array per table. Fails with a
        time-out when no value arrives for `stall` seconds."""
        import time

        ids = _ints(ids)
        buf = ctypes.POINTER(ctypes.c_double)()
        header = ctypes.create_string_buffer(64 * 1024)
        self._call(name, _array(ctypes.c_int, ids), len(ids), offset, count, ctypes.byref(buf), header, len(header))
        total = count * len(ids)
        seen, last_change = -1, time.monotonic()
        while True:
            done = library().QX_GetAsyncBufferIndex(self.id)
            if done != seen:
                seen, last_change = done, time.monotonic()
                if progress:
                    progress(max(done, 0), total)
            if done >= total:
                break
            if time.monotonic() - last_change > stall:
                code = library().QX_GetError(self.id)
                raise QxError(code or -7, function=name)
            time.sleep(0.005)
        values = array.array("d", buf[:total]) if total else array.array("d")
        n = len(ids)
        return header.value.decode("utf-8", "replace"), {t: values[i::n] for i, t in enumerate(ids)}

    def qDRR(self, tables, offset: int, count: int, progress=None, stall: float = 10.0):
        """Recorder tables read in the background: (header, {table: array}); progress(done, total)."""
        return self._background("qDRR", tables, offset, count, progress, stall)

    def qGWD(self, tables, offset: int, count: int, progress=None, stall: float = 10.0):
        """Wave tables read in the background, like qDRR."""
        return self._background("qGWD", tables, offset, count, progress, stall)

    def qDDL(self, tables, offset: int, count: int, progress=None, stall: float = 10.0):
        """DDL tables read in the background, like qDRR."""
        return self._background("qDDL", tables, offset, count, progress, stall)

    def qTWS(self, lines, offset: int, count: int, progress=None, stall: float = 10.0):
        """Trigger line actions read in the background, like qDRR."""
        return self._background("qTWS", lines, offset, count, progress, stall)

    def qGFR(self, tables, offset: int, count: int, progress=None, stall: float = 10.0):
        """Fast alignment results read in the background, like qDRR."""
        return self._background("qGFR", tables, offset, count, progress, stall)

    def qHIT(self, tables, offset: int, count: int, progress=None, stall: float = 10.0):
        """Lookup tables of human interface devices read in the background, like qDRR."""
        return self._background("qHIT", tables, offset, count, progress, stall)

    # ---- further hand-written exports
    def EnableReconnect(self, enable: bool) -> bool:
        """Switches automatic reconnection of a TCP/IP link; returns the previous setting."""
        return bool(library().QX_EnableReconnect(self.id, 1 if enable else 0))

    def SetNrTimeoutsBeforeClose(self, count: int) -> int:
        """Closes the link after this many time-outs in a row (0: never); returns the previous value."""
        return library().QX_SetNrTimeoutsBeforeClose(self.id, count)

    def GetErrorStatus(self) -> Dict[str, object]:
        """The status word (character 0x04) decoded by the library into its four flag groups
        (8, 1, 8 and 8 flags), named after the export's parameters."""
        ref, moving_axis, moving = (ctypes.c_int * 8)(), (ctypes.c_int * 8)(), (ctypes.c_int * 8)()
        referencing = ctypes.c_int()
        self._call("GetErrorStatus", ref, ctypes.byref(referencing), moving_axis, moving)
        return {"is_referenced_axis": [bool(v) for v in ref], "is_referencing": bool(referencing.value),
                "is_moving_axis": [bool(v) for v in moving_axis], "is_moving": [bool(v) for v in moving]}

    def IsGeneratorRunning(self, ids=None):
        """Whether the wave generators run (dict), or whether any runs (no identifiers)."""
        ids = _ints(ids) if ids is not None else []
        out = (ctypes.c_int * max(len(ids), 1))()
        self._call("IsGeneratorRunning", _array(ctypes.c_int, ids) if ids else None, out, len(ids))
        return {k: bool(out[i]) for i, k in enumerate(ids)} if ids else bool(out[0])

    def ATZ(self, axes, low_voltages=None) -> None:
        """Automatic zero-point calibration; a low voltage of None uses the default."""
        names = _words(axes)
        lows = list(low_voltages) if low_voltages is not None else [None] * len(names)
        if len(lows) != len(names):
            raise ValueError("ATZ: %d axes but %d voltages" % (len(names), len(lows)))
        self._call("ATZ", _b(" ".join(names)), _array(ctypes.c_double, [0.0 if v is None else float(v) for v in lows]),
                   _array(ctypes.c_int, [1 if v is None else 0 for v in lows]))

    def qTRA(self, axes, components: Sequence[float]) -> Dict[str, float]:
        """The travel possible along a vector, per axis."""
        names = _words(axes)
        out = (ctypes.c_double * max(len(names), 1))()
        self._call("qTRA", _b(" ".join(names)), _array(ctypes.c_double, map(float, components)), out)
        return {a: out[i] for i, a in enumerate(names)}

    def qVMO(self, axes, values=None) -> bool:
        """Whether a move to these targets is possible."""
        keys, vals = _split_map(axes, values, "qVMO")
        ok = ctypes.c_int()
        self._call("qVMO", _b(" ".join(_words(keys))), _array(ctypes.c_double, map(float, vals)), ctypes.byref(ok))
        return bool(ok.value)

    def FED(self, axes, edges: Sequence[int], parameters: Sequence[int]) -> None:
        """Moves the axes to signal edges."""
        names = _words(axes)
        self._call("FED", _b(" ".join(names)), _array(ctypes.c_int, _ints(edges)), _array(ctypes.c_int, _ints(parameters)))

    def read_recorder(self, tables: Sequence[int], offset: int, count: int,
                      progress: Optional[Callable[[int, int], None]] = None) -> Dict[int, array.array]:
        """Several recorder tables as arrays, one after the other; progress(done, total)."""
        out: Dict[int, array.array] = {}
        tables = _ints(tables)
        for i, t in enumerate(tables):
            out[t] = self.qDRR_SYNC(t, offset, count)
            if progress:
                progress(i + 1, len(tables))
        return out


def _install_shapes():
    """The shapes that differ only in the kind of their values, from tables."""
    B = ControllerBase
    setters = {"AXES_DBL": ("axes", _DBL), "AXES_INT": ("axes", _INT), "AXES_BOOL": ("axes", _BOOL_IN),
               "IDS_DBL": ("ids", _DBL), "IDS_INT": ("ids", _INT), "IDS_BOOL": ("ids", _BOOL_IN)}
    for shape, (kind, conv) in setters.items():
        setattr(B, "_s_" + shape, lambda self, name, keys, values, k=kind, c=conv: self._keys_values(name, k, keys, values, c))
    queries = {"Q_AXES_DBL": ("axes", _DBL, 1), "Q_AXES_INT": ("axes", _INT, 1), "Q_AXES_BOOL": ("axes", _BOOL_OUT, 1),
               "Q_AXES_DBL2": ("axes", _DBL, 2), "Q_AXES_DBL3": ("axes", _DBL, 3), "Q_IDS_DBL": ("ids", _DBL, 1),
               "Q_IDS_INT": ("ids", _INT, 1), "Q_IDS_BOOL": ("ids", _BOOL_OUT, 1), "Q_IDS_INT2": ("ids", _INT, 2)}
    for shape, (kind, conv, n) in queries.items():
        setattr(B, "_s_" + shape, lambda self, name, keys, k=kind, c=conv, o=n: self._keyed_query(name, k, keys, c, o))
    for shape, conv in {"IDS_PAR_DBL": _DBL, "IDS_PAR_INT": _INT, "IDS_PAR_STR": None}.items():
        setattr(B, "_s_" + shape, lambda self, name, ids, pars, values, c=conv: self._id_pairs_set(name, ids, pars, values, c))
    for shape, conv in {"Q_IDS_PAR_DBL": _DBL, "Q_IDS_PAR_INT": _INT}.items():
        setattr(B, "_s_" + shape, lambda self, name, ids, pars, c=conv: self._id_pairs_query(name, ids, pars, c))
    for shape, conv in {"Q_ITEM_PAR_DBL": _DBL, "Q_ITEM_PAR_I64": _I64, "Q_ITEM_PAR_INT": _INT}.items():
        setattr(B, "_s_" + shape, lambda self, name, items, pars, c=conv: self._item_query(name, items, pars, c))
    B._s_ITEM_PAR = lambda self, name, items, pars: self._item_set(name, (), items, pars, None, None)
    B._s_PW_ITEM_PAR = lambda self, name, pw, items, pars: self._item_set(name, (_b(pw),), items, pars, None, None)
    for suffix, conv in {"DBL": _DBL, "I64": _I64, "STR": None}.items():
        setattr(B, "_s_ITEM_PAR_" + suffix,
                lambda self, name, items, pars, values, c=conv: self._item_set(name, (), items, pars, values, c))
        setattr(B, "_s_PW_ITEM_PAR_" + suffix,
                lambda self, name, pw, items, pars, values, c=conv: self._item_set(name, (_b(pw),), items, pars, values, c))


_install_shapes()
