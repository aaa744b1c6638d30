// Which whole-file locks count as this process's own (those it holds through any of its
// descriptors, in either mode, and none of another process's), and the wait for their end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/SafeFile.h"

using qx::platform::ProcessHoldsFileLock;
using qx::platform::WaitForOwnFileLockRelease;

namespace {

struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/qxfilelocks_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

TEST(ProcessHoldsFileLock, CountsThisProcesssLocksInEitherMode) {
    TempFile file;
    EXPECT_FALSE(ProcessHoldsFileLock(file.path));
    for (int mode : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(mode == LOCK_EX ? "exclusive" : "shared");
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, mode | LOCK_NB), 0);
        EXPECT_TRUE(ProcessHoldsFileLock(file.path));
        EXPECT_FALSE(WaitForOwnFileLockRelease(file.path, 20));   // held throughout: the wait ends at its bound
        ::flock(fd, LOCK_UN);
        EXPECT_FALSE(ProcessHoldsFileLock(file.path));
        EXPECT_TRUE(WaitForOwnFileLockRelease(file.path, 0));
        ::close(fd);
    }
    EXPECT_FALSE(ProcessHoldsFileLock(file.path + ".missing"));
}

// A lock of another process on the same file is not this process's: a child takes it and
// holds it until the parent has looked.
TEST(ProcessHoldsFileLock, IgnoresAnotherProcesssLock) {
    TempFile file;
    int locked[2], done[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(locked[0]);
        ::close(done[1]);
        const int fd = ::open(file.path.c_str(), O_RDONLY);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        if (::write(locked[1], &ok, 1) != 1) ::_exit(2);
        char c;
        (void)::read(done[0], &c, 1);   // until the parent closes its end
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(done[0]);
    char ok = '0';
    ASSERT_EQ(::read(locked[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    EXPECT_FALSE(ProcessHoldsFileLock(file.path));
    EXPECT_TRUE(WaitForOwnFileLockRelease(file.path, 0));
    // ...while the file is locked all the same: this process cannot take it.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    ::close(done[1]);
    ::close(locked[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
