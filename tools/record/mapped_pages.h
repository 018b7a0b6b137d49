// A file written through shared mappings of it, in segments of
// kSegmentBytes, whose pages a few threads fault in ahead of the writer
// (MADV_POPULATE_WRITE), so that the writer's copies find them in place. On
// tmpfs a page's first fault allocates, zeroes and charges it without the
// inode's lock, so faults in several threads add up where write() calls into
// one file wait for each other. Linux only.
//
// Threads: one writer (the owner: every public call); the populate
// threads, which take jobs (one part of one segment each) from jobs_ under
// mutex_ and fault them in outside it; and the release thread, which gives
// back (munmap) the segments that the writer queued in released_, outside
// mutex_, so that the writer never waits for that. The writer queues a
// segment only when no job runs in it. When it needs pages
// that are not ready, it waits for the thread that runs their job (under
// mutex_, on job_done_, which every finished job notifies after its state
// changed under mutex_, so no wake-up is lost), runs a job that no thread
// has taken yet itself, and faults pages that no job covers itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace ovra::record {

class MappedPages {
public:
    static constexpr uint64_t kSegmentBytes = 64ull << 20;
    static constexpr uint64_t kJobBytes = 4ull << 20;
    // 4 recorded 1000-byte messages about 15 % faster than 3; 6 no faster
    // than 4, and they slowed 100-byte ones, whose limit is the dispatcher.
    static constexpr std::size_t kThreads = 4;

    // False (errno set) when fd cannot be mapped for writing or the kernel
    // cannot populate a mapping for writing: the caller writes with write().
    static bool supported(int fd);

    explicit MappedPages(int fd);
    ~MappedPages();
    MappedPages(const MappedPages&) = delete;
    MappedPages& operator=(const MappedPages&) = delete;

    // Maps the segments that cover the file up to `to` (before the file is
    // that long: nothing touches the new part yet). 0, or the errno of a
    // failed mmap.
    int map(uint64_t to);
    // The file's size has gone from `from` to `to` (mapped): queues the new
    // pages for the populate threads.
    void grow(uint64_t from, uint64_t to);
    // Makes [begin, end) ready for the writer's stores. 0, or the errno of a
    // fault that failed (the file system is full, a limit was reached): a
    // store there would raise SIGBUS.
    int populate(uint64_t begin, uint64_t end);
    // The address of offset (in a mapped segment) and how many bytes follow
    // it in the same segment.
    uint8_t* at(uint64_t offset) const;
    uint64_t contiguous(uint64_t offset) const { return kSegmentBytes - offset % kSegmentBytes; }
    // Gives back the segments that end at or before offset (all written).
    void release_before(uint64_t offset);

private:
    enum class JobState { queued, running, done, failed };
    struct Job {
        uint64_t begin = 0;
        uint64_t end = 0;
        uint8_t* address = nullptr;  // of begin
        uint64_t segment = 0;
        JobState state = JobState::queued;
    };
    struct Segment {
        uint64_t index = 0;  // its offset / kSegmentBytes
        uint8_t* base = nullptr;
    };

    void populate_loop() OVRA_EXCLUDES(mutex_);
    void release_loop() OVRA_EXCLUDES(mutex_);
    // Drops the finished jobs at the front and moves ready_ past them.
    void advance_locked() OVRA_REQUIRES(mutex_);

    const int fd_;
    // The writer's: its copy of ready_, read without the lock, and the
    // mapped segments in file order (the jobs carry their own addresses).
    uint64_t ready_seen_ = 0;
    std::deque<Segment> segments_;

    mutable Mutex mutex_;
    CondVar work_;          // a populate thread's sleep
    CondVar job_done_;      // the writer's sleep while a thread runs the job it needs next
    CondVar release_work_;  // the release thread's sleep
    // Every page below it is in place (the writer's or a thread's fault).
    uint64_t ready_ OVRA_GUARDED_BY(mutex_) = 0;
    std::deque<Job> jobs_ OVRA_GUARDED_BY(mutex_);                     // in file order
    std::map<uint64_t, std::size_t> running_ OVRA_GUARDED_BY(mutex_);  // jobs running, by segment
    std::vector<uint8_t*> released_ OVRA_GUARDED_BY(mutex_);  // written segments, for the release thread
    bool stopping_ OVRA_GUARDED_BY(mutex_) = false;
    bool thread_failed_ OVRA_GUARDED_BY(mutex_) = false;  // the threads stop; the writer's own faults report
    std::vector<std::thread> threads_;  // started by the constructor, joined by the destructor
    std::thread release_thread_;        // likewise
};

}  // namespace ovra::record
