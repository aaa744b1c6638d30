// Every export of the command table called with the bad arguments its frame can meet:
// unknown and closed IDs (all exports), NULL input and output arrays, empty or missing axis
// lists of set commands, negative and huge counts, zero, negative and one-byte buffers, and
// axis text that begins with the byte the library uses as its all-axes marker. Each call
// must fail with its documented code, write nothing outside the caller's buffers (guard
// bytes around every output) and, where the argument is refused up front, send nothing to
// the controller (kelsim's record of received lines). Generated from the command table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/ExportTable.h"
#include "support/KelSimSuite.h"
#include "support/SampleArgs.h"


namespace {

constexpr int kInvalidArgument = -1015;
constexpr int kBufferOverflow = -5;
constexpr int kUnknownId = -9;

// ---- caller buffers with guard bytes on both sides --------------------------------------

constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

class Arena {
public:
    template <class T>
    T* Get(size_t n, unsigned char fill = 0x5A) {
        auto block = std::make_unique<std::vector<unsigned char>>(2 * kGuard + n * sizeof(T), kGuardByte);
        std::memset(block->data() + kGuard, fill, n * sizeof(T));
        T* p = reinterpret_cast<T*>(block->data() + kGuard);
        m_Blocks.push_back({std::move(block), n * sizeof(T), fill});
        return p;
    }
    double* D(size_t n) { return Get<double>(n); }
    int* I(size_t n) { return Get<int>(n); }
    BOOL* B(size_t n) { return Get<BOOL>(n); }
    long long* LL(size_t n) { return Get<long long>(n); }
    char* C(size_t n) { return Get<char>(n, 'x'); }
    // Guards intact everywhere; with untouched, the insides as filled too.
    bool Intact(bool untouched = false) const {
        for (const Block& b : m_Blocks) {
            const unsigned char* p = b.bytes->data();
            for (size_t i = 0; i < kGuard; ++i)
                if (p[i] != kGuardByte || p[kGuard + b.size + i] != kGuardByte) return false;
            if (untouched)
                for (size_t i = 0; i < b.size; ++i)
                    if (p[kGuard + i] != b.fill) return false;
        }
        return true;
    }

private:
    struct Block {
        std::unique_ptr<std::vector<unsigned char>> bytes;
        size_t size;
        unsigned char fill;
    };
    std::vector<Block> m_Blocks;
};

const double kD[3] = {0.5, -0.25, 0.125};
const int kI[3] = {1, 0, 1};
const BOOL kB[3] = {TRUE, FALSE, TRUE};
const int kIds[3] = {1, 2, 3};
const int kPar[3] = {1, 2, 3};
const unsigned kUPar[3] = {0x30, 0x15, 0x30};
const long long kLL[3] = {1, 2, 3};
const char kMarkerAxes[] = "\x7F";

// ---- the expected outcomes --------------------------------------------------------------

enum class Expect {
    Refused,       // FALSE, -1015, nothing sent, outputs untouched
    Overflow,      // FALSE, -5 when the controller answers the query; outputs untouched
};

struct Case {
    std::string name;
    const char* kind;
    Expect expect;
    std::function<BOOL(int, Arena&)> call;
};

// ---- bad calls per shape ----------------------------------------------------------------
// R(kind, args): a call that must be refused up front. O(args): a one-byte text buffer.
#define BAD_NONE(N)
#define BAD_INT(N)
#define BAD_DBL(N)
#define BAD_STR(N)
#define BAD_AXES(N)
#define BAD_AXES_HALT(N)
// One text (macro names, command lines, coordinate systems): NULL and "" are passed on as
// the empty text and the controller judges, as for the axis lists of AXES. Two texts are
// paired word by word, so both are needed.
#define BAD_STR2(N) R(N, "null texts", nullptr, nullptr) R(N, "null second text", "1", nullptr) R(N, "empty texts", "", "")
#define BAD_AXES_DBL(N) R(N, "null values", "1 2", nullptr) R(N, "empty axes", "", kD) R(N, "null axes", nullptr, kD) \
    R(N, "marker axes", kMarkerAxes, kD)
#define BAD_AXES_INT(N) R(N, "null values", "1 2", nullptr) R(N, "empty axes", "", kI) R(N, "null axes", nullptr, kI) \
    R(N, "marker axes", kMarkerAxes, kI)
#define BAD_AXES_BOOL(N) R(N, "null values", "1 2", nullptr) R(N, "empty axes", "", kB) R(N, "null axes", nullptr, kB) \
    R(N, "marker axes", kMarkerAxes, kB)
#define BAD_Q_AXES_DBL(N) R(N, "null output", "1 2", nullptr) R(N, "marker axes", kMarkerAxes, a.D(1))
#define BAD_Q_AXES_INT(N) R(N, "null output", "1 2", nullptr) R(N, "marker axes", kMarkerAxes, a.I(1))
#define BAD_Q_AXES_BOOL(N) R(N, "null output", "1 2", nullptr) R(N, "marker axes", kMarkerAxes, a.B(1))
#define BAD_Q_AXES_STR(N) R(N, "null buffer", "1 2", nullptr, 100) R(N, "zero size", "1 2", a.C(8), 0) \
    R(N, "negative size", "1 2", a.C(8), -1) R(N, "marker axes", kMarkerAxes, a.C(8), 8) O(N, "1 2", a.C(1), 1)
#define BAD_Q_AXES_DBL2(N) R(N, "null output", "1 2", nullptr, nullptr) R(N, "marker axes", kMarkerAxes, a.D(1), a.D(1))
#define BAD_Q_AXES_DBL3(N) R(N, "null output", "1 2", nullptr, nullptr, nullptr) \
    R(N, "marker axes", kMarkerAxes, a.D(1), a.D(1), a.D(1))
#define BAD_NAME_AXES_DBL(N) R(N, "null values", "CS1", "1 2", nullptr) R(N, "empty axes", "CS1", "", kD) \
    R(N, "marker axes", "CS1", kMarkerAxes, kD)
#define BAD_IDS(N) R(N, "null ids", nullptr, 2) R(N, "negative count", kIds, -1) R(N, "huge count", nullptr, INT_MAX)
#define BAD_IDS_DBL(N) R(N, "null ids", nullptr, kD, 2) R(N, "null values", kIds, nullptr, 2) \
    R(N, "negative count", kIds, kD, -1) R(N, "zero count", kIds, kD, 0) R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_IDS_INT(N) R(N, "null ids", nullptr, kI, 2) R(N, "null values", kIds, nullptr, 2) \
    R(N, "negative count", kIds, kI, -1) R(N, "zero count", kIds, kI, 0) R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_IDS_BOOL(N) R(N, "null ids", nullptr, kB, 2) R(N, "null values", kIds, nullptr, 2) \
    R(N, "negative count", kIds, kB, -1) R(N, "zero count", kIds, kB, 0) R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_DBL(N) R(N, "null output", kIds, nullptr, 2) R(N, "negative count", kIds, a.D(1), -1) \
    R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_INT(N) R(N, "null output", kIds, nullptr, 2) R(N, "negative count", kIds, a.I(1), -1) \
    R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_BOOL(N) R(N, "null output", kIds, nullptr, 2) R(N, "negative count", kIds, a.B(1), -1) \
    R(N, "huge count", nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_STR(N) R(N, "null buffer", kIds, nullptr, 100, 2) R(N, "zero size", kIds, a.C(8), 0, 2) \
    R(N, "negative size", kIds, a.C(8), -1, 2) R(N, "negative count", kIds, a.C(8), 8, -1) O(N, kIds, a.C(1), 1, 2)
#define BAD_Q_IDS_INT2(N) R(N, "null output", kIds, nullptr, nullptr, 2) R(N, "negative count", kIds, a.I(1), a.I(1), -1) \
    R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_IDS_PAR_DBL(N) R(N, "null values", kIds, kPar, nullptr, 2) R(N, "null parameters", kIds, nullptr, kD, 2) \
    R(N, "negative count", kIds, kPar, kD, -1) R(N, "zero count", kIds, kPar, kD, 0) \
    R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_IDS_PAR_INT(N) R(N, "null values", kIds, kPar, nullptr, 2) R(N, "null parameters", kIds, nullptr, kI, 2) \
    R(N, "negative count", kIds, kPar, kI, -1) R(N, "zero count", kIds, kPar, kI, 0) \
    R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_IDS_PAR_STR(N) R(N, "null text", kIds, kPar, nullptr, 2) R(N, "negative count", kIds, kPar, "a b", -1) \
    R(N, "zero count", kIds, kPar, "a b", 0) R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_PAR_DBL(N) R(N, "null output", kIds, kPar, nullptr, 2) R(N, "negative count", kIds, kPar, a.D(1), -1) \
    R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_PAR_INT(N) R(N, "null output", kIds, kPar, nullptr, 2) R(N, "negative count", kIds, kPar, a.I(1), -1) \
    R(N, "huge count", nullptr, nullptr, nullptr, INT_MAX)
#define BAD_Q_IDS_PAR_STR(N) R(N, "null buffer", kIds, kPar, nullptr, 100, 2) R(N, "zero size", kIds, kPar, a.C(8), 0, 2) \
    R(N, "negative size", kIds, kPar, a.C(8), -1, 2) R(N, "negative count", kIds, kPar, a.C(8), 8, -1) O(N, kIds, kPar, a.C(1), 1, 2)
// ITEM_PAR and PW_ITEM_PAR without items mean "all parameters" (RPA, WPA, DPA): no bad case.
#define BAD_ITEM_PAR(N) R(N, "null parameters", "1 2", nullptr) R(N, "marker items", kMarkerAxes, kUPar)
#define BAD_ITEM_PAR_DBL(N) R(N, "null values", "1 2", kUPar, nullptr) R(N, "null parameters", "1 2", nullptr, kD) \
    R(N, "empty items", "", kUPar, kD) R(N, "marker items", kMarkerAxes, kUPar, kD)
#define BAD_ITEM_PAR_I64(N) R(N, "null values", "1 2", kUPar, nullptr) R(N, "null parameters", "1 2", nullptr, kLL) \
    R(N, "empty items", "", kUPar, kLL) R(N, "marker items", kMarkerAxes, kUPar, kLL)
#define BAD_ITEM_PAR_STR(N) R(N, "null text", "1 2", kUPar, nullptr) R(N, "null parameters", "1 2", nullptr, "a b") \
    R(N, "empty items", "", kUPar, "a b") R(N, "marker items", kMarkerAxes, kUPar, "a b")
#define BAD_PW_ITEM_PAR(N) R(N, "null parameters", "pw", "1 2", nullptr) R(N, "marker items", "pw", kMarkerAxes, kUPar)
#define BAD_PW_ITEM_PAR_DBL(N) R(N, "null values", "pw", "1 2", kUPar, nullptr) \
    R(N, "empty items", "pw", "", kUPar, kD) R(N, "marker items", "pw", kMarkerAxes, kUPar, kD)
#define BAD_PW_ITEM_PAR_I64(N) R(N, "null values", "pw", "1 2", kUPar, nullptr) \
    R(N, "empty items", "pw", "", kUPar, kLL) R(N, "marker items", "pw", kMarkerAxes, kUPar, kLL)
#define BAD_PW_ITEM_PAR_STR(N) R(N, "null text", "pw", "1 2", kUPar, nullptr) \
    R(N, "empty items", "pw", "", kUPar, "a b") R(N, "marker items", "pw", kMarkerAxes, kUPar, "a b")
#define BAD_Q_ITEM_PAR_DBL(N) R(N, "null output", "1 2", kUPar, nullptr) R(N, "marker items", kMarkerAxes, kUPar, a.D(1))
#define BAD_Q_ITEM_PAR_I64(N) R(N, "null output", "1 2", kUPar, nullptr) R(N, "marker items", kMarkerAxes, kUPar, a.LL(1))
#define BAD_Q_ITEM_PAR_INT(N) R(N, "null output", "1 2", kUPar, nullptr) R(N, "marker items", kMarkerAxes, kUPar, a.I(1))
#define BAD_Q_ITEM_PAR_STR(N) R(N, "null buffer", "1 2", kUPar, nullptr, 100) R(N, "zero size", "1 2", kUPar, a.C(8), 0) \
    R(N, "marker items", kMarkerAxes, kUPar, a.C(8), 8) O(N, "1 2", kUPar, a.C(1), 1)
#define BAD_Q_INT(N) R(N, "null output", nullptr)
#define BAD_Q_DBL(N) R(N, "null output", nullptr)
#define BAD_Q_STR(N) R(N, "null buffer", nullptr, 100) R(N, "zero size", a.C(8), 0) R(N, "negative size", a.C(8), -1) \
    O(N, a.C(1), 1)
#define BAD_Q_STR_ARG(N) R(N, "null buffer", "1", nullptr, 100) R(N, "zero size", "1", a.C(8), 0) O(N, "1", a.C(1), 1)

std::vector<Case> ShapeCases() {
    std::vector<Case> cases;
#define R(N, kind, ...) \
    cases.push_back({#N, kind, Expect::Refused, [](int id, [[maybe_unused]] Arena& a) { return QX_##N(id, __VA_ARGS__); }});
#define O(N, ...) \
    cases.push_back({#N, "one-byte buffer", Expect::Overflow, [](int id, Arena& a) { return QX_##N(id, __VA_ARGS__); }});
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) BAD_##Shape(Name)
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
#undef R
#undef O
    return cases;
}

// ---- sample arguments for any prototype (for the unknown- and closed-ID calls) -----------

using sample_args::gScratch;
using sample_args::Sample;

template <class R, class... A>
R CallSample(R (*fn)(int, A...), int id) { return fn(id, Sample<A>()...); }

struct IdCall {
    std::string name;
    std::function<long long(int)> call;
    long long failure;   // what the export returns for an ID that names no controller
};

using IdCalls = std::vector<IdCall>;

template <class R, class... A>
void Add(IdCalls& calls, const char* name, R (*fn)(int, A...), long long failure) {
    if constexpr (!std::is_void_v<R>)
        calls.push_back({name, [fn](int id) { return static_cast<long long>(CallSample(fn, id)); }, failure});
}

// Own exports: those whose first parameter is the controller ID and that report failure as
// FALSE. The others (GetError, SetTimeout, SetNrTimeoutsBeforeClose, GetAsyncBufferIndex,
// CloseConnection) have results of their own for an unknown ID, checked elsewhere.
template <class R, class... A>
void AddOwn(IdCalls& calls, const char* name, const char* params, R (*fn)(int, A...)) {
    const std::string n = name;
    if (std::string(params).rfind("(int ID", 0) != 0) return;
    if (n == "GetError" || n == "SetTimeout" || n == "SetNrTimeoutsBeforeClose" ||
        n == "GetAsyncBufferIndex" || n == "CloseConnection")
        return;
    Add(calls, name, fn, n == "SetErrorCheck" ? kUnknownId : FALSE);
}
template <class F>
void AddOwn(IdCalls&, const char*, const char*, F) {}
template <class F>
void Add(IdCalls&, const char*, F, long long) {}   // exports without the ID first: not these calls

IdCalls AllIdCalls() {
    IdCalls calls;
    export_table::ForEachExport([&](const char* name, auto fn, const char* ret, const char* params) {
        (void)ret;
        if (params) AddOwn(calls, name, params, fn);
        else Add(calls, name, fn, FALSE);
    });
    return calls;
}

// ---- the exports with fixed argument patterns -------------------------------------------

template <class T>
T NullText() {
    if constexpr (std::is_same_v<T, const char*>) return nullptr;
    else return Sample<T>();
}

// Calls fn with sample arguments, the last two replaced by (last2, last1).
template <class R, class... A, class X, class Y>
R CallWithTail(R (*fn)(int, A...), int id, X last2, Y last1) {
    std::tuple<A...> args{Sample<A>()...};
    std::get<sizeof...(A) - 2>(args) = last2;
    std::get<sizeof...(A) - 1>(args) = last1;
    return std::apply([&](auto... x) { return fn(id, x...); }, args);
}

template <class R, class... A>
constexpr bool HasText(R (*)(int, A...)) { return (std::is_same_v<A, const char*> || ...); }

template <class R, class... A>
R CallWithNullTexts(R (*fn)(int, A...), int id) { return fn(id, NullText<A>()...); }

std::vector<Case> PatternCases() {
    std::vector<Case> cases;
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) \
    if (HasText(&QX_##Name)) \
        cases.push_back({#Name, "null text", Expect::Refused, [](int id, Arena&) { return CallWithNullTexts(&QX_##Name, id); }});
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) \
    cases.push_back({#Name, "null buffer", Expect::Refused, [](int id, Arena&) { return CallWithTail(&QX_##Name, id, (char*)nullptr, 100); }}); \
    cases.push_back({#Name, "zero size", Expect::Refused, [](int id, Arena& a) { return CallWithTail(&QX_##Name, id, a.C(8), 0); }}); \
    cases.push_back({#Name, "negative size", Expect::Refused, [](int id, Arena& a) { return CallWithTail(&QX_##Name, id, a.C(8), -1); }});
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) \
    cases.push_back({#Name, "null values", Expect::Refused, [](int id, Arena&) { return CallWithTail(&QX_##Name, id, (const double*)nullptr, 2); }}); \
    cases.push_back({#Name, "negative count", Expect::Refused, [](int id, Arena&) { return CallWithTail(&QX_##Name, id, kD, -1); }}); \
    cases.push_back({#Name, "huge count", Expect::Refused, [](int id, Arena&) { return CallWithTail(&QX_##Name, id, (const double*)nullptr, INT_MAX); }});
#include "commands/KelCommands.def"
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
    return cases;
}

// The received lines without the error queries ("<conn> ERR?").
std::string WithoutErrorQueries(const std::string& received) {
    std::string out;
    size_t start = 0;
    while (start < received.size()) {
        size_t end = received.find('\n', start);
        if (end == std::string::npos) end = received.size();
        std::string line = received.substr(start, end - start);
        if (line.size() < 5 || line.compare(line.size() - 5, 5, " ERR?") != 0) out += line + "\n";
        start = end + 1;
    }
    return out;
}

// ---- the fixture --------------------------------------------------------------------------

class BadArguments : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "3"}); }
    void SetUp() override {
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 200);
        Received();
    }
    void TearDown() override { QX_CloseConnection(id); }


    int id = -1;
};


TEST_F(BadArguments, UnknownAndClosedIdsFailWithMinus9AndSendNothing) {
    const int closed = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GE(closed, 0);
    QX_CloseConnection(closed);
    Received();
    int checked = 0;
    for (const IdCall& c : AllIdCalls()) {
        for (int bad : {-1, INT_MIN, closed, closed + 100000}) {
            SCOPED_TRACE("QX_" + c.name + " with ID " + std::to_string(bad));
            std::memset(gScratch, 0, sizeof gScratch);
            EXPECT_EQ(c.call(bad), c.failure);
            EXPECT_EQ(QX_GetError(bad), kUnknownId);
            static const unsigned char zero[sizeof gScratch] = {};
            EXPECT_EQ(std::memcmp(gScratch, zero, sizeof gScratch), 0) << "an output was written";
        }
        ++checked;
    }
    EXPECT_EQ(Received(), "");
    EXPECT_GT(checked, 370);
    EXPECT_EQ(QX_GetError(id), 0) << "the open connection saw nothing of it";
}

TEST_F(BadArguments, EveryTableExportRefusesItsBadArguments) {
    int refused = 0, overflows = 0;
    std::vector<Case> all = ShapeCases();
    for (Case& c : PatternCases()) all.push_back(std::move(c));
    for (const Case& c : all) {
        SCOPED_TRACE("QX_" + c.name + ": " + c.kind);
        Arena arena;
        const BOOL ok = c.call(id, arena);
        const int code = QX_GetError(id);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(arena.Intact(true)) << "written outside or into the caller's buffers";
        const std::string sent = Received();
        if (c.expect == Expect::Refused) {
            EXPECT_EQ(code, kInvalidArgument);
            // The refused command never goes out; the error check may still ask "ERR?".
            EXPECT_EQ(WithoutErrorQueries(sent), "") << "sent although the arguments were refused";
            ++refused;
        } else {
            // The query goes out; an answer that does not fit one byte is -5. A command the
            // simulator does not answer ends in its own error instead, never in success.
            if (sent.empty()) ADD_FAILURE() << "nothing sent";
            EXPECT_NE(code, 0);
            if (code == kBufferOverflow) ++overflows;
            QX_GetError(id);
        }
        EXPECT_TRUE(QX_IsConnected(id));
    }
    EXPECT_GT(refused, 300);
    EXPECT_GT(overflows, 10);
    // The connection still serves commands after all of it.
    double pos[3];
    Received();
    EXPECT_TRUE(QX_qPOS(id, "1 2 3", pos)) << QX_GetError(id);
}

// The one-byte buffer of a text query the simulator answers: -5, the byte untouched.
TEST_F(BadArguments, OneByteTextBufferIsOverflowAndStaysUntouched) {
    struct Query {
        const char* name;
        std::function<BOOL(int, char*, int)> call;
    };
    const Query queries[] = {
        {"qIDN", [](int id, char* b, int n) { return QX_qIDN(id, b, n); }},
        {"qHLP", [](int id, char* b, int n) { return QX_qHLP(id, b, n); }},
        {"qSAI", [](int id, char* b, int n) { return QX_qSAI(id, b, n); }},
        {"qVER", [](int id, char* b, int n) { return QX_qVER(id, b, n); }},
        {"GetInterfaceDescription", [](int id, char* b, int n) { return QX_GetInterfaceDescription(id, b, n); }},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        Arena arena;
        char* one = arena.C(1);
        EXPECT_FALSE(q.call(id, one, 1));
        EXPECT_EQ(QX_GetError(id), kBufferOverflow);
        EXPECT_TRUE(arena.Intact(true));
        Arena big;
        EXPECT_TRUE(q.call(id, big.C(4096), 4096)) << QX_GetError(id);
        EXPECT_TRUE(big.Intact());
    }
}

}  // namespace
