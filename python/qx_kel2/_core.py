"""Runtime of the qx_kel2 package: loading the library, argument conversion for each
argument shape of the command table, errors as exceptions, and the hand-written methods."""
import array
import ctypes
import numbers
import os
import signal
import threading
import warnings
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Type, TypeVar, Union, overload

from ._table import ERROR_TEXTS, PROTOTYPES, ConnectionEvent, ErrorCode, RestorePolicy, SessionState

SONAME = "libqx_kel2.so.3"

_FIRST_BUFFER = 64 * 1024
_MAX_BUFFER = 64 * 1024 * 1024
_BUFFER_OVERFLOW = -5
_OPEN_FAILED = -6

_lib = None
_lib_lock = threading.Lock()

# The trace callback of QX_SetLogCallback: priority, message, user value.
LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
# The session events of QX_SetConnectionCallback: ID, event, error or count, user value.
CONNECTION_EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)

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
    "void*": ctypes.c_void_p,
    "QX_LogCallback": LOG_CALLBACK,
    "QX_ConnectionEventFn": CONNECTION_EVENT_FN,
}


def _ctype(decl: str) -> Any:
    t = decl.replace("const ", "") if decl.endswith("*") and decl != "const char*" else decl
    return _SCALARS.get(t, False)


def _declare(lib: Any, prototypes: Dict[str, Tuple[str, str]]) -> None:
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


def _installed_library(path: str, error: OSError) -> Any:
    """The library beside which `cmake --install` put this package (a prefix the loader
    does not search), else the loader's error."""
    import importlib

    try:
        LIBDIR = getattr(importlib.import_module(__package__ + "._paths"), "LIBDIR", None)
    except ImportError:
        LIBDIR = None
    if LIBDIR and path == SONAME and os.path.exists(os.path.join(LIBDIR, SONAME)):
        return ctypes.CDLL(os.path.join(LIBDIR, SONAME))
    raise QxConnectionError(_OPEN_FAILED, "cannot load %s: %s (set QX_KEL2_LIBRARY to the library file)" % (path, error))


def library() -> Any:
    """The loaded libqx_kel2: $QX_KEL2_LIBRARY when set, else the installed library by soname."""
    global _lib
    with _lib_lock:
        if _lib is None:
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


def last_connect_error() -> Tuple[int, str]:
    """Why the calling thread's last connect failed: the library's error code (0: it did not
    fail) and a text naming what failed, e.g. "connection refused by 127.0.0.1:1"."""
    if not has_export("GetLastConnectError"):
        return 0, ""
    buf = ctypes.create_string_buffer(1024)
    code = int(library().QX_GetLastConnectError(buf, len(buf)))
    return code, buf.value.decode("utf-8", "replace")


class QxError(Exception):
    """A call that failed: `code` is the library's error code (an ErrorCode where the table
    has it), `text` its translation, `function` the export that failed. A background table
    read that stalled also has `partial`: (header, {table: values that arrived})."""

    def __init__(self, code: int, text: Optional[str] = None, function: str = "") -> None:
        self.code: int = _code(code)
        self.text: str = text if text is not None else ERROR_TEXTS.get(code) or translate_error(code)
        self.function = function
        where = "QX_%s: " % function if function else ""
        super().__init__("%s%s (%d)" % (where, self.text, code))


class QxTimeoutError(QxError, TimeoutError):
    """No answer in time, or a motion that did not end in time."""


class QxConnectionError(QxError, ConnectionError):
    """A link that is lost, refused or closed, or a connection that did not come up."""


class QxConnectTimeoutError(QxConnectionError, QxTimeoutError):
    """A connect that got no connection, or no answer to its identification, in time."""


class QxArgumentError(QxError, ValueError):
    """An argument the library or the controller refuses."""


class QxControllerError(QxError):
    """An error the controller reported (positive code)."""


class QxCancelledError(QxError):
    """A call ended by QX_CancelPendingCalls (from another thread, Ctrl-C or a cancelled task)."""


class QxMotionError(QxError):
    """The controller reported an error while axes were being waited for."""


class QxStallError(QxMotionError):
    """Axes that should move made no progress for the stated time."""


class NotAvailable(QxError):
    """The export behind a function is not part of this build of the library."""

    def __init__(self, what: str) -> None:
        super().__init__(-11, "%s is not available in this build" % what)


def _code(code: int) -> int:
    try:
        return ErrorCode(code)
    except ValueError:
        return code


_TIMEOUTS = {-7, -1082}
_CONNECTION = {-1, -2, -3, -4, -6, -9, -52, -54, -55, -56, -57, -58, -60, -62}
_ARGUMENT = {-1001, -1015}


def error_for(code: int, text: Optional[str] = None, function: str = "") -> QxError:
    """The exception of the class that fits the code."""
    cls: Type[QxError] = QxError
    if code in _TIMEOUTS:
        cls = QxTimeoutError
    elif code in _CONNECTION:
        cls = QxConnectionError
    elif code in _ARGUMENT:
        cls = QxArgumentError
    elif code == -1115:
        cls = QxCancelledError
    elif code > 0:
        cls = QxControllerError
    return cls(code, text, function)


class ClosedError(QxConnectionError):
    """Any call on a Controller after close()."""

    def __init__(self, function: str = "") -> None:
        super().__init__(-9, "the Controller is closed", function)


# ---- strict conversions: nothing reaches the library that the caller did not mean

def _type_error(param: str, want: str, value: object) -> TypeError:
    return TypeError("%s must be %s, not %s" % (param, want, type(value).__name__))


def _b(text: object, param: str = "text") -> bytes:
    """Text for the library: a str only (bytes or None would be sent as their Python form),
    without a NUL (the library would see the text cut short there)."""
    if not isinstance(text, str):
        raise _type_error(param, "str", text)
    if "\0" in text:
        raise QxArgumentError(-1015, "%s: %r holds a NUL character" % (param, text))
    return text.encode("utf-8")


def _line(text: object, param: str) -> bytes:
    """_b for text that goes as one line among others: no line end of its own."""
    data = _b(text, param)
    if b"\n" in data or b"\r" in data:
        raise QxArgumentError(-1015, "%s: %r holds a line end" % (param, text))
    return data


def _number(value: object, param: str = "value") -> float:
    """A real number: int, float or any numpy scalar; bool and text are refused."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and type(value).__name__ != "bool_":
        return float(value)
    raise _type_error(param, "a real number", value)


def _boolean(value: object, param: str = "value") -> int:
    """bool (numpy's too) or the integers 0 and 1; text is refused ("False" would be true)."""
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return 1 if value else 0
    if isinstance(value, numbers.Integral):
        if int(value) in (0, 1):
            return int(value)
        raise QxArgumentError(-1015, "%s must be a bool or 0/1, not %d" % (param, int(value)))
    raise _type_error(param, "a bool", value)


_UNSIGNED = (ctypes.c_uint, ctypes.c_ulonglong)


def _integer(value: object, param: str = "value", ctype: Any = ctypes.c_int) -> int:
    """An int (numpy's too) or its decimal / 0x-hexadecimal text, as the controller writes them,
    within the range of the C type it is passed as (ctypes would cut it to that type's bits
    without a word: 2**32 + 48 became 48)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        number = int(value)
    elif isinstance(value, str):
        text = value.strip()
        try:
            number = int(text, 16) if text[:2].lower() == "0x" else int(text, 10)
        except ValueError:
            raise QxArgumentError(-1015, "%s: %r is no decimal or hexadecimal integer" % (param, value)) from None
    else:
        raise _type_error(param, "an int or its text", value)
    bits = 8 * ctypes.sizeof(ctype)
    low, high = (0, 2 ** bits - 1) if ctype in _UNSIGNED else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    if not low <= number <= high:
        raise QxArgumentError(-1015, "%s: %d is out of range (%d to %d)" % (param, number, low, high))
    return number


def _same_count(name: str, keys: List[Any], values: List[Any], what: str, kind: str = "axes") -> None:
    # The library reads one value per key it is given: fewer would be read past their end.
    if len(values) != len(keys):
        raise QxArgumentError(-1015, "%s: %d %s but %d %s" % (name, len(keys), kind, len(values), what), name)


def _count(value: object) -> int:
    count = _integer(value, "count")
    if count < 0:
        raise QxArgumentError(-1015, "count: %d is below 0" % count)
    return count


def _one_word(text: str, param: str) -> str:
    # The library splits identifiers at blanks: one with a blank would become two, and the
    # values (or the result slots) counted for one would be one short.
    if text and text.isprintable() and " " not in text:
        return text
    raise QxArgumentError(-1015, "%s: %r is not one identifier (empty, or with a blank or a control character)"
                          % (param, text))


def _word(value: object, param: str) -> str:
    if isinstance(value, str):
        return _one_word(value, param)
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return str(int(value))
    if hasattr(value, "axis_id") and isinstance(getattr(value, "axis_id"), str):
        return _one_word(str(getattr(value, "axis_id")), param)
    raise _type_error(param, "a str identifier", value)


def _words(value: object, param: str = "axes") -> List[str]:
    """Axes or items as words: None (all), one str of blank-separated words, an int, or a sequence."""
    if value is None:
        return []
    if isinstance(value, str):
        return [_one_word(w, param) for w in value.split()]
    if isinstance(value, (bytes, bytearray)) or not hasattr(value, "__iter__"):
        return [_word(value, param)]
    return [_word(v, param) for v in value]  # type: ignore[attr-defined]


def _ints(value: object, param: str = "ids", ctype: Any = ctypes.c_int) -> List[int]:
    """Integer identifiers: one int, one text (blank-separated numbers), or a sequence of them."""
    if isinstance(value, str):
        return [_integer(v, param, ctype) for v in value.split()]
    if isinstance(value, (bytes, bytearray)) or not hasattr(value, "__iter__"):
        return [_integer(value, param, ctype)]
    return [_integer(v, param, ctype) for v in value]  # type: ignore[attr-defined]


def _values(values: object, param: str = "values") -> List[object]:
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        return [values]
    return list(values)


def _split_map(keys: Any, values: Any, what: str) -> Tuple[Any, List[Any]]:
    """(keys, values) from a mapping or from keys and values (one value for one key)."""
    if values is None:
        if not isinstance(keys, Mapping):
            raise TypeError("%s: give a mapping or keys and values" % what)
        return list(keys.keys()), list(keys.values())
    return keys, _values(values)


# (ctypes element, Python conversion) of each value kind
_DBL = (ctypes.c_double, _number)
_INT = (ctypes.c_int, _integer)
_BOOL_IN = (ctypes.c_int, _boolean)
_BOOL_OUT = (ctypes.c_int, lambda v, p="": bool(v))
_I64 = (ctypes.c_longlong, lambda v, p="values": _integer(v, p, ctypes.c_longlong))


def _array(ctype: Any, values: Any) -> Any:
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
            raise error_for(n, function=name)
        return [line for line in _lines(buf.value.decode("utf-8", "replace")) if line]


_B = TypeVar("_B", bound="ControllerBase")
# Axes named explicitly: identifiers as one text, one int, or a sequence.
AxesGiven = Union[str, int, Sequence[Union[str, int]]]
_CANCEL_POLL = 0.05   # how often a cancel is repeated until the call it ends has returned


def _c_params(name: str, skip: int) -> List[str]:
    """The C types of an export's parameters after the first `skip` ones."""
    inner = PROTOTYPES[name][1].strip().strip("()").strip()
    types = []
    for p in filter(None, (x.strip() for x in inner.split(","))):
        cut = max(p.rfind(" "), p.rfind("*"))
        types.append(p[: cut + 1].strip())
    return types[skip:]


def _plain_arg(ctype: str, value: object, param: str) -> Any:
    """One plain input of a fixed-pattern command, converted by its C type."""
    if ctype == "const char*":
        return _b(value, param)
    if ctype == "double":
        return _number(value, param)
    if ctype == "BOOL":
        return _boolean(value, param)
    return _integer(value, param, _SCALARS.get(ctype, ctypes.c_int))


class ControllerBase:
    """Connection handling, error checks and the shape helpers the generated methods call."""

    def __init__(self, controller_id: int) -> None:
        """Wraps the ID of an open connection (as a connect function returned it)."""
        cid = _integer(controller_id, "controller_id")
        self._closed = True   # until known to be open: nothing to close or warn about
        self.id = cid
        self._worker: Optional[Any] = None
        self._worker_lock = threading.Lock()
        # The library keeps one error per controller: a call and the fetch of its error run as
        # one under this lock, so that a call of another thread cannot take or spoil the error
        # in between; the fetched code waits in the calling thread's slot for its exception.
        self._calls = threading.RLock()
        self._errors = threading.local()
        self._event_callback: Optional[Any] = None
        if cid < 0 or not library().QX_IsConnected(cid):
            raise QxConnectionError(-9, "no open connection has the ID %d" % cid)
        self._closed = False

    # ---- connection
    @classmethod
    def _connect(cls: Type[_B], name: str, **args: Any) -> _B:
        types = _c_params(name, 0)
        converted = [_plain_arg(t, v, k) for t, (k, v) in zip(types, args.items())]
        cid = getattr(library(), "QX_" + name)(*converted)
        if cid < 0:
            code, reason = last_connect_error()
            shown = ", ".join("%s=%r" % kv for kv in args.items())
            if code == 0:   # a library without the reason
                code, reason = _OPEN_FAILED, translate_error(_OPEN_FAILED)
            kind = QxConnectTimeoutError if code in _TIMEOUTS else QxConnectionError
            raise kind(code, "%s (%s)" % (reason, shown), name)
        return cls(cid)

    def close(self) -> None:
        """Closes the connection; every later call on this object raises ClosedError."""
        if not self._closed:
            self._closed = True
            library().QX_CloseConnection(self.id)
        worker, self._worker = self._worker, None
        if worker is not None:   # joined, unless this runs on it (a collection there)
            on_worker = threading.current_thread().name.startswith("qx_kel2-%d_" % self.id)
            worker.shutdown(wait=not on_worker)

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            warnings.warn("unclosed %r: closed now; use close() or 'with'" % self, ResourceWarning, stacklevel=2)
            self.close()

    def __enter__(self: _B) -> _B:
        self._check_open("")   # no export of its own: the error names none
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<qx_kel2.Controller id=%d%s>" % (self.id, " closed" if self._closed else "")

    @property
    def closed(self) -> bool:
        return self._closed

    def _check_open(self, name: str) -> None:
        if self._closed:
            raise ClosedError(name)

    def is_connected(self) -> bool:
        """Whether the link is open now (it may be reconnecting)."""
        self._check_open("IsConnected")
        return bool(library().QX_IsConnected(self.id))

    def set_timeout(self, milliseconds: int) -> int:
        """Sets the answer time-out; returns the previous one."""
        self._check_open("SetTimeout")
        ms = _integer(milliseconds, "milliseconds")
        if ms < 0:   # the library would take it as no time limit, as 0
            raise QxArgumentError(-1015, "milliseconds: %d is below 0 (0 means no time limit)" % ms)
        return int(library().QX_SetTimeout(self.id, ms))

    def cancel_pending_calls(self) -> None:
        """Ends the calls of other threads that wait for an answer of this controller now
        (they raise QxCancelledError); later calls are not affected."""
        self._check_open("CancelPendingCalls")
        if has_export("CancelPendingCalls"):
            library().QX_CancelPendingCalls(self.id)

    # ---- calls
    def _fn(self, name: str) -> Callable[..., Any]:
        """The export QX_<name> as a callable. A BOOL export that fails has its error fetched
        at once, before any other thread's call (see _take_error)."""
        self._check_open(name)
        fn: Optional[Callable[..., Any]] = getattr(library(), "QX_" + name, None)
        if fn is None:
            raise NotAvailable("QX_" + name)
        call: Callable[..., Any] = fn
        fails_as_false = PROTOTYPES.get(name, ("",))[0] == "BOOL"

        def call_and_error(*args: Any) -> Tuple[Any, Optional[int]]:
            with self._calls:
                result = call(*args)
                return result, (int(library().QX_GetError(self.id)) if fails_as_false and not result else None)

        def run(*args: Any) -> Any:
            self._errors.code = None
            result, self._errors.code = self._invoke(call_and_error, args)
            return result

        return run

    def _take_error(self) -> int:
        """The error of this thread's last failed call (once); asks the library when there is none."""
        code: Optional[int] = getattr(self._errors, "code", None)
        self._errors.code = None
        return code if code is not None else int(library().QX_GetError(self.id))

    def _invoke(self, fn: Callable[..., Any], args: Tuple[Any, ...]) -> Any:
        """Runs a C call so that Ctrl-C ends it: in the main thread the call runs on this
        controller's worker thread while the main thread waits interruptibly; an interrupt
        cancels the call (QX_CancelPendingCalls, repeated until it has returned) and goes on."""
        if threading.current_thread() is not threading.main_thread():
            return fn(*args)
        # Ctrl-C is held back until the call has its future: an interrupt between the hand-over
        # and the wait would leave the call running uncancelled.
        mask = getattr(signal, "pthread_sigmask", None)
        held = mask(signal.SIG_BLOCK, {signal.SIGINT}) if mask else None
        try:
            future = self._submit(fn, args)
        except BaseException:
            if mask:
                mask(signal.SIG_SETMASK, held)
            raise
        try:
            if mask:
                mask(signal.SIG_SETMASK, held)   # a Ctrl-C that came meanwhile is raised here
            return future.result()
        except BaseException:
            if not future.done():
                self._cancel_until_done(future)
            raise

    def _submit(self, fn: Callable[..., Any], args: Tuple[Any, ...]) -> Any:
        with self._worker_lock:
            if self._worker is None:
                from concurrent.futures import ThreadPoolExecutor

                self._worker = ThreadPoolExecutor(1, thread_name_prefix="qx_kel2-%d" % self.id)
            return self._worker.submit(fn, *args)

    def _cancel_until_done(self, future: Any) -> None:
        import concurrent.futures

        cancel = getattr(library(), "QX_CancelPendingCalls", None)
        while not future.done():
            if cancel is not None:
                cancel(self.id)
            try:
                concurrent.futures.wait([future], timeout=_CANCEL_POLL)
            except BaseException:   # a second Ctrl-C: the call still has to end first
                continue
        # The cancelled call's error was fetched with it (see _fn): the interrupt is what the
        # caller sees, and nothing stays pending to fail the next call.

    def _raise(self, name: str) -> None:
        raise error_for(self._take_error(), function=name)

    def _call(self, name: str, *args: Any) -> None:
        if not self._fn(name)(self.id, *args):
            self._raise(name)

    def _text(self, name: str, *args: Any, before: Tuple[Any, ...] = (), after: Tuple[Any, ...] = ()) -> str:
        """Calls an export that writes text into (buffer, size); grows the buffer when the
        answer does not fit (the command is sent again then)."""
        fn = self._fn(name)
        size = _FIRST_BUFFER
        while True:
            buf = ctypes.create_string_buffer(size)
            if fn(self.id, *before, buf, size, *after):
                return buf.value.decode("utf-8", "replace")
            code = self._take_error()
            if code != _BUFFER_OVERFLOW or size >= _MAX_BUFFER:
                raise error_for(code, function=name)
            size *= 16

    def _axis_names(self, axes: Any, name: str) -> List[str]:
        """The axes given, or every connected axis when none are; a closed Controller fails
        as the call `name` (not as the query of the axes it would make first)."""
        names = _words(axes)
        if names:
            return names
        self._check_open(name)
        return self.qSAI()

    # ---- shape helpers (one per argument shape of the command table; most come from the
    # tables after the class)
    def _s_NONE(self, name: str) -> None:
        self._call(name)

    def _s_INT(self, name: str, value: Any) -> None:
        self._call(name, _integer(value, "value"))

    def _s_DBL(self, name: str, value: Any) -> None:
        self._call(name, _number(value, "value"))

    def _s_STR(self, name: str, text: Any) -> None:
        self._call(name, _b(text, "text"))

    def _s_AXES(self, name: str, axes: Any) -> None:
        self._call(name, _b(" ".join(_words(axes))))

    _s_AXES_HALT = _s_AXES

    def _s_STR2(self, name: str, pairs: Any) -> None:
        items: List[Tuple[Any, Any]] = (list(pairs.items()) if isinstance(pairs, Mapping)
                                        else [(p[0], p[1]) for p in pairs])
        firsts = [_word(a, "pairs") for a, _ in items]
        seconds = [_word(b, "pairs") for _, b in items]
        self._call(name, _b(" ".join(firsts)), _b(" ".join(seconds)))

    def _s_NAME_AXES_DBL(self, name: str, cs_name: Any, axes: Any, values: Any) -> None:
        self._keys_values(name, "axes", axes, values, _DBL, before=(_b(cs_name, "name"),))

    def _keys_values(self, name: str, kind: str, keys: Any, values: Any, conv: Any, before: Tuple[Any, ...] = ()) -> None:
        """Axes or identifiers with one value each: a mapping, or keys and values."""
        keys, vals = _split_map(keys, values, name)
        keys = _words(keys, kind) if kind == "axes" else _ints(keys, kind)
        _same_count(name, keys, vals, "values", kind)
        converted = [conv[1](v, "values") for v in vals]
        head = _b(" ".join(keys)) if kind == "axes" else _array(ctypes.c_int, keys)
        tail = () if kind == "axes" else (len(keys),)
        self._call(name, *before, head, _array(conv[0], converted), *tail)

    def _keyed_query(self, name: str, kind: str, keys: Any, conv: Any, outputs: int) -> Dict[Any, Any]:
        """Axes or identifiers in, one or more values per key out, as a dict."""
        keys = self._axis_names(keys, name) if kind == "axes" else _ints(keys, kind)
        outs = [(conv[0] * max(len(keys), 1))() for _ in range(outputs)]
        if kind == "axes":
            self._call(name, _b(" ".join(keys)), *outs)
        else:
            self._call(name, _array(ctypes.c_int, keys), *outs, len(keys))
        if outputs == 1:
            return {k: conv[1](outs[0][i]) for i, k in enumerate(keys)}
        return {k: tuple(conv[1](o[i]) for o in outs) for i, k in enumerate(keys)}

    def _s_Q_AXES_STR(self, name: str, axes: Any) -> Dict[str, str]:
        names = self._axis_names(axes, name)
        text = self._text(name, before=(_b(" ".join(names)),))
        return dict(zip(names, _lines(text)))

    def _s_IDS(self, name: str, ids: Any) -> None:
        ids = _ints(ids, "ids")
        self._call(name, _array(ctypes.c_int, ids), len(ids))

    def _s_Q_IDS_STR(self, name: str, ids: Any) -> str:
        ids = _ints(ids, "ids")
        return _answer(self._text(name, before=(_array(ctypes.c_int, ids),), after=(len(ids),)))

    def _id_pairs(self, name: str, ids: Any, parameters: Any, values: Optional[List[Any]] = None) -> Tuple[List[int], List[int]]:
        ids, pars = _ints(ids, "ids"), _ints(parameters, "parameters")
        if not ids:   # the controller would answer for all of them, into no place for the values
            raise QxArgumentError(-1015, "%s: no ids given" % name, name)
        if len(pars) == 1 and len(ids) > 1:
            pars = pars * len(ids)
        if len(ids) != len(pars) or (values is not None and len(values) != len(ids)):
            raise QxArgumentError(-1015, "%s: identifiers, parameters and values differ in number" % name, name)
        return ids, pars

    def _id_pairs_set(self, name: str, ids: Any, parameters: Any, values: Any, conv: Any) -> None:
        values = _values(values)
        ids, pars = self._id_pairs(name, ids, parameters, values)
        staged = (_b(" ".join(_b(v, "values").decode() for v in values)) if conv is None
                  else _array(conv[0], [conv[1](v, "values") for v in values]))
        self._call(name, _array(ctypes.c_int, ids), _array(ctypes.c_int, pars), staged, len(ids))

    def _id_pairs_query(self, name: str, ids: Any, parameters: Any, conv: Any) -> Dict[Any, Any]:
        ids, pars = self._id_pairs(name, ids, parameters)
        out = (conv[0] * max(len(ids), 1))()
        self._call(name, _array(ctypes.c_int, ids), _array(ctypes.c_int, pars), out, len(ids))
        return {(k, p): conv[1](out[i]) for i, (k, p) in enumerate(zip(ids, pars))}

    def _s_Q_IDS_PAR_STR(self, name: str, ids: Any, parameters: Any) -> str:
        ids, pars = self._id_pairs(name, ids, parameters)
        return _answer(self._text(name, before=(_array(ctypes.c_int, ids), _array(ctypes.c_int, pars)), after=(len(ids),)))

    def _item_pars(self, name: str, items: Any, parameters: Any, values: Any = None) -> Tuple[List[str], List[int], Optional[List[Any]]]:
        names, pars = _words(items, "items"), _ints(parameters, "parameters", ctypes.c_uint)
        if not names:   # likewise
            raise QxArgumentError(-1015, "%s: no items given" % name, name)
        if len(pars) == 1 and len(names) > 1:
            pars = pars * len(names)
        if values is not None:
            values = _values(values)
            if len(values) == 1:
                values = values * len(names)
        if len(names) != len(pars) or (values is not None and len(values) != len(names)):
            raise QxArgumentError(-1015, "%s: items, parameters and values differ in number" % name, name)
        return names, pars, values

    def _item_set(self, name: str, before: Tuple[Any, ...], items: Any, parameters: Any, values: Any, conv: Any) -> None:
        """Items with parameter numbers (and values: an array, or text lines when conv is None)."""
        names, pars, values = self._item_pars(name, items, parameters, values)
        args = [_b(" ".join(names)), _array(ctypes.c_uint, pars)]
        if values is not None:
            if conv is None:   # one line per value: a line feed in one would make two
                args.append(b"\n".join(_line(v, "values") for v in values))
            else:
                args.append(_array(conv[0], [conv[1](v, "values") for v in values]))
        self._call(name, *before, *args)

    def _item_query(self, name: str, items: Any, parameters: Any, conv: Any) -> Dict[Any, Any]:
        names, pars, _ = self._item_pars(name, items, parameters)
        out = (conv[0] * max(len(names), 1))()
        self._call(name, _b(" ".join(names)), _array(ctypes.c_uint, pars), out)
        return {(a, p): conv[1](out[i]) for i, (a, p) in enumerate(zip(names, pars))}

    def _s_Q_ITEM_PAR_STR(self, name: str, items: Any, parameters: Any) -> Dict[Any, Any]:
        names, pars, _ = self._item_pars(name, items, parameters)
        text = self._text(name, before=(_b(" ".join(names)), _array(ctypes.c_uint, pars)))
        return dict(zip(zip(names, pars), text.split("\n")))

    def _s_Q_INT(self, name: str) -> int:
        v = ctypes.c_int()
        self._call(name, ctypes.byref(v))
        return v.value

    def _s_Q_DBL(self, name: str) -> float:
        v = ctypes.c_double()
        self._call(name, ctypes.byref(v))
        return v.value

    def _s_Q_STR(self, name: str) -> str:
        return _answer(self._text(name))

    def _s_Q_STR_ARG(self, name: str, argument: Any) -> str:
        return _answer(self._text(name, before=(_b(argument, "argument"),)))

    # ---- fixed-pattern commands: plain inputs converted by their C types
    @staticmethod
    def _plain(name: str, args: Dict[str, Any]) -> List[Any]:
        return [_plain_arg(t, v, k) for t, (k, v) in zip(_c_params(name, 1), args.items())]

    def _fmt(self, export: str, /, **args: Any) -> None:
        self._call(export, *self._plain(export, args))

    def _fmtq(self, export: str, /, **args: Any) -> str:
        return _answer(self._text(export, before=tuple(self._plain(export, args))))

    def _fmtv(self, export: str, /, values: Sequence[float] = (), **args: Any) -> None:
        numbers_ = [_number(v, "values") for v in _values(values)]
        self._call(export, *self._plain(export, args), _array(ctypes.c_double, numbers_), len(numbers_))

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

    def _axes_flags(self, name: str, axes: Any) -> Union[bool, Dict[str, bool]]:
        names = _words(axes)
        out = (ctypes.c_int * max(len(names), 1))()
        self._call(name, _b(" ".join(names)), out)
        if not names:
            return bool(out[0])
        return {a: bool(out[i]) for i, a in enumerate(names)}

    @overload
    def IsMoving(self, axes: None = None) -> bool: ...
    @overload
    def IsMoving(self, axes: AxesGiven) -> Dict[str, bool]: ...

    def IsMoving(self, axes: Any = None) -> Union[bool, Dict[str, bool]]:
        """Motion of the axes (dict), or whether anything moves (no axes)."""
        return self._axes_flags("IsMoving", axes)

    @overload
    def HasPosChanged(self, axes: None = None) -> bool: ...
    @overload
    def HasPosChanged(self, axes: AxesGiven) -> Dict[str, bool]: ...

    def HasPosChanged(self, axes: Any = None) -> Union[bool, Dict[str, bool]]:
        """Whether positions changed since the last look (dict), or whether any did (no axes)."""
        return self._axes_flags("HasPosChanged", axes)

    def _one_int(self, name: str) -> int:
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
        self._check_open("SetErrorCheck")
        return bool(library().QX_SetErrorCheck(self.id, _boolean(enable, "enable")))

    # ---- raw command access
    def send(self, command: str) -> None:
        """Sends one raw command line (a str)."""
        self._call("KelCommandset", _b(command, "command"))

    def read_line(self) -> str:
        """The next raw answer line."""
        size = ctypes.c_int()
        self._call("KelGetAnswerSize", ctypes.byref(size))
        return self._text("KelGetAnswer") if size.value == 0 else self._line_of(size.value)

    def _line_of(self, size: int) -> str:
        buf = ctypes.create_string_buffer(size + 1)
        if not self._fn("KelGetAnswer")(self.id, buf, len(buf)):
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
    def _table(self, name: str, table: int, offset: int, count: int) -> "array.array[float]":
        table, offset, count = _integer(table, "table"), _integer(offset, "offset"), _count(count)
        values = array.array("d", bytes(8 * count))
        buf = (ctypes.c_double * max(count, 1)).from_buffer(values) if count else (ctypes.c_double * 1)()
        self._call(name, table, offset, count, buf)
        return values

    def qDRR_SYNC(self, table: int, offset: int, count: int) -> "array.array[float]":
        """`count` recorded values of a data-recorder table from `offset` (1 = first)."""
        return self._table("qDRR_SYNC", table, offset, count)

    def qGWD_SYNC(self, table: int, offset: int, count: int) -> "array.array[float]":
        """`count` values of a wave table from `offset`."""
        return self._table("qGWD_SYNC", table, offset, count)

    def qDDL_SYNC(self, table: int, offset: int, count: int) -> "array.array[float]":
        """`count` values of a DDL table from `offset`."""
        return self._table("qDDL_SYNC", table, offset, count)

    def _background(self, name: str, ids: Any, offset: int, count: int,
                    progress: Optional[Callable[[int, int], None]], stall: float) -> Tuple[str, Dict[int, "array.array[float]"]]:
        """A background table query: the header text and one array per table. Fails with a
        time-out when no value arrives for `stall` seconds."""
        import time

        ids, offset, count = _ints(ids, "tables"), _integer(offset, "offset"), _count(count)
        if not ids:   # the values of all tables, with no table to file them under
            raise QxArgumentError(-1015, "%s: no tables given" % name, name)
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
                code = library().QX_GetError(self.id) or -7
                got = max(done, 0) - max(done, 0) % len(ids)   # whole rows only
                error = error_for(code, "%s: %d of %d values arrived (the table may hold fewer); "
                                        "the exception's .partial holds them" % (translate_error(code), got, total), name)
                error.partial = self._tables(header, buf, ids, got)   # type: ignore[attr-defined]
                raise error
            time.sleep(0.005)
        return self._tables(header, buf, ids, total)

    @staticmethod
    def _tables(header: Any, buf: Any, ids: List[int], count: int) -> Tuple[str, Dict[int, "array.array[float]"]]:
        """The header text and one array per table from the first `count` values (rows interleaved)."""
        values = array.array("d", buf[:count]) if count else array.array("d")
        n = len(ids)
        return header.value.decode("utf-8", "replace"), {t: values[i::n] for i, t in enumerate(ids)}

    def qDRR(self, tables: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
               stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """Recorder tables read in the background: (header, {table: array}); progress(done, total)."""
        return self._background("qDRR", tables, offset, count, progress, stall)

    def qGWD(self, tables: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
               stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """Wave tables read in the background, like qDRR."""
        return self._background("qGWD", tables, offset, count, progress, stall)

    def qDDL(self, tables: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
               stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """DDL tables read in the background, like qDRR."""
        return self._background("qDDL", tables, offset, count, progress, stall)

    def qTWS(self, lines: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
              stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """Trigger line actions read in the background, like qDRR."""
        return self._background("qTWS", lines, offset, count, progress, stall)

    def qGFR(self, tables: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
               stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """Fast alignment results read in the background, like qDRR."""
        return self._background("qGFR", tables, offset, count, progress, stall)

    def qHIT(self, tables: Any, offset: int, count: int, progress: Optional[Callable[[int, int], None]] = None,
               stall: float = 10.0) -> "Tuple[str, Dict[int, array.array[float]]]":
        """Lookup tables of human interface devices read in the background, like qDRR."""
        return self._background("qHIT", tables, offset, count, progress, stall)

    # ---- further hand-written exports
    def EnableReconnect(self, enable: bool) -> bool:
        """Switches automatic reconnection of a TCP/IP or serial link and with it the session
        (on_connection_event, session_state, set_restore_policy); returns the previous setting."""
        self._check_open("EnableReconnect")
        return bool(library().QX_EnableReconnect(self.id, _boolean(enable, "enable")))

    # ---- sessions that outlive their link
    def on_connection_event(self, callback: Optional[Callable[[ConnectionEvent, int], None]]) -> None:
        """Calls callback(event, error) for each session event (link lost, link back, controller
        rebooted with the number of values that failed to restore, other controller, gave up,
        move interrupted, reference needed), in order, on the library's own thread. An
        exception in the callback is reported by warnings and does not reach the library.
        None removes it."""
        self._check_open("SetConnectionCallback")
        if callback is not None and not callable(callback):   # it would fail on the library's thread, later
            raise _type_error("callback", "a callable or None", callback)
        if callback is None:
            library().QX_SetConnectionCallback(self.id, ctypes.cast(0, CONNECTION_EVENT_FN), None)
            self._event_callback = None
            return
        fn: Callable[[ConnectionEvent, int], None] = callback

        def trampoline(_id: int, event: int, error: int, _user: Any) -> None:
            try:
                kind: Any = ConnectionEvent(event)
            except ValueError:
                kind = event
            try:
                fn(kind, error)
            except Exception as exc:   # never into the library's thread
                warnings.warn("connection event callback raised %r" % (exc,), RuntimeWarning)

        c_callback = CONNECTION_EVENT_FN(trampoline)
        library().QX_SetConnectionCallback(self.id, c_callback, None)
        self._event_callback = c_callback   # kept alive while registered

    @property
    def session_state(self) -> SessionState:
        """CONNECTED, RECONNECTING, RESTORING or DISCONNECTED, at once (nothing is sent)."""
        self._check_open("GetSessionState")
        return SessionState(int(library().QX_GetSessionState(self.id)))

    def set_restore_policy(self, policy: RestorePolicy) -> None:
        """What is written again after the controller rebooted (default SETTINGS | SERVO)."""
        self._check_open("SetRestorePolicy")
        converted = _integer(policy, "policy")
        if not self._fn("SetRestorePolicy")(self.id, converted):
            self._raise("SetRestorePolicy")

    def set_outage_wait(self, wait: bool) -> None:
        """True: calls during a reconnect wait for the link up to the time-out; False (default): they fail at once."""
        self._check_open("SetOutageWait")
        library().QX_SetOutageWait(self.id, _boolean(wait, "wait"))

    def restore_counts(self) -> Tuple[int, int]:
        """(written, failed) of the last restore after a reboot."""
        self._check_open("GetRestoreCounts")
        restored, failed = ctypes.c_int(0), ctypes.c_int(0)
        library().QX_GetRestoreCounts(self.id, ctypes.byref(restored), ctypes.byref(failed))
        return restored.value, failed.value

    def SetNrTimeoutsBeforeClose(self, count: int) -> int:
        """Closes the link after this many time-outs in a row (0: never); returns the previous value."""
        self._check_open("SetNrTimeoutsBeforeClose")
        return int(library().QX_SetNrTimeoutsBeforeClose(self.id, _integer(count, "count")))

    def GetErrorStatus(self) -> Dict[str, object]:
        """The status word (character 0x04) decoded by the library into its four flag groups
        (8, 1, 8 and 8 flags), named after the export's parameters."""
        ref, moving_axis, moving = (ctypes.c_int * 8)(), (ctypes.c_int * 8)(), (ctypes.c_int * 8)()
        referencing = ctypes.c_int()
        self._call("GetErrorStatus", ref, ctypes.byref(referencing), moving_axis, moving)
        return {"is_referenced_axis": [bool(v) for v in ref], "is_referencing": bool(referencing.value),
                "is_moving_axis": [bool(v) for v in moving_axis], "is_moving": [bool(v) for v in moving]}

    @overload
    def IsGeneratorRunning(self, ids: None = None) -> bool: ...
    @overload
    def IsGeneratorRunning(self, ids: Union[int, Sequence[int]]) -> Dict[int, bool]: ...

    def IsGeneratorRunning(self, ids: Any = None) -> Union[bool, Dict[int, bool]]:
        """Whether the wave generators run (dict), or whether any runs (no identifiers)."""
        ids = _ints(ids) if ids is not None else []
        out = (ctypes.c_int * max(len(ids), 1))()
        self._call("IsGeneratorRunning", _array(ctypes.c_int, ids) if ids else None, out, len(ids))
        return {k: bool(out[i]) for i, k in enumerate(ids)} if ids else bool(out[0])

    def ATZ(self, axes: Any, low_voltages: Any = None) -> None:
        """Automatic zero-point calibration; a low voltage of None uses the default."""
        names = _words(axes)
        lows = _values(low_voltages) if low_voltages is not None else [None] * len(names)
        _same_count("ATZ", names, lows, "voltages")
        self._call("ATZ", _b(" ".join(names)),
                   _array(ctypes.c_double, [0.0 if v is None else _number(v, "low_voltages") for v in lows]),
                   _array(ctypes.c_int, [1 if v is None else 0 for v in lows]))

    def qTRA(self, axes: Any, components: Sequence[float]) -> Dict[str, float]:
        """The travel possible along a vector, per axis."""
        names = _words(axes)
        parts = [_number(v, "components") for v in _values(components)]
        _same_count("qTRA", names, parts, "components")
        out = (ctypes.c_double * max(len(names), 1))()
        self._call("qTRA", _b(" ".join(names)), _array(ctypes.c_double, parts), out)
        return {a: out[i] for i, a in enumerate(names)}

    def qVMO(self, axes: Any, values: Any = None) -> bool:
        """Whether a move to these targets is possible."""
        keys, vals = _split_map(axes, values, "qVMO")
        names = _words(keys)
        targets = [_number(v, "values") for v in vals]
        _same_count("qVMO", names, targets, "values")
        ok = ctypes.c_int()
        self._call("qVMO", _b(" ".join(names)), _array(ctypes.c_double, targets), ctypes.byref(ok))
        return bool(ok.value)

    def FED(self, axes: Any, edges: Sequence[int], parameters: Sequence[int]) -> None:
        """Moves the axes to signal edges."""
        names = _words(axes)
        edge_ids, pars = _ints(edges, "edges"), _ints(parameters, "parameters")
        _same_count("FED", names, edge_ids, "edges")
        _same_count("FED", names, pars, "parameters")
        self._call("FED", _b(" ".join(names)), _array(ctypes.c_int, edge_ids), _array(ctypes.c_int, pars))

    def read_recorder(self, tables: Sequence[int], offset: int, count: int,
                      progress: Optional[Callable[[int, int], None]] = None) -> Dict[int, "array.array[float]"]:
        """Several recorder tables as arrays, one after the other; progress(done, total)."""
        out: Dict[int, "array.array[float]"] = {}
        tables = _ints(tables)
        for i, t in enumerate(tables):
            out[t] = self.qDRR_SYNC(t, offset, count)
            if progress:
                progress(i + 1, len(tables))
        return out


# The shapes that differ only in the kind of their values.
_SETTERS = {"AXES_DBL": ("axes", _DBL), "AXES_INT": ("axes", _INT), "AXES_BOOL": ("axes", _BOOL_IN),
            "IDS_DBL": ("ids", _DBL), "IDS_INT": ("ids", _INT), "IDS_BOOL": ("ids", _BOOL_IN)}
_QUERIES = {"Q_AXES_DBL": ("axes", _DBL, 1), "Q_AXES_INT": ("axes", _INT, 1), "Q_AXES_BOOL": ("axes", _BOOL_OUT, 1),
            "Q_AXES_DBL2": ("axes", _DBL, 2), "Q_AXES_DBL3": ("axes", _DBL, 3), "Q_IDS_DBL": ("ids", _DBL, 1),
            "Q_IDS_INT": ("ids", _INT, 1), "Q_IDS_BOOL": ("ids", _BOOL_OUT, 1), "Q_IDS_INT2": ("ids", _INT, 2)}


class Shapes(ControllerBase):
    """One helper per argument shape of the command table; the generated methods call them."""

    def _set(self, shape: str, name: str, keys: Any, values: Any) -> None:
        kind, conv = _SETTERS[shape]
        self._keys_values(name, kind, keys, values, conv)

    def _query(self, shape: str, name: str, keys: Any) -> Dict[Any, Any]:
        kind, conv, n = _QUERIES[shape]
        return self._keyed_query(name, kind, keys, conv, n)

    def _s_AXES_DBL(self, name: str, axes: Any, values: Any) -> None: self._set("AXES_DBL", name, axes, values)
    def _s_AXES_INT(self, name: str, axes: Any, values: Any) -> None: self._set("AXES_INT", name, axes, values)
    def _s_AXES_BOOL(self, name: str, axes: Any, values: Any) -> None: self._set("AXES_BOOL", name, axes, values)
    def _s_IDS_DBL(self, name: str, ids: Any, values: Any) -> None: self._set("IDS_DBL", name, ids, values)
    def _s_IDS_INT(self, name: str, ids: Any, values: Any) -> None: self._set("IDS_INT", name, ids, values)
    def _s_IDS_BOOL(self, name: str, ids: Any, values: Any) -> None: self._set("IDS_BOOL", name, ids, values)

    def _s_Q_AXES_DBL(self, name: str, axes: Any) -> Dict[Any, Any]: return self._query("Q_AXES_DBL", name, axes)
    def _s_Q_AXES_INT(self, name: str, axes: Any) -> Dict[Any, Any]: return self._query("Q_AXES_INT", name, axes)
    def _s_Q_AXES_BOOL(self, name: str, axes: Any) -> Dict[Any, Any]: return self._query("Q_AXES_BOOL", name, axes)
    def _s_Q_AXES_DBL2(self, name: str, axes: Any) -> Dict[Any, Any]: return self._query("Q_AXES_DBL2", name, axes)
    def _s_Q_AXES_DBL3(self, name: str, axes: Any) -> Dict[Any, Any]: return self._query("Q_AXES_DBL3", name, axes)
    def _s_Q_IDS_DBL(self, name: str, ids: Any) -> Dict[Any, Any]: return self._query("Q_IDS_DBL", name, ids)
    def _s_Q_IDS_INT(self, name: str, ids: Any) -> Dict[Any, Any]: return self._query("Q_IDS_INT", name, ids)
    def _s_Q_IDS_BOOL(self, name: str, ids: Any) -> Dict[Any, Any]: return self._query("Q_IDS_BOOL", name, ids)
    def _s_Q_IDS_INT2(self, name: str, ids: Any) -> Dict[Any, Any]: return self._query("Q_IDS_INT2", name, ids)

    def _s_IDS_PAR_DBL(self, name: str, ids: Any, pars: Any, values: Any) -> None:
        self._id_pairs_set(name, ids, pars, values, _DBL)

    def _s_IDS_PAR_INT(self, name: str, ids: Any, pars: Any, values: Any) -> None:
        self._id_pairs_set(name, ids, pars, values, _INT)

    def _s_IDS_PAR_STR(self, name: str, ids: Any, pars: Any, values: Any) -> None:
        self._id_pairs_set(name, ids, pars, values, None)

    def _s_Q_IDS_PAR_DBL(self, name: str, ids: Any, pars: Any) -> Dict[Any, Any]:
        return self._id_pairs_query(name, ids, pars, _DBL)

    def _s_Q_IDS_PAR_INT(self, name: str, ids: Any, pars: Any) -> Dict[Any, Any]:
        return self._id_pairs_query(name, ids, pars, _INT)

    def _s_Q_ITEM_PAR_DBL(self, name: str, items: Any, pars: Any) -> Dict[Any, Any]:
        return self._item_query(name, items, pars, _DBL)

    def _s_Q_ITEM_PAR_I64(self, name: str, items: Any, pars: Any) -> Dict[Any, Any]:
        return self._item_query(name, items, pars, _I64)

    def _s_Q_ITEM_PAR_INT(self, name: str, items: Any, pars: Any) -> Dict[Any, Any]:
        return self._item_query(name, items, pars, _INT)

    def _s_ITEM_PAR(self, name: str, items: Any, pars: Any) -> None:
        self._item_set(name, (), items, pars, None, None)

    def _s_PW_ITEM_PAR(self, name: str, pw: str, items: Any, pars: Any) -> None:
        self._item_set(name, (_b(pw, "password"),), items, pars, None, None)

    def _s_ITEM_PAR_DBL(self, name: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (), items, pars, values, _DBL)

    def _s_ITEM_PAR_I64(self, name: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (), items, pars, values, _I64)

    def _s_ITEM_PAR_STR(self, name: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (), items, pars, values, None)

    def _s_PW_ITEM_PAR_DBL(self, name: str, pw: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (_b(pw, "password"),), items, pars, values, _DBL)

    def _s_PW_ITEM_PAR_I64(self, name: str, pw: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (_b(pw, "password"),), items, pars, values, _I64)

    def _s_PW_ITEM_PAR_STR(self, name: str, pw: str, items: Any, pars: Any, values: Any) -> None:
        self._item_set(name, (_b(pw, "password"),), items, pars, values, None)
