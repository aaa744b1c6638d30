// Library lifetime: the logger first, the registry last; at unload every connection is
// closed before the logs.
#include <fstream>
#include <iterator>
#include <string>

#include "api/Registry.h"
#include "logging/QXLogger.h"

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
    QxLoggingAtUnload();
}

} // namespace
