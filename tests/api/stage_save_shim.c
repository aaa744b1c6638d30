/* Preloaded into a program that uses the shipped library, to put a save of one stage file into
   a chosen state. The file is named by QX_SHIM_FILE (a base name); a replacement of it
   (".<name>.XXXXXX") counts as the file too.
     QX_SHIM_STOP=write     the first write to the file writes all its bytes but the last, then
                            the process stops itself (SIGSTOP) and, continued, reports the
                            short write;
     QX_SHIM_STOP=rename    the process stops before a rename onto the file;
     QX_SHIM_STOP=renamed   the process stops after a rename onto the file;
     QX_SHIM_STOP=truncate  the process stops before an open of the file with O_TRUNC.
     QX_SHIM_FULL=N         the disk holds N bytes of the file: a write beyond is cut short,
                            one at the limit fails with ENOSPC. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int g_stopped_write;

static const char* Base(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int Matches(const char* path) {
    const char* name = getenv("QX_SHIM_FILE");
    if (!name || !path) return 0;
    const char* base = Base(path);
    size_t n = strlen(name);
    if (strcmp(base, name) == 0) return 1;
    return base[0] == '.' && strncmp(base + 1, name, n) == 0 && base[n + 1] == '.';
}

static int FdMatches(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return Matches(path);
}

static int Stop(const char* at) {
    const char* stop = getenv("QX_SHIM_STOP");
    return stop && strcmp(stop, at) == 0;
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

/* How many of count bytes at offset the shim lets through (-1 with errno set: none); *stop is
   set when the process is to stop after writing them. */
static ssize_t Allowed(int fd, size_t count, off_t offset, int* stop) {
    *stop = 0;
    if (!FdMatches(fd)) return (ssize_t)count;
    const char* full = getenv("QX_SHIM_FULL");
    if (full) {
        off_t limit = (off_t)strtoll(full, NULL, 10);
        if (offset >= limit) return errno = ENOSPC, -1;
        if (offset + (off_t)count > limit) count = (size_t)(limit - offset);
    }
    if (Stop("write") && !g_stopped_write && count > 1) {
        g_stopped_write = 1;
        *stop = 1;
        return (ssize_t)(count - 1);
    }
    return (ssize_t)count;
}

static ssize_t Write(int fd, const void* buf, size_t count, off_t offset, int positioned) {
    static pwrite_fn real_pwrite;
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_pwrite) real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    off_t at = positioned ? offset : lseek(fd, 0, SEEK_CUR);
    int stop = 0;
    ssize_t allowed = Allowed(fd, count, at < 0 ? 0 : at, &stop);
    if (allowed < 0) return -1;
    ssize_t n = positioned ? real_pwrite(fd, buf, (size_t)allowed, offset) : real_write(fd, buf, (size_t)allowed);
    if (stop) raise(SIGSTOP);
    return n;
}

ssize_t write(int fd, const void* buf, size_t count) { return Write(fd, buf, count, 0, 0); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return Write(fd, buf, count, offset, 1); }
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return Write(fd, buf, count, offset, 1); }

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int match = Matches(to);
    if (match && Stop("rename")) raise(SIGSTOP);
    int rc = real(from, to);
    if (match && Stop("renamed")) raise(SIGSTOP);
    return rc;
}

static int Open(int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TRUNC) && Matches(path) && Stop("truncate")) raise(SIGSTOP);
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

#define MODE_ARG(flags)                                                                        \
    mode_t mode = 0;                                                                           \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                   \
        va_list ap;                                                                            \
        va_start(ap, flags);                                                                   \
        mode = (mode_t)va_arg(ap, int);                                                        \
        va_end(ap);                                                                            \
    }

int open(const char* path, int flags, ...) { MODE_ARG(flags) return Open(AT_FDCWD, path, flags, mode); }
int open64(const char* path, int flags, ...) { MODE_ARG(flags) return Open(AT_FDCWD, path, flags, mode); }
int openat(int dirfd, const char* path, int flags, ...) { MODE_ARG(flags) return Open(dirfd, path, flags, mode); }
int openat64(int dirfd, const char* path, int flags, ...) { MODE_ARG(flags) return Open(dirfd, path, flags, mode); }
