// Files of a directory the library keeps its data in (the stage directory): how they are
// opened, replaced, copied and locked. The rules, in one place:
//  - a file is opened without following a symbolic link and without blocking (a FIFO or a
//    device never stalls a caller), and only a regular file is accepted;
//  - a file is never rewritten in place: a new file is written beside it, synced, renamed
//    over it and the directory synced, so the name holds the old or the new content, never
//    a mix; a link of that name is replaced, never followed;
//  - a read-modify-write holds an exclusive lock on "<file>.lock" (a file of its own, since
//    the rename gives the data file a new inode).
#pragma once
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qx::platform {

// errno value this module uses for "exists but is not a regular file" (a FIFO, a device, a
// directory). A symbolic link gives ELOOP.
constexpr int kNotRegularFile = EINVAL;

// Opens path with flags (O_RDONLY or O_RDWR, perhaps O_CREAT: mode 0666 less the umask;
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added, O_NONBLOCK is cleared again once the file
// is known to be regular). Gives the descriptor,
// or -errno. st, when given, receives the file's status.
int OpenRegularFile(const std::string& path, int flags, struct stat* st = nullptr);

// Why a step of a save failed: the errno value (0: no failure) and the step's name; replaced
// tells whether the new content is in place all the same (only its sync to disk failed).
struct FileResult {
    int error = 0;
    const char* step = "";
    bool replaced = false;
    explicit operator bool() const { return error == 0; }
};

// Writes the new content of path through fill(fd) (false: failed, errno set) into a new file
// of the same directory (created with O_EXCL), syncs it, renames it over path and syncs the
// directory. The new file gets the permission bits of the regular file it replaces, else
// newMode. On failure path is as it was and the new file is removed.
FileResult ReplaceFile(const std::string& path, mode_t newMode, const std::function<bool(int fd)>& fill);
FileResult ReplaceFile(const std::string& path, mode_t newMode, const void* data, size_t size);

// Copies the regular file from to the name to, as ReplaceFile does, and gives the copy the
// source's modification time. Nothing is copied when to is already a regular file of the
// source's size and modification time (copied = false then).
FileResult CopyFileIfChanged(const std::string& from, const std::string& to, bool* copied = nullptr);

// Removes what a killed save of path may have left (its new files not renamed yet). Only
// safe while the path's FileLock is held.
void RemoveStaleReplacements(const std::string& path);

// An exclusive lock on "<path>.lock", held until the object is destroyed or Unlock() is called.
// Lock() waits for another holder up to waitMs and gives 0 or an errno value (EWOULDBLOCK
// when the wait ended).
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Unlock(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int Lock(const std::string& path, int waitMs);
    void Unlock();
    bool Held() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

// Whether this process holds a whole-file lock (flock) on the file at path through any of
// its descriptors, as the kernel lists it in /proc/locks. Locks of other processes do not
// count. False when the file or the list cannot be read.
bool ProcessHoldsFileLock(const std::string& path);
// Waits until this process holds no such lock on path, at most waitMs (checked every few
// milliseconds); true when it holds none.
bool WaitForOwnFileLockRelease(const std::string& path, int waitMs);

// Reads the whole descriptor from offset 0 into out (size bytes); false on a read error or
// a short file.
bool ReadWholeFile(int fd, void* out, size_t size);

} // namespace qx::platform
