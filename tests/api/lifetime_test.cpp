// What the shared library's load and unload leave behind, seen as a user sees it: a program
// linked against libqx_kel2.so runs in a child process with tracing and the message log on;
// after it has exited, the trace holds the start banner and the attach line once, the
// command's entry and exit lines, and the detach line last; the message log is one file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/KelSim.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

int First(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

TEST(LibraryLifetime, TraceAndMessageLogAfterTheProgramHasExited) {
    kelsim_test::KelSim sim({"--axes", "2"});
    std::string pattern = (std::filesystem::temp_directory_path() / "qxlife_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern, trace = dir + "/trace.log";
    std::ofstream(dir + "/QX_KEL2_DLL_Logger.conf")
        << "EnableLogger=1\nLogMode=File\nLogfile=" << trace
        << "\nPriority=DEBUG\nFileAppend=0\nLogPatternPriority=1\nLogPatternMessage=1\n";
    std::ofstream(dir + "/QX_KEL2_DLL_LOG.conf") << "Directory=" << dir << "\nFileCountMax=3\nLineCountMax=1000\nENABLE_MessageLogging=1\n";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(10);
        setenv("QX_DATA_DIR", dir.c_str(), 1);
        const std::string port = std::to_string(sim.Port());
        execl(LIFETIME_CHILD_PATH, LIFETIME_CHILD_PATH, port.c_str(), static_cast<char*>(nullptr));
        _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> lines = Lines(trace);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    EXPECT_EQ(Count(lines, "(GMT)"), 1) << text;   // the start banner
    EXPECT_EQ(Count(lines, "DLL_PROCESS_ATTACH"), 1) << text;
    EXPECT_EQ(Count(lines, "GetCommandLine()"), 1) << text;
    const int entry = First(lines, "-->CQxKel2Functions::WriteStringCommand(\"POS? 1\")"),
              exit = First(lines, "<--CQxKel2Functions::ReadStringCommand(\"1=");
    EXPECT_GE(entry, 0) << text;
    EXPECT_GT(exit, entry) << text;
    EXPECT_EQ(Count(lines, "DLL_PROCESS_DETACH"), 1) << text;
    EXPECT_EQ(First(lines, "DLL_PROCESS_DETACH"), static_cast<int>(lines.size()) - 1) << text;
    EXPECT_LT(First(lines, "DLL_PROCESS_ATTACH"), entry) << text;

    int messageLogs = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        messageLogs += e.path().filename().string().rfind("QX_KEL2_DLL_POS_LOG_", 0) == 0;
    EXPECT_EQ(messageLogs, 1) << "one message-log file per run";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
