// The exception guard of the exports: whatever is thrown inside an export, generated or
// hand-written, ends as the export's failure result (and, for an export working on a
// controller, as that controller's error code) and never crosses the C boundary.
// scripts/check-export-guards.sh checks the same statically, from the source.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/ExportFrames.h"
#include "common/ErrorCodes.h"
#include "support/ExportTable.h"
#include "support/KelSimSuite.h"
#include "support/SampleArgs.h"

namespace {

using qx::api::test_hooks::GuardFault;

// Loopback names for the texts: an export that ran without its guard would reach no other
// host.
constexpr const char* kSampleText = "127.0.0.1";
using sample_args::Sample;

struct ExportCall {
    std::string name;
    std::function<long long()> call;   // the export's result (0 for one that returns nothing)
    long long failure;                 // what the export returns when its body throws
};

template <class R, class... A>
void Add(std::vector<ExportCall>& calls, const char* name, R (*fn)(A...), long long failure) {
    calls.push_back({name, [fn]() -> long long {
                         if constexpr (std::is_void_v<R>) {
                             fn(Sample<A>(kSampleText)...);
                             return 0;
                         } else {
                             return static_cast<long long>(fn(Sample<A>(kSampleText)...));
                         }
                     },
                     failure});
}

// The failure result of a hand-written export: FALSE for BOOL, -1 for the counts and IDs,
// these few their own.
long long OwnFailure(const std::string& name, const char* ret) {
    if (name == "GetError") return qx::COM_INTERNAL_RESOURCES_ERROR;
    if (name == "EnumerateUSB") return qx::COM_ERROR;
    if (name == "EnumerateTCPIPDevices" || name == "SetTimeout" || name == "SetNrTimeoutsBeforeClose") return 0;
    if (name == "GetSessionState") return 0;   // the state of an ID that is not open: no session to report
    if (std::string(ret) == "void") return 0;   // nothing returned: the call only must not throw
    return std::string(ret) == "BOOL" ? FALSE : -1;
}

std::vector<ExportCall> AllExports() {
    std::vector<ExportCall> calls;
    export_table::ForEachExport([&](const char* name, auto fn, const char* ret, const char*) {
        Add(calls, name, fn, ret ? OwnFailure(name, ret) : FALSE);
    });
    return calls;
}

// Sets the guard's fault for the scope of a test.
class GuardFaultScope {
public:
    explicit GuardFaultScope(GuardFault fault) { qx::api::test_hooks::g_GuardFault = fault; }
    ~GuardFaultScope() { qx::api::test_hooks::g_GuardFault = GuardFault::None; }
    GuardFaultScope(const GuardFaultScope&) = delete;
    GuardFaultScope& operator=(const GuardFaultScope&) = delete;
};

struct Thrown {
    const char* what;
    GuardFault fault;
};
const Thrown kThrown[] = {{"std::bad_alloc", GuardFault::NoMemory},
                          {"std::runtime_error", GuardFault::Exception},
                          {"an int", GuardFault::Foreign}};

TEST(ExportGuard, EveryExportEndsAThrowInItsFailureResult) {
    const std::vector<ExportCall> calls = AllExports();
    ASSERT_GT(calls.size(), 400u);
    for (const Thrown& thrown : kThrown) {
        SCOPED_TRACE(thrown.what);
        GuardFaultScope scope(thrown.fault);
        for (const ExportCall& c : calls) {
            const int before = qx::api::test_hooks::g_GuardFaultsThrown.load();
            long long result = 0;
            bool escaped = false;
            try {
                result = c.call();
            } catch (...) {
                escaped = true;
            }
            EXPECT_FALSE(escaped) << "QX_" << c.name << ": the exception left the export";
            EXPECT_GT(qx::api::test_hooks::g_GuardFaultsThrown.load(), before)
                << "QX_" << c.name << " did its work without entering the guard";
            EXPECT_EQ(result, c.failure) << "QX_" << c.name;
        }
    }
}

class ControllerGuard : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2"}); }
    void SetUp() override {
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
    }
    void TearDown() override { QX_CloseConnection(id); }

    int id = -1;
};

// A throw inside the work on a controller is that controller's error: lack of memory as
// such, anything else as the general error. The controller stays usable.
TEST_F(ControllerGuard, AThrowBecomesTheControllersError) {
    struct Case {
        const char* what;
        void (*raise)();
        int code;
    };
    const Case cases[] = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, qx::COM_INTERNAL_RESOURCES_ERROR},
        {"std::runtime_error", [] { throw std::runtime_error("x"); }, qx::COM_ERROR},
        {"an int", [] { throw 7; }, qx::COM_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qx::api::WithController(id, [&](CQxGKel2Controller&) -> bool {
                      c.raise();
                      return true;
                  }),
                  FALSE);
        EXPECT_EQ(QX_GetError(id), c.code);
        double pos[2] = {};
        EXPECT_TRUE(QX_qPOS(id, "1 2", pos));
    }
}

} // namespace
