// Saves of the user stage file by programs that use the shipped library, put into a chosen state
// by a preloaded shim (stage_save_shim.c): a process stopped in the middle of its write, before
// or after its rename and then killed; a disk that fills up during the write; two processes that
// make the first user stages at once, one of them stopped where it would create the file.
// Afterwards the file holds the old or the new stages, never a mix, and every stage a call
// reported as added is there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stages/files/StageInfoFile.h"
#include "support/FileBytes.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using qx::stages::QXStageInfoFile_V200;

namespace {

constexpr const char* kUserFile = "QX_USERSTAGES2.DAT";

// A child process running stage_file_child with the shim's settings.
struct Child {
    pid_t pid = -1;
    fs::path output;
    int status = 0;

    // Waits until the child has stopped itself or exited; true when it stopped.
    bool WaitStoppedOrExited() {
        bool stopped = false, exited = false;
        EXPECT_TRUE(kelsim_test::WaitFor(
            [&] {
                int st = 0;
                const pid_t r = ::waitpid(pid, &st, WNOHANG | WUNTRACED);
                if (r != pid) return false;
                stopped = WIFSTOPPED(st);
                exited = !stopped;
                status = st;
                return true;
            },
            60000))
            << "child neither stopped nor ended";
        if (exited) pid = -1;
        return stopped;
    }
    void Kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    // Continues a stopped child and waits for its end.
    void ContinueToEnd() {
        ::kill(pid, SIGCONT);
        for (int i = 0; i < 100 && pid >= 0; ++i) WaitStoppedOrExited();   // stops once at most
        ASSERT_LT(pid, 0);
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(output);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    ~Child() {
        if (pid > 0) Kill();
    }
};

class StageFileSaves : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--preset", "k104"}); }
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qx_stagesave_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        dir = root / "stages";
        fs::create_directories(dir);
        received = MakeFile(root / "received.dat", {"NEW1", "NEW2"});
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static fs::path MakeFile(const fs::path& p, const std::vector<std::string>& stages) {
        QXStageInfoFile_V200 file;
        EXPECT_TRUE(file.OpenStageParameterFile(p.string(), false, true, false, true)) << file.PeekLastError();
        for (const std::string& s : stages) {
            auto record = file.MakeStageRecord(s, "0x1 " + std::to_string(s.size()));
            EXPECT_TRUE(file.AddStage(record.data())) << s;
        }
        return p;
    }
    // Starts stage_file_child with the operations args; shim: the shim's settings (empty: none).
    void Start(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& shim) {
        static int runs = 0;
        child.output = root / ("child" + std::to_string(++runs) + ".txt");
        const std::string port = std::to_string(sim->Port());
        child.pid = ::fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            const int out = ::open(child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, 1) < 0) _exit(10);
            ::setenv("QX_KEL_PATH", dir.c_str(), 1);
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            if (!shim.empty()) {
                ::setenv("LD_PRELOAD", STAGE_SAVE_SHIM_PATH, 1);
                ::setenv("QX_SHIM_FILE", kUserFile, 1);
                for (const std::string& kv : shim) ::putenv(const_cast<char*>(kv.c_str()));
            }
            std::vector<char*> argv = {const_cast<char*>(STAGE_FILE_CHILD_PATH), const_cast<char*>(port.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(STAGE_FILE_CHILD_PATH, argv.data());
            _exit(11);
        }
    }
    // Runs the operations to the end, without a shim; gives the child's output lines.
    std::vector<std::string> Run(const std::vector<std::string>& args) {
        Child child;
        Start(child, args, {});
        EXPECT_FALSE(child.WaitStoppedOrExited());
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        return child.Lines();
    }
    std::string Stages() {
        const std::vector<std::string> lines = Run({"vst"});
        return lines.size() == 1 ? lines[0] : "no answer";
    }

    fs::path root, dir, received;
};

// Killed at each step of a save, the file holds the old or the new stages; the next save
// proceeds and removes what the killed one left.
TEST_F(StageFileSaves, KilledSaveLeavesTheOldOrTheNewFile) {
    const fs::path user = MakeFile(dir / kUserFile, {"S1", "S2", "S3"});
    const std::vector<uint8_t> before = ReadBytes(user);
    struct Case {
        std::vector<std::string> operation;
        const char* stop;
        bool saved;   // the new content is in place
        const char* stages;
    } cases[] = {
        {{"remove", "S2"}, "write", false, "vst 1 0 S1 |S2 |S3|"},
        {{"remove", "S2"}, "rename", false, "vst 1 0 S1 |S2 |S3|"},
        {{"remove", "S2"}, "renamed", true, "vst 1 0 S1 |S3|"},
        {{"add", received.string()}, "write", false, "vst 1 0 S1 |S2 |S3|"},
        {{"add", received.string()}, "renamed", true, "vst 1 0 S1 |S2 |S3 |NEW1 |NEW2|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation[0] + " stopped at " + c.stop);
        WriteBytes(user, before);
        ASSERT_EQ(Run(c.operation).size(), 1u);
        const std::vector<uint8_t> after = ReadBytes(user);
        ASSERT_NE(after, before);
        WriteBytes(user, before);

        Child child;
        Start(child, c.operation, {std::string("QX_SHIM_STOP=") + c.stop});
        ASSERT_TRUE(child.WaitStoppedOrExited()) << "the save never reached that step";
        child.Kill();
        EXPECT_TRUE(ReadBytes(user) == (c.saved ? after : before));
        EXPECT_EQ(Stages(), c.stages);
        EXPECT_EQ(Run({"remove", "S1"}), std::vector<std::string>{"remove 1 0"});
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().rfind(std::string(".") + kUserFile, 0), std::string::npos)
                << e.path();
    }
}

// A disk that fills up during the save: the call fails with -1078 and the file stays as it was.
TEST_F(StageFileSaves, FullDiskFailsTheSaveAndKeepsTheFile) {
    const fs::path user = MakeFile(dir / kUserFile, {"S1", "S2", "S3"});
    const std::vector<uint8_t> before = ReadBytes(user);
    struct Case {
        size_t room;   // bytes of the file the disk holds
        std::vector<std::string> operation;
    } cases[] = {
        {before.size(), {"add", received.string()}},   // full once the file grows
        {100, {"remove", "S2"}},
        {0, {"add", received.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation[0] + " with room for " + std::to_string(c.room));
        Child child;
        Start(child, c.operation, {"QX_SHIM_FULL=" + std::to_string(c.room)});
        ASSERT_FALSE(child.WaitStoppedOrExited());
        EXPECT_EQ(child.Lines(), std::vector<std::string>{c.operation[0] + " 0 -1078"});
        EXPECT_TRUE(ReadBytes(user) == before);
        EXPECT_EQ(Stages(), "vst 1 0 S1 |S2 |S3|");
    }
}

// Two processes add the first user stages; the one that finds no file is stopped where it
// would make it until the other has saved its stage. Both stages are kept.
TEST_F(StageFileSaves, FirstStagesOfTwoProcessesAreBothKept) {
    const fs::path a = MakeFile(root / "a.dat", {"FROM-A"}), b = MakeFile(root / "b.dat", {"FROM-B"});
    Child first;
    Start(first, {"add", a.string()}, {"QX_SHIM_STOP=truncate"});
    const bool stopped = first.WaitStoppedOrExited();
    EXPECT_EQ(Run({"add", b.string()}), std::vector<std::string>{"add 1 0"});
    if (stopped) first.ContinueToEnd();
    EXPECT_EQ(first.Lines(), std::vector<std::string>{"add 1 0"});
    const std::string stages = Stages();
    EXPECT_NE(stages.find("FROM-A"), std::string::npos) << stages;
    EXPECT_NE(stages.find("FROM-B"), std::string::npos) << stages;
}

} // namespace
