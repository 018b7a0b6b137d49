// A small process that outlives a recorder only long enough to cut its file
// back to the blocks that the recorder finished: forked before any thread of
// the output starts, it holds the file and the read end of a pipe whose write
// end only the recorder holds, and waits. When the pipe reaches end of file
// (the recorder closed it, exited, crashed or was killed) it truncates the
// file to the length last committed, which the recorder stores after each
// run of whole blocks into a shared anonymous page, and exits. It ignores
// the console's and the terminal's signals and leaves the recorder's process
// group, so that Ctrl+C, a hang-up or a kill of the group ends the recorder
// first and the truncation still follows. POSIX only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ovra::record {

class FileGuardian {
public:
    // Forks the guardian of fd; nullptr (errno set) when no process can be
    // made. Call it before the caller starts threads of its own: the child
    // runs only async-signal-safe calls, but it must not inherit another
    // recorder's pipe (it closes every descriptor it does not need).
    static std::unique_ptr<FileGuardian> start(int fd);
    ~FileGuardian();
    FileGuardian(const FileGuardian&) = delete;
    FileGuardian& operator=(const FileGuardian&) = delete;

    // The file's whole blocks end at length: what a recorder that dies from
    // here on leaves. The writing thread only.
    void commit(uint64_t length) { committed_->store(length, std::memory_order_release); }

    // Lets the guardian go (it truncates to the last length committed) and
    // waits for it to exit. Idempotent.
    void finish();

private:
    FileGuardian(std::atomic<uint64_t>* committed, int pipe_write, pid_t pid)
        : committed_(committed), pipe_write_(pipe_write), pid_(pid) {}

    // On a MAP_SHARED anonymous page that the guardian shares: stored
    // (release) by the recorder's writing thread, read (acquire) by the
    // guardian once the recorder has gone.
    std::atomic<uint64_t>* committed_;
    int pipe_write_;  // the recorder's only end of the pipe, close-on-exec
    pid_t pid_;
};

}  // namespace ovra::record
