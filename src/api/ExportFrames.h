// The frames every export passes through: look the controller up, stage the caller's
// arguments as the argument family prescribes, call the one controller operation, turn
// the result into a BOOL. No exception crosses an export.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "common/ConnectFailure.h"
#include "common/ErrorCodes.h"
#include "common/QXString.h"
#include "common/Types.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

#if defined(_WIN32)
#define QX_STDCALL __stdcall
#else
#define QX_STDCALL
#endif
#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace qx::api {

// "%s - start %d" / "%s - end %d (%d)" around an export; a null label writes nothing.
class ScopeTimer {
public:
    explicit ScopeTimer(const char* label) : m_label(label) {
        if (!m_label) return;
        m_start = qx::platform::TickMs();
        QXLOG_DEBUG("%s - start %lld", m_label, m_start);
    }
    ~ScopeTimer() {
        if (!m_label) return;
        long long end = qx::platform::TickMs();
        QXLOG_DEBUG("%s - end %lld (%lld)", m_label, end, end - m_start);
    }
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    const char* m_label;
    long long m_start = 0;
};

constexpr size_t kAxisSlot = 16;
constexpr size_t kAllAxesBuffer = 2064;
constexpr size_t kAllAxesBools = 129;

// Test support: makes every export guard throw as it is entered (std::bad_alloc, another
// std::exception or a thrown int), so that a test sees each export reach its guard and
// return its failure result. Off (the default): one relaxed load per export.
namespace test_hooks {
enum class GuardFault { None, NoMemory, Exception, Foreign };
inline std::atomic<GuardFault> g_GuardFault{GuardFault::None};
inline std::atomic<int> g_GuardFaultsThrown{0};
inline void GuardFaultPoint() {
    const GuardFault fault = g_GuardFault.load(std::memory_order_relaxed);
    if (fault == GuardFault::None) return;
    g_GuardFaultsThrown.fetch_add(1);
    if (fault == GuardFault::NoMemory) throw std::bad_alloc();
    if (fault == GuardFault::Exception) throw std::runtime_error("injected fault");
    throw 1;
}
} // namespace test_hooks

// The one exception guard: every export runs its whole body in it (scripts/check-export-guards.sh
// checks that). Returns body's result, or `failed` when anything is thrown; the code of what
// was thrown (COM_INTERNAL_RESOURCES_ERROR for lack of memory, else COM_ERROR) goes to
// record, the error slot of the controller the export works on, when it has one.
template <class R, class Body, class Record>
R Guarded(R failed, Body&& body, Record&& record) noexcept {
    try {
        test_hooks::GuardFaultPoint();
        return body();
    } catch (const std::bad_alloc&) {
        record(COM_INTERNAL_RESOURCES_ERROR);
    } catch (...) {
        record(COM_ERROR);
    }
    return failed;
}
template <class R, class Body>
R Guarded(R failed, Body&& body) noexcept {
    return Guarded(failed, std::forward<Body>(body), [](int) noexcept {});
}
// For the exports that return nothing.
template <class Body>
void GuardedVoid(Body&& body) noexcept {
    Guarded(0, [&] { body(); return 0; });
}

// Runs body(controller) for an open ID, in the guard. An unknown ID fails with nothing
// recorded; a throw is recorded on the controller.
template <class Body>
BOOL WithController(int id, Body&& body) noexcept {
    std::shared_ptr<CQxGKel2Controller> c;
    return Guarded(FALSE, [&]() -> BOOL {
        c = CQxGKel2Collection::Instance().GetController(id);
        return c && body(*c) ? TRUE : FALSE;
    }, [&](int code) noexcept {
        if (c) c->SetError(code);
    });
}

// A NULL array stays NULL (the operation refuses it): nothing is allocated for it, so a
// NULL array with a huge count costs nothing.
template <class T>
std::vector<T> StagedCopy(const T* values, size_t n) {
    if (!values) return std::vector<T>(1, T{});
    std::vector<T> copy(n + 1, T{});
    std::copy_n(values, n, copy.data());
    return copy;
}

// Identifier text that begins with the all-axes marker byte would be taken for the
// library's own marker buffer (answers written into a buffer sized for the caller's
// identifiers). No identifier contains that byte, so such text is refused.
inline bool MarkerText(const char* s) { return s && s[0] == 0x7F; }

inline std::string StagedText(const char* s) { return s ? std::string(s) : std::string(); }

// n zero-initialised elements: on the stack up to Inline of them, else on the heap. The
// staged arguments of a command are small; a frame stages them without an allocation.
template <class T, size_t Inline>
class StagedArray {
public:
    explicit StagedArray(size_t n) : m_size(n) {
        if (n > Inline) {
            m_heap.assign(n, T{});
            m_data = m_heap.data();
        } else {
            std::fill_n(m_local, n, T{});
        }
    }
    StagedArray(const StagedArray&) = delete;
    StagedArray& operator=(const StagedArray&) = delete;
    T* data() { return m_data; }
    size_t size() const { return m_size; }

private:
    T m_local[Inline];
    std::vector<T> m_heap;
    T* m_data = m_local;
    size_t m_size;
};

// Writable axis buffer: the axes with room for the answer's identifiers, or the
// all-axes marker in a buffer of 2064 characters.
inline size_t AxisBufferSize(const char* axes, size_t n) {
    return n == 0 ? kAllAxesBuffer : std::max((n + 1) * kAxisSlot, std::strlen(axes) + 1);
}
using AxisBuffer = StagedArray<char, kAllAxesBuffer>;
inline char* FillAxisBuffer(AxisBuffer& buf, const char* axes, size_t n) {
    if (n == 0) buf.data()[0] = 0x7F;
    else std::memcpy(buf.data(), axes, std::strlen(axes));
    return buf.data();
}

inline std::vector<unsigned char> BoolBytes(const BOOL* values, size_t n) {
    std::vector<unsigned char> bytes(n == 0 ? kAllAxesBools : n + 1, 0);
    for (size_t i = 0; i < n; ++i) bytes[i] = values[i] != 0;
    return bytes;
}

inline int CountOf(int n) { return n < 0 ? 0 : n; }

// One connect export: the calling thread's connect failure is cleared first (QX_GetLastConnectError),
// the layer that knows why a connect fails records it; a failure no layer explained gets the
// code the open left in *error, else the negative result itself (a chain scan's), else -6.
template <class Connect>
int RunConnect(const char* name, Connect&& connect) {
    ClearConnectFailure();
    int error = 0;
    int id = -1;
    try {
        id = connect(&error);
    } catch (...) {
        id = -1;
    }
    if (id >= 0) {
        ClearConnectFailure();
    } else if (LastConnectFailure().code == 0) {
        const int code = error != 0 ? error : id != -1 ? id : static_cast<int>(CONNECTION_FAILED);
        RecordConnectFailure(code, std::string(name) + ": " + ErrorText(code));
    }
    return id;
}

} // namespace qx::api

// ---- one frame per shape; Op is a callable (controller&, staged args...) -> bool ----
namespace qx::api::frames {

template <class Op> BOOL NONE(int id, Op op) { return WithController(id, [&](auto& c) { return op(c); }); }
template <class Op> BOOL INT(int id, Op op, int v) { return WithController(id, [&](auto& c) { return op(c, v); }); }
template <class Op> BOOL DBL(int id, Op op, double v) { return WithController(id, [&](auto& c) { return op(c, v); }); }
template <class Op> BOOL STR(int id, Op op, const char* s) {
    return WithController(id, [&](auto& c) { std::string t = StagedText(s); return op(c, t.c_str()); });
}
template <class Op> BOOL AXES(int id, Op op, const char* axes) { return STR(id, op, axes); }
template <class Op> BOOL AXES_HALT(int id, Op op, const char* axes) { return STR(id, op, axes); }
template <class Op> BOOL STR2(int id, Op op, const char* a, const char* b) {
    return WithController(id, [&](auto& c) {
        std::string x = StagedText(a), y = StagedText(b);
        return op(c, x.c_str(), y.c_str());
    });
}
template <class Op, class T> BOOL AxesValuesSet(int id, Op op, const char* axes, const T* v) {
    return WithController(id, [&](auto& c) {
        if (MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        size_t n = qx::CountTokens(axes);
        const size_t len = axes ? std::strlen(axes) : 0;
        StagedArray<char, 256> a(len + 1);
        if (axes) std::memcpy(a.data(), axes, len);
        StagedArray<T, 64> copy(v ? n + 1 : 1);
        if (v) std::copy_n(v, n, copy.data());
        return op(c, a.data(), v ? copy.data() : nullptr);
    });
}
template <class Op> BOOL AXES_DBL(int id, Op op, const char* axes, const double* v) { return AxesValuesSet(id, op, axes, v); }
template <class Op> BOOL AXES_INT(int id, Op op, const char* axes, const int* v) { return AxesValuesSet(id, op, axes, v); }
template <class Op> BOOL AXES_BOOL(int id, Op op, const char* axes, const BOOL* v) {
    return WithController(id, [&](auto& c) {
        if (!v || MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        size_t n = qx::CountTokens(axes);
        std::string a = StagedText(axes);
        std::vector<unsigned char> bytes = BoolBytes(v, n);
        return op(c, a.c_str(), bytes.data());
    });
}
template <class Op, class... Out> BOOL AxesQuery(int id, Op op, const char* axes, Out*... out) {
    return WithController(id, [&](auto& c) {
        if (MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        const size_t n = qx::CountTokens(axes);
        AxisBuffer buf(AxisBufferSize(axes, n));
        return op(c, FillAxisBuffer(buf, axes, n), out...);
    });
}
template <class Op> BOOL Q_AXES_DBL(int id, Op op, const char* axes, double* v) { return AxesQuery(id, op, axes, v); }
template <class Op> BOOL Q_AXES_INT(int id, Op op, const char* axes, int* v) { return AxesQuery(id, op, axes, v); }
template <class Op> BOOL Q_AXES_DBL2(int id, Op op, const char* axes, double* a, double* b) { return AxesQuery(id, op, axes, a, b); }
template <class Op> BOOL Q_AXES_DBL3(int id, Op op, const char* axes, double* a, double* b, double* d) {
    return AxesQuery(id, op, axes, a, b, d);
}
template <class Op> BOOL Q_AXES_STR(int id, Op op, const char* axes, char* buffer, int size) {
    return WithController(id, [&](auto& c) {
        if (MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        const size_t n = qx::CountTokens(axes);
        AxisBuffer buf(AxisBufferSize(axes, n));
        return op(c, FillAxisBuffer(buf, axes, n), buffer, size);
    });
}
template <class Op> BOOL Q_AXES_BOOL(int id, Op op, const char* axes, BOOL* v) {
    return WithController(id, [&](auto& c) {
        if (!v || MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        size_t n = qx::CountTokens(axes);
        AxisBuffer buf(AxisBufferSize(axes, n));
        FillAxisBuffer(buf, axes, n);
        std::vector<unsigned char> bytes(n == 0 ? kAllAxesBuffer : n + 1, 0);
        bool ok = op(c, buf.data(), bytes.data());
        size_t written = n == 0 ? QXTokenList(buf.data()).Count() : n;
        written = std::min(written, bytes.size() - 1);
        for (size_t i = 0; i < written; ++i) v[i] = bytes[i] ? TRUE : FALSE;
        return ok;
    });
}
template <class Op> BOOL NAME_AXES_DBL(int id, Op op, const char* name, const char* axes, const double* v) {
    return WithController(id, [&](auto& c) {
        if (MarkerText(axes)) return c.SetError(QX_INVALID_ARGUMENT), false;
        size_t n = qx::CountTokens(axes);
        std::string nm = StagedText(name), a = StagedText(axes);
        std::vector<double> copy = StagedCopy(v, n);
        return op(c, nm.c_str(), a.c_str(), v ? copy.data() : nullptr);
    });
}

// Identifier arrays: every input array copied to count + 1 zeroed elements.
template <class Op, class... In> BOOL IdsSet(int id, Op op, int n, const In*... in) {
    return WithController(id, [&](auto& c) {
        size_t count = static_cast<size_t>(CountOf(n));
        auto staged = std::make_tuple(std::make_pair(in != nullptr, StagedCopy(in, count))...);
        return std::apply([&](auto&... p) { return op(c, (p.first ? p.second.data() : nullptr)..., n); }, staged);
    });
}
template <class Op> BOOL IDS(int id, Op op, const int* ids, int n) { return IdsSet(id, op, n, ids); }
template <class Op> BOOL IDS_DBL(int id, Op op, const int* ids, const double* v, int n) { return IdsSet(id, op, n, ids, v); }
template <class Op> BOOL IDS_INT(int id, Op op, const int* ids, const int* v, int n) { return IdsSet(id, op, n, ids, v); }
template <class Op> BOOL IDS_BOOL(int id, Op op, const int* ids, const BOOL* v, int n) { return IdsSet(id, op, n, ids, v); }
template <class Op> BOOL IDS_PAR_DBL(int id, Op op, const int* ids, const int* p, const double* v, int n) { return IdsSet(id, op, n, ids, p, v); }
template <class Op> BOOL IDS_PAR_INT(int id, Op op, const int* ids, const int* p, const int* v, int n) { return IdsSet(id, op, n, ids, p, v); }
template <class Op> BOOL IDS_PAR_STR(int id, Op op, const int* ids, const int* p, const char* v, int n) {
    return WithController(id, [&](auto& c) {
        size_t count = static_cast<size_t>(CountOf(n));
        std::vector<int> i1 = StagedCopy(ids, count), i2 = StagedCopy(p, count);
        std::string text = StagedText(v);
        return op(c, ids ? i1.data() : nullptr, p ? i2.data() : nullptr, v ? text.c_str() : nullptr, n);
    });
}
// Queries: identifier arrays copied, outputs are the caller's own.
template <class Op, class... Out> BOOL IdsQuery(int id, Op op, const int* ids, int n, Out... out) {
    return WithController(id, [&](auto& c) {
        std::vector<int> copy = StagedCopy(ids, static_cast<size_t>(CountOf(n)));
        int local = n;
        return op(c, ids ? copy.data() : nullptr, out..., local);
    });
}
template <class Op> BOOL Q_IDS_DBL(int id, Op op, const int* ids, double* v, int n) { return IdsQuery(id, op, ids, n, v); }
template <class Op> BOOL Q_IDS_INT(int id, Op op, const int* ids, int* v, int n) { return IdsQuery(id, op, ids, n, v); }
template <class Op> BOOL Q_IDS_BOOL(int id, Op op, const int* ids, BOOL* v, int n) { return IdsQuery(id, op, ids, n, v); }
template <class Op> BOOL Q_IDS_STR(int id, Op op, const int* ids, char* b, int s, int n) { return IdsQuery(id, op, ids, n, b, s); }
template <class Op> BOOL Q_IDS_INT2(int id, Op op, const int* ids, int* a, int* b, int n) { return IdsQuery(id, op, ids, n, a, b); }
template <class Op, class... Out> BOOL IdPairsQuery(int id, Op op, const int* ids, const int* p, int n, Out... out) {
    return WithController(id, [&](auto& c) {
        size_t count = static_cast<size_t>(CountOf(n));
        std::vector<int> i1 = StagedCopy(ids, count), i2 = StagedCopy(p, count);
        return op(c, ids ? i1.data() : nullptr, p ? i2.data() : nullptr, out..., n);
    });
}
template <class Op> BOOL Q_IDS_PAR_DBL(int id, Op op, const int* ids, const int* p, double* v, int n) { return IdPairsQuery(id, op, ids, p, n, v); }
template <class Op> BOOL Q_IDS_PAR_INT(int id, Op op, const int* ids, const int* p, int* v, int n) { return IdPairsQuery(id, op, ids, p, n, v); }
template <class Op> BOOL Q_IDS_PAR_STR(int id, Op op, const int* ids, const int* p, char* b, int s, int n) {
    return IdPairsQuery(id, op, ids, p, n, b, s);
}
// Item (axis) strings with parameter numbers: arrays sized by the item count. Everything is
// staged inside the controller's guard.
template <bool WithPw, class Op, class... In> bool ItemsSetOn(CQxGKel2Controller& c, Op& op, const char* pw,
                                                 const char* items, const unsigned* params, In... in) {
    if (MarkerText(items)) return c.SetError(QX_INVALID_ARGUMENT), false;
    size_t n = qx::CountTokens(items);
    std::string it = StagedText(items), password = StagedText(pw);
    std::vector<unsigned> par = StagedCopy(params, n);
    if constexpr (WithPw)
        return op(c, pw ? password.c_str() : nullptr, it.c_str(), params ? par.data() : nullptr, in...);
    else
        return op(c, it.c_str(), params ? par.data() : nullptr, in...);
}
template <bool WithPw, class Op> BOOL ItemsSet(int id, Op op, const char* pw, const char* items, const unsigned* params) {
    return WithController(id, [&](CQxGKel2Controller& c) { return ItemsSetOn<WithPw>(c, op, pw, items, params); });
}
template <class Op> BOOL ITEM_PAR(int id, Op op, const char* items, const unsigned* p) { return ItemsSet<false>(id, op, nullptr, items, p); }
template <bool WithPw, class Op, class T> BOOL ItemValues(int id, Op op, const char* pw, const char* items, const unsigned* p, const T* v) {
    return WithController(id, [&](CQxGKel2Controller& c) {
        size_t n = qx::CountTokens(items);
        std::vector<T> copy = StagedCopy(v, n);
        return ItemsSetOn<WithPw>(c, op, pw, items, p, v ? static_cast<const T*>(copy.data()) : static_cast<const T*>(nullptr));
    });
}
template <class Op> BOOL ITEM_PAR_DBL(int id, Op op, const char* items, const unsigned* p, const double* v) { return ItemValues<false>(id, op, nullptr, items, p, v); }
template <class Op> BOOL ITEM_PAR_I64(int id, Op op, const char* items, const unsigned* p, const long long* v) { return ItemValues<false>(id, op, nullptr, items, p, v); }
template <bool WithPw, class Op> BOOL ItemText(int id, Op op, const char* pw, const char* items, const unsigned* p, const char* v) {
    return WithController(id, [&](CQxGKel2Controller& c) {
        std::string text = StagedText(v);
        return ItemsSetOn<WithPw>(c, op, pw, items, p, v ? text.c_str() : static_cast<const char*>(nullptr));
    });
}
template <class Op> BOOL ITEM_PAR_STR(int id, Op op, const char* items, const unsigned* p, const char* v) { return ItemText<false>(id, op, nullptr, items, p, v); }
template <class Op> BOOL PW_ITEM_PAR(int id, Op op, const char* pw, const char* items, const unsigned* p) { return ItemsSet<true>(id, op, pw, items, p); }
template <class Op> BOOL PW_ITEM_PAR_DBL(int id, Op op, const char* pw, const char* items, const unsigned* p, const double* v) { return ItemValues<true>(id, op, pw, items, p, v); }
template <class Op> BOOL PW_ITEM_PAR_I64(int id, Op op, const char* pw, const char* items, const unsigned* p, const long long* v) { return ItemValues<true>(id, op, pw, items, p, v); }
template <class Op> BOOL PW_ITEM_PAR_STR(int id, Op op, const char* pw, const char* items, const unsigned* p, const char* v) { return ItemText<true>(id, op, pw, items, p, v); }
template <class Op, class... Out> BOOL ItemsQuery(int id, Op op, const char* items, const unsigned* p, Out... out) {
    return WithController(id, [&](auto& c) {
        if (MarkerText(items)) return c.SetError(QX_INVALID_ARGUMENT), false;
        size_t n = qx::CountTokens(items);
        std::string it = StagedText(items);
        std::vector<unsigned> par = StagedCopy(p, n);
        return op(c, it.c_str(), p ? par.data() : nullptr, out...);
    });
}
template <class Op> BOOL Q_ITEM_PAR_DBL(int id, Op op, const char* items, const unsigned* p, double* v) { return ItemsQuery(id, op, items, p, v); }
template <class Op> BOOL Q_ITEM_PAR_I64(int id, Op op, const char* items, const unsigned* p, long long* v) { return ItemsQuery(id, op, items, p, v); }
template <class Op> BOOL Q_ITEM_PAR_INT(int id, Op op, const char* items, const unsigned* p, int* v) { return ItemsQuery(id, op, items, p, v); }
template <class Op> BOOL Q_ITEM_PAR_STR(int id, Op op, const char* items, const unsigned* p, char* b, int s) { return ItemsQuery(id, op, items, p, b, s); }
template <class Op> BOOL Q_INT(int id, Op op, int* v) { return WithController(id, [&](auto& c) { return op(c, v); }); }
template <class Op> BOOL Q_DBL(int id, Op op, double* v) { return WithController(id, [&](auto& c) { return op(c, v); }); }
template <class Op> BOOL Q_STR(int id, Op op, char* b, int s) { return WithController(id, [&](auto& c) { return op(c, b, s); }); }
template <class Op> BOOL Q_STR_ARG(int id, Op op, const char* a, char* b, int s) {
    return WithController(id, [&](auto& c) { return op(c, a, b, s); });
}

} // namespace qx::api::frames
