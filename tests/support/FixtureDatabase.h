// The stage database the programs that load the shipped library use: the shipped schema and
// the fixture rows, made by Firebird's SQL tool (a process of its own) into a file.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fixture_db {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes dir/QXSTAGES3.DB from the source tree's schema and fixture rows; false when the
// tool failed (within a minute).
inline bool Make(const std::string& dir, const std::string& sourceDir) {
    const std::string db = dir + "/QXSTAGES3.DB", script = dir + "/make.sql";
    std::ofstream(script) << "CREATE DATABASE '" << db << "' PAGE_SIZE 8192;\n"
                          << ReadFile(sourceDir + "/scripts/qxstages3-schema.sql")
                          << ReadFile(sourceDir + "/tests/integration/stagedb/fixture_rows.sql");
    const std::string make = "timeout 60 isql-fb -b -q -u SYSDBA -i " + script + " > /dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

} // namespace fixture_db
