// Library lifetime: the logger first, the registry last; at unload every connection is
// closed before the logs.
//
// This object belongs to the shared library alone, outside every module's archive: linked
// twice, the configuration would be read twice at load and, at unload, the second copy would
// reopen (and truncate) the trace after the first had closed it. The marker below makes a
// second copy in the same link a duplicate-symbol error.
#include <fstream>
#include <iterator>
#include <string>

#include "api/Registry.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "logging/QXLogger.h"

extern "C" __attribute__((visibility("hidden"))) const int qx_library_load_object_linked_once = 1;

namespace {

std::string ProcessCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& ch : raw)
        if (ch == '\0') ch = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw;
}

__attribute__((constructor)) void LibraryLoad() {
    QxLoggingAtLoad(ProcessCommandLine().c_str());
    CQxGKel2Collection::Instance();
}

__attribute__((destructor)) void LibraryUnload() {
    CQxGKel2Collection::Instance().CloseAll();
    CDeviceChangeWatcher::Shutdown();   // its thread runs code of this library
    QxLoggingAtUnload();
}

} // namespace
