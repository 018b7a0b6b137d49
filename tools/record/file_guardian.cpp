/*
 * Cuts a file back to a shared length once the process writing it is gone. The shared page and the
 * pipe are made before the fork, so parent and child have the same counter and each holds one end
 * of the pipe. The child blocks in a read that only end of file or an error ends, then loads the
 * counter and truncates. The parent closes its end to release the child, then reaps it.
 */
#include "record/file_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <new>

namespace ovra::record {

namespace {

// A lock kept outside the shared page would not be shared after the fork, so the atomic must work
// on the page alone.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the committed length is shared between processes");

constexpr int kStandardError = 2;

// glibc has a close_range() wrapper only from 2.34 and the release's tools
// are built against 2.31, so the call goes through syscall(); a kernel
// before 5.9 answers ENOSYS and the range is closed one descriptor at a
// time up to the descriptor limit.
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
void close_descriptors(unsigned first, unsigned last) {
    if (syscall(__NR_close_range, first, last, 0) == 0) return;
    struct rlimit limit {};
    unsigned end = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < (1u << 20))
        end = static_cast<unsigned>(limit.rlim_cur);
    // Compared first because the open-ended call passes ~0u, for which last + 1 would wrap to 0.
    if (last < end) end = last + 1;
    for (unsigned fd = first; fd < end; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor but the three given (kept in ascending order).
void close_all_but(int a, int b, int c) {
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i]) {
                const int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
    // Closes the gaps between the kept descriptors: for 2, 5 and 7 that is 0-1, 3-4, 6, then 8 and
    // up.
    unsigned next = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > next) close_descriptors(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_descriptors(next, ~0u);
}

void write_error(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    ssize_t written = write(kStandardError, text, length);
    (void)written;
}

// The child: async-signal-safe calls only, then _exit.
[[noreturn]] void guard(int fd, int pipe_read, int pipe_write, const std::atomic<uint64_t>* committed) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU, SIGTTIN, SIGPIPE})
        sigaction(number, &ignore, nullptr);
    setpgid(0, 0);
    // While the child held its own copy of the write end, its read could never see end of file.
    close(pipe_write);
    // Standard error stays for the one message below.
    close_all_but(kStandardError, fd, pipe_read);
    char byte = 0;
    for (;;) {
        const ssize_t got = read(pipe_read, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    // Still 0 when nothing was committed, which empties the file.
    const uint64_t length = committed->load(std::memory_order_acquire);
    if (ftruncate(fd, static_cast<off_t>(length)) != 0)
        write_error("ovra_record: cannot cut the capture back to its last whole block\n");
    // Skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
}

}  // namespace

std::unique_ptr<FileGuardian> FileGuardian::start(int fd) {
    void* page = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    auto* committed = new (page) std::atomic<uint64_t>(0);
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        munmap(page, sizeof(std::atomic<uint64_t>));
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) guard(fd, ends[0], ends[1], committed);
    // Saved because the calls below may overwrite the errno of a failed fork.
    const int saved = errno;
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        munmap(page, sizeof(std::atomic<uint64_t>));
        errno = saved;
        return nullptr;
    }
    return std::unique_ptr<FileGuardian>(new FileGuardian(committed, ends[1], pid));
}

void FileGuardian::finish() {
    if (pipe_write_ < 0) return;
    // Must precede the wait: the child exits only after the pipe closes, so waiting first would
    // deadlock.
    close(pipe_write_);
    pipe_write_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

FileGuardian::~FileGuardian() {
    finish();
    munmap(committed_, sizeof(std::atomic<uint64_t>));
}

}  // namespace ovra::record
