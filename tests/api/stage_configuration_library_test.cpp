// The stage configurator through the shipped library loaded with dlopen: its command client
// finds the library's file with dladdr and every function in it with dlsym (this program
// exports none), and a stored system reaches the simulated controller through them.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/FixtureDatabase.h"
#include "support/KelSim.h"

namespace {

// Prints the reason to stderr with the program name and returns 1, so a caller can return its
// result as the exit code.
int Fail(const std::string& what) {
    std::fprintf(stderr, "stage_configuration_library_test: %s\n", what.c_str());
    return 1;
}

// dlsym gives null for a missing symbol; Run checks all four functions before calling any of them.
template <class F> F Find(void* lib, const char* name) { return reinterpret_cast<F>(dlsym(lib, name)); }

int Run(void* lib, kelsim_test::KelSim& sim, const std::string& trace) {
    using Connect = int (*)(const char*, int);
    using Write = int (*)(int, const char*, const char*, char*, int);
    using GetError = int (*)(int);
    using Close = void (*)(int);
    auto connect = Find<Connect>(lib, "QX_ConnectTCPIP");
    auto write = Find<Write>(lib, "QX_WriteConfigurationFromDatabaseToControllerAndSave");
    auto getError = Find<GetError>(lib, "QX_GetError");
    auto close = Find<Close>(lib, "QX_CloseConnection");
    if (!connect || !write || !getError || !close) return Fail("exports missing");
    // The lookup in the process's global scope must fail: the library is opened RTLD_LOCAL and
    // this program defines no QX_SPA, so the library can reach QX_SPA only through its own file.
    if (dlsym(RTLD_DEFAULT, "QX_SPA")) return Fail("the program itself offers QX_SPA");
    const int id = connect("127.0.0.1", sim.Port());
    if (id < 0) return Fail("no connection to the simulator");
    // The answer is discarded; the later TAKE? * is then searched for the lines the write sent.
    sim.Control("TAKE? *");
    char warnings[2048] = {};
    const int ok = write(id, "2", "STAGE-A", warnings, sizeof warnings);
    // The error code is read before close, because it belongs to the connection id.
    const int error = getError(id);
    close(id);
    if (!ok) return Fail("write failed: error " + std::to_string(error) + "\n" + warnings);
    const std::string wire = sim.Control("TAKE? *");
    for (const char* line : {"SPA 2 1 150", "SPA 2 10 12.5", "SPA 2 60 STAGE-A", "WPA 347"})
        if (wire.find(line) == std::string::npos) return Fail(std::string("not sent: ") + line + "\n" + wire);
    // The trace must show that QX_SPA was loaded successfully through the library's own lookup.
    const std::string log = fixture_db::ReadFile(trace);
    if (log.find("CnKELCommandsGenerated::LoadDllFunc(\"QX_SPA\", \"SPA\") - OK") == std::string::npos)
        return Fail("QX_SPA not found through the library's own file");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: stage_configuration_library_test <library> <source dir>");
    // mkdtemp replaces the six X characters in place, so pattern then names the created directory.
    char pattern[] = "/tmp/qxconfiglib_XXXXXX";
    if (!mkdtemp(pattern)) return Fail("no temporary directory");
    const std::string dir = pattern, trace = dir + "/trace.log";
    int rc = 0;
    if (!fixture_db::Make(dir, argv[2])) rc = Fail("fixture database not made");
    std::ofstream(dir + "/QX_KEL2_DLL_Logger.conf")
        << "EnableLogger=1\nLogMode=File\nLogfile=" << trace << "\nPriority=DEBUG\nFileAppend=0\nFlushFile=1\nLogPatternMessage=1\n";
    // QX_KEL_PATH is set to the directory that holds the fixture database before the library is
    // loaded.
    setenv("QX_KEL_PATH", dir.c_str(), 1);
    if (rc == 0) {
        // RTLD_NOW resolves all symbols at load time, and RTLD_LOCAL keeps them out of the global
        // scope that the QX_SPA check in Run depends on.
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            rc = Fail(dlerror());
        } else {
            kelsim_test::KelSim sim({"--preset", "k104"});
            rc = Run(lib, sim, trace);
        }
    }
    // The directory is removed on every path, failures included, and errors from the removal are
    // ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
