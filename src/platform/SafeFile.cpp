/*
 * Lists, replaces, copies and locks files of one directory so that a name always holds a whole old
 * or whole new content. ReplaceFile is the core: it writes a temporary ".<name>.XXXXXX" file
 * beside the target, syncs it, renames it over the target and syncs the directory;
 * CopyFileIfChanged and the buffer overload of ReplaceFile feed it through a fill callback.
 * RemoveStaleReplacements deletes temporaries that a killed save left, which is why it relies on
 * the same prefix and must run under the FileLock. ProcessHoldsFileLock reads /proc/locks so a
 * caller can wait until its own flock on a file is gone.
 */
#include "platform/SafeFile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace qx::platform {

namespace {

// Examples: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".", so the temporary file and
// the directory sync always have a directory to name.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name>." : the prefix of the new files of a save of <name>, six random characters follow.
std::string ReplacementPrefix(const std::string& path) { return "." + BaseOf(path) + "."; }

// Loops until every byte is written, retrying on EINTR; a write of 0 bytes is turned into EIO so
// that a caller reading errno after a false result never finds it unset.
bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return errno = EIO, false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns the negated errno, the form OpenRegularFile gives back, while keeping errno unchanged by
// close().
int CloseKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -saved;
}

// Returns 0 or an errno value rather than -errno, which ReplaceFile stores directly in
// FileResult::error.
int SyncDirectory(const std::string& dir) {
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

} // namespace

int OpenRegularFile(const std::string& path, int flags, struct stat* stOut) {
    int fd;
    // O_NONBLOCK keeps the open of a FIFO or device from stalling; it is cleared below only after
    // the file proves regular.
    do fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);   // umask applies
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -kNotRegularFile;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (stOut) *stOut = st;
    return fd;
}

bool ReadWholeFile(int fd, void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < size) {
        // pread from offset done reads from the start of the file whatever the descriptor's
        // position; a result of 0 (a file shorter than size) ends the loop with false.
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

FileResult ReplaceFile(const std::string& path, mode_t newMode, const std::function<bool(int fd)>& fill) {
    const std::string dir = DirectoryOf(path);
    std::string temp = dir + "/" + ReplacementPrefix(path) + "XXXXXX";
    // mkostemp replaces the six X's and creates the file with mode 0600, so the fchmod below is
    // what gives it its final permissions.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);   // O_CREAT | O_EXCL: never through a link
    if (fd < 0) return {errno, "creating the new file"};
    // Used only while fd is still open; the close and rename failures below unlink by hand because
    // closing fd twice is not wanted.
    auto fail = [&](const char* step) {
        const int err = errno ? errno : EIO;
        ::close(fd);
        ::unlink(temp.c_str());
        return FileResult{err, step, false};
    };
    struct stat old {};
    // lstat rather than stat: a symbolic link at path is not a regular file, so it gets newMode
    // and is replaced by the rename instead of lending its target's bits.
    const mode_t mode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : newMode;
    // errno is cleared so that a fill returning false without setting errno is reported as EIO by
    // fail rather than with a stale value.
    errno = 0;
    if (::fchmod(fd, mode) != 0) return fail("setting the new file's permissions");
    errno = 0;
    if (!fill(fd)) return fail("writing the new file");
    if (::fsync(fd) != 0) return fail("syncing the new file");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return {err, "closing the new file"};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return {err, "renaming the new file over the old"};
    }
    // The new content is in place; a failed directory sync only leaves its durability open.
    if (const int err = SyncDirectory(dir)) return {err, "syncing the directory", true};
    return {};
}

FileResult ReplaceFile(const std::string& path, mode_t newMode, const void* data, size_t size) {
    return ReplaceFile(path, newMode, [&](int fd) { return WriteAll(fd, data, size); });
}

FileResult CopyFileIfChanged(const std::string& from, const std::string& to, bool* copied) {
    if (copied) *copied = false;
    struct stat src {};
    const int in = OpenRegularFile(from, O_RDONLY, &src);
    if (in < 0) return {-in, "opening the source"};
    struct stat dst {};
    // lstat means a link named to never counts as up to date; only an identical size and
    // nanosecond modification time skip the copy.
    if (::lstat(to.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == src.st_size &&
        dst.st_mtim.tv_sec == src.st_mtim.tv_sec && dst.st_mtim.tv_nsec == src.st_mtim.tv_nsec) {
        ::close(in);
        return {};
    }
    const FileResult r = ReplaceFile(to, src.st_mode & 07777, [&](int out) {
        // Reads from in's current offset, which is 0 since it was just opened.
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            if (!WriteAll(out, buffer, static_cast<size_t>(n))) return false;
        }
        // Setting the copy's times to the source's is what makes the next call's size and time
        // comparison find it unchanged.
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        return ::futimens(out, times) == 0;
    });
    ::close(in);
    // A failed directory sync gives a false r even though the content was replaced, so copied
    // stays false in that case.
    if (r && copied) *copied = true;
    return r;
}

void RemoveStaleReplacements(const std::string& path) {
    const std::string dir = DirectoryOf(path), prefix = ReplacementPrefix(path);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Example: for "dir/data" the prefix is ".data." (6 characters), so only 12-character
        // names starting with it, such as mkostemp's ".data.a1B2c3", are removed.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

// Returns 0 or a positive errno value, so the negated descriptor error is flipped back; a waitMs
// of 0 or less makes exactly one attempt.
int FileLock::Lock(const std::string& path, int waitMs) {
    Unlock();
    // O_RDONLY is enough for flock; O_CREAT makes the lock file on first use with mode 0666 less
    // the umask.
    const int fd = OpenRegularFile(path + ".lock", O_RDONLY | O_CREAT, nullptr);
    if (fd < 0) return -fd;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            // An EINTR at the deadline is reported as EWOULDBLOCK, the documented result of an
            // expired wait.
            return err == EINTR ? EWOULDBLOCK : err;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_Fd = fd;
    return 0;
}

void FileLock::Unlock() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
}

bool ProcessHoldsFileLock(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    if (!locks) return false;
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF" (device numbers in
    // hexadecimal); a waiter's line has "->" after the number and holds nothing.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    const std::string pid = std::to_string(::getpid());
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, where;
        if (!(fields >> number >> kind >> mode >> access >> owner >> where)) continue;
        // A waiter's line reads "N: -> FLOCK ...", so its second field is "->" and the kind test
        // skips it.
        if (kind == "FLOCK" && owner == pid && where == file) return true;
    }
    return false;
}

bool WaitForOwnFileLockRelease(const std::string& path, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (ProcessHoldsFileLock(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace qx::platform
