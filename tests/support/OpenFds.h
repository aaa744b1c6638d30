// The process's open file descriptors, for tests that check a run leaves none behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace kelsim_test {

inline int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One "fd -> target" line per descriptor, to show what was left.
inline std::string OpenFdList() {
    std::string list;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[256] = "";
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n > 0) list += std::string(e->d_name) + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
        }
        closedir(d);
    }
    return list;
}

}  // namespace kelsim_test
