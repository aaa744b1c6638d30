// A stage directory with a fixture database made by the command-line SQL tool from the
// schema script and a few rows; the same tool reads back what the library wrote.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "stages/db/QXStages3.h"

namespace stagedb_test {

namespace fs = std::filesystem;
namespace db = QX::ParameterLib::QXStages3;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the SQL tool on a script (with a database path, or none when the script creates it);
// returns what it printed. The tool runs as its own process.
inline std::string Isql(const std::string& script, const std::string& database = "") {
    char name[] = "/tmp/qxisql_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(name) << script;
    std::string cmd = "timeout 60 isql-fb -b -q -u SYSDBA -i " + std::string(name) + " " + database + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = pclose(p);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << "\n" << out;
    }
    std::remove(name);
    return out;
}

// One value of a one-row, one-column query in list mode ("NAME value").
inline std::string IsqlValue(const std::string& database, const std::string& query) {
    std::string out = Isql("SET LIST ON;\n" + query + "\n", database);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find_first_of(" ");
        if (line.empty() || sp == std::string::npos) continue;
        size_t v = line.find_first_not_of(' ', sp);
        return v == std::string::npos ? std::string() : line.substr(v);
    }
    return {};
}

class StageDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qxstagedb_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        dbPath = dir + "/" + db::kDatabaseFile;
        const char* old = std::getenv("QX_KEL_PATH");
        oldPath = old ? old : "";
        hadPath = old != nullptr;
        setenv("QX_KEL_PATH", dir.c_str(), 1);
        db::CnQXStages3::Instance().DisconnectFromDatabase();
        db::CnQXStages3::Instance().GetLastErrorAndClear();
    }
    void TearDown() override {
        db::CnQXStages3::Instance().DisconnectFromDatabase();
        db::CnQXStages3::Instance().GetLastErrorAndClear();
        if (hadPath) setenv("QX_KEL_PATH", oldPath.c_str(), 1);
        else unsetenv("QX_KEL_PATH");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The schema script plus the fixture rows.
    void CreateFixture() {
        std::string schema = ReadFile(std::string(QX_SOURCE_DIR) + "/scripts/qxstages3-schema.sql");
        std::string rows = ReadFile(std::string(QX_SOURCE_DIR) + "/tests/integration/stagedb/fixture_rows.sql");
        ASSERT_FALSE(schema.empty());
        ASSERT_FALSE(rows.empty());
        Isql("CREATE DATABASE '" + dbPath + "' PAGE_SIZE 8192 DEFAULT CHARACTER SET NONE;\n" + schema + rows);
        ASSERT_TRUE(fs::exists(dbPath));
    }
    // The library lets go of the file so that the SQL tool (a process of its own) may open it.
    std::string Read(const std::string& query) {
        db::CnQXStages3::Instance().DisconnectFromDatabase();
        return IsqlValue(dbPath, query);
    }

    // The façade's last error as "code text", cleared.
    static std::string LastError() {
        std::string text;
        int code = db::CnQXStages3::Instance().GetLastErrorAndClear(&text);
        return std::to_string(code) + " " + text;
    }

    std::string dir, dbPath, oldPath;
    bool hadPath = false;
};

} // namespace stagedb_test
