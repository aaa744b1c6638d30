// The stage database through the shipped library loaded with dlopen: used twice, then the
// process ends with the database connection still open (the connection must end before the
// engine's own exit handlers run).
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/FixtureDatabase.h"
#include "support/KelSim.h"

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "stage_database_lifetime_test: %s\n", what);
    return 1;
}

// Connects to the simulator and lists the stored systems. The library stays loaded: its
// load-time objects are not freed by an unload.
int UseOnce(void* lib, int port) {
    using Connect = int (*)(const char*, int);
    using List = int (*)(int, char*, int);
    using Close = void (*)(int);
    auto connect = reinterpret_cast<Connect>(dlsym(lib, "QX_ConnectTCPIP"));
    auto list = reinterpret_cast<List>(dlsym(lib, "QX_GetAvailableControllerConfigurationsFromDatabase"));
    auto close = reinterpret_cast<Close>(dlsym(lib, "QX_CloseConnection"));
    if (!connect || !list || !close) return Fail("exports missing");
    int id = connect("127.0.0.1", port);
    if (id < 0) return Fail("no connection to the simulator");
    char buf[512] = {};
    int ok = list(id, buf, sizeof buf);
    close(id);
    if (!ok || std::strncmp(buf, "STAGE-A\t", 8) != 0) return Fail("list of stored systems wrong");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: stage_database_lifetime_test <library> <source dir>");
    char pattern[] = "/tmp/qxunload_XXXXXX";
    if (!mkdtemp(pattern)) return Fail("no temporary directory");
    const std::string dir = pattern;
    if (!fixture_db::Make(dir, argv[2])) return Fail("fixture database not made");
    setenv("QX_KEL_PATH", dir.c_str(), 1);
    int rc = 0;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Fail(dlerror());
    {
        kelsim_test::KelSim sim({"--preset", "k104"});
        for (int round = 0; round < 2 && rc == 0; ++round) rc = UseOnce(lib, sim.Port());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
