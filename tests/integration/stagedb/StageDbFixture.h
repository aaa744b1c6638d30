// A stage directory with a fixture database made by the command-line SQL tool from the
// schema script and a few rows; the same tool reads back what the library wrote.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The SQL tool as another process that holds a database open until Release: attached once
// it has answered a first query.
class DatabaseHolder {
public:
    explicit DatabaseHolder(const std::string& database) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::string tool = "isql-fb", q = "-q", u = "-u", user = "SYSDBA", db = database;
        char* argv[] = {tool.data(), q.data(), u.data(), user.data(), db.data(), nullptr};
        if (posix_spawnp(&m_pid, "isql-fb", &fa, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        const std::string probe = "SELECT 'HELD' || 'BY TOOL' FROM RDB$DATABASE;\n";
        if (m_pid < 0 || write(m_in, probe.data(), probe.size()) != static_cast<ssize_t>(probe.size())) return;
        // bounded: at most 60 s of silence
        for (int i = 0; i < 600 && m_seen.find("HELDBY TOOL") == std::string::npos; ++i) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) break;
            m_seen.append(buf, static_cast<size_t>(n));
        }
    }
    ~DatabaseHolder() { Release(); }
    bool Holding() const { return m_seen.find("HELDBY TOOL") != std::string::npos; }
    const std::string& Output() const { return m_seen; }
    // Ends the tool (end of its input) and waits for it.
    void Release() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_seen;
};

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
