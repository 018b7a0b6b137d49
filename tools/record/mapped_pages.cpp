#include "record/mapped_pages.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older headers lack the name
#endif

namespace ovra::record {

namespace {

constexpr uint64_t kPageBytes = 4096;

uint64_t page_down(uint64_t offset) {
    return offset & ~(kPageBytes - 1);
}

uint64_t page_up(uint64_t offset) {
    return page_down(offset + kPageBytes - 1);
}

int populate_range(uint8_t* address, uint64_t bytes) {
    return madvise(address, bytes, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
}

}  // namespace

bool MappedPages::supported(int fd) {
    if (sysconf(_SC_PAGESIZE) != static_cast<long>(kPageBytes)) {
        errno = EINVAL;
        return false;
    }
    // One page of the file, mapped and populated for writing, then given
    // back; the file keeps its size of 0.
    if (ftruncate(fd, static_cast<off_t>(kPageBytes)) != 0) return false;
    void* page = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int error = page == MAP_FAILED ? errno : populate_range(static_cast<uint8_t*>(page), kPageBytes);
    if (page != MAP_FAILED) munmap(page, kPageBytes);
    if (ftruncate(fd, 0) != 0 && error == 0) error = errno;
    errno = error;
    return error == 0;
}

MappedPages::MappedPages(int fd) : fd_(fd) {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back(&MappedPages::populate_loop, this);
    release_thread_ = std::thread(&MappedPages::release_loop, this);
}

MappedPages::~MappedPages() {
    {
        ScopedLock lock(mutex_);
        stopping_ = true;
        work_.notify_all();
        release_work_.notify_one();
    }
    for (std::thread& thread : threads_) thread.join();
    release_thread_.join();  // after it gave back every segment queued
    for (const Segment& segment : segments_) munmap(segment.base, kSegmentBytes);
}

int MappedPages::map(uint64_t to) {
    const uint64_t first = segments_.empty() ? 0 : segments_.back().index + 1;
    for (uint64_t index = first; index * kSegmentBytes < to; ++index) {
        void* base = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                          static_cast<off_t>(index * kSegmentBytes));
        if (base == MAP_FAILED) return errno;
        segments_.push_back(Segment{index, static_cast<uint8_t*>(base)});
    }
    return 0;
}

void MappedPages::grow(uint64_t from, uint64_t to) {
    ScopedLock lock(mutex_);
    // Whole pages, one job never in two segments; the first page may hold
    // written bytes already (a fault on a page in place does nothing).
    for (uint64_t begin = page_down(from); begin < to;) {
        uint64_t end = (begin / kJobBytes + 1) * kJobBytes;
        if (end > page_up(to)) end = page_up(to);
        jobs_.push_back(Job{begin, end, at(begin), begin / kSegmentBytes, JobState::queued});
        begin = end;
    }
    work_.notify_all();
}

uint8_t* MappedPages::at(uint64_t offset) const {
    const Segment& segment = segments_[offset / kSegmentBytes - segments_.front().index];
    return segment.base + offset % kSegmentBytes;
}

void MappedPages::advance_locked() {
    while (!jobs_.empty() && (jobs_.front().state == JobState::done || jobs_.front().end <= ready_) &&
           jobs_.front().state != JobState::running) {
        if (jobs_.front().state == JobState::done && jobs_.front().begin <= ready_ &&
            jobs_.front().end > ready_)
            ready_ = jobs_.front().end;
        jobs_.pop_front();
    }
}

int MappedPages::populate(uint64_t begin, uint64_t end) {
    if (end <= ready_seen_) return 0;
    ScopedLock lock(mutex_);
    for (;;) {
        advance_locked();
        ready_seen_ = ready_;
        if (end <= ready_) return 0;
        uint64_t from = ready_ > begin ? ready_ : page_down(begin);
        uint64_t to = page_up(end);
        // The first job not done: the writer waits for a thread that runs
        // it (faulting the same pages beside it, in the same order, only
        // doubled the contention), runs it itself when no thread has taken
        // it yet, and faults pages that no job covers (or a failed job's,
        // to report the error) itself.
        Job* claimed = nullptr;
        if (!jobs_.empty() && jobs_.front().begin <= from && from <= ready_) {
            Job& job = jobs_.front();
            if (job.state == JobState::running) {
                job_done_.wait(lock);
                continue;
            }
            if (job.state == JobState::queued) {
                job.state = JobState::running;
                claimed = &job;
                from = job.begin;
                to = job.end;
            }
        } else if (!jobs_.empty() && jobs_.front().begin > from && jobs_.front().begin < to) {
            to = jobs_.front().begin;
        }
        int error = 0;
        {
            ScopedUnlock unlock(mutex_);
            for (uint64_t at_offset = from; at_offset < to && error == 0;) {
                uint64_t part = contiguous(at_offset);
                if (part > to - at_offset) part = to - at_offset;
                error = populate_range(at(at_offset), part);
                at_offset += part;
            }
        }
        if (claimed != nullptr) claimed->state = error == 0 ? JobState::done : JobState::failed;
        if (error != 0) return error;
        if (from <= ready_ && to > ready_) ready_ = to;
    }
}

void MappedPages::release_before(uint64_t offset) {
    ScopedLock lock(mutex_);
    const std::size_t queued = released_.size();
    while (segments_.size() > 1 && (segments_.front().index + 1) * kSegmentBytes <= offset) {
        const uint64_t index = segments_.front().index;
        const auto running = running_.find(index);
        if (running != running_.end() && running->second != 0) break;  // next time
        // No job of it starts again: every queued one ends below ready_,
        // which is at or past offset, and is skipped.
        released_.push_back(segments_.front().base);
        segments_.pop_front();
    }
    if (released_.size() != queued) release_work_.notify_one();
}

void MappedPages::release_loop() {
    pthread_setname_np(pthread_self(), "ovra_unmap");
    ScopedLock lock(mutex_);
    for (;;) {
        while (released_.empty() && !stopping_) release_work_.wait(lock);
        if (released_.empty()) return;  // stopping, and nothing left to give back
        std::vector<uint8_t*> taken;
        taken.swap(released_);
        ScopedUnlock unlock(mutex_);
        for (uint8_t* base : taken) {
            // The page tables emptied first, under the address space's read
            // lock, beside the populate threads' faults: munmap's own
            // zapping, under its write lock, stopped their faults for 7 ms a
            // segment (a quarter of a fast recording). The file keeps the
            // pages. In a thread of its own, so that the writer goes on
            // meanwhile (it stalled the dispatchers at 100-byte messages).
            madvise(base, kSegmentBytes, MADV_DONTNEED);
            munmap(base, kSegmentBytes);
        }
    }
}

void MappedPages::populate_loop() {
    pthread_setname_np(pthread_self(), "ovra_populate");  // for top -H and perf
    ScopedLock lock(mutex_);
    for (;;) {
        Job* job = nullptr;
        while (!stopping_) {
            if (!thread_failed_) {
                for (Job& candidate : jobs_) {
                    if (candidate.state != JobState::queued) continue;
                    if (candidate.end <= ready_) {
                        candidate.state = JobState::done;  // the writer was there first
                        continue;
                    }
                    job = &candidate;
                    break;
                }
            }
            if (job != nullptr) break;
            work_.wait(lock);
        }
        if (stopping_) return;
        job->state = JobState::running;
        ++running_[job->segment];
        const Job taken = *job;
        int error = 0;
        {
            ScopedUnlock unlock(mutex_);
            error = populate_range(taken.address, taken.end - taken.begin);
        }
        // The deque's elements stay where they are while a job runs: the
        // writer drops finished jobs only (std::deque keeps the others'
        // addresses when its ends change).
        job->state = error == 0 ? JobState::done : JobState::failed;
        if (error != 0) thread_failed_ = true;
        --running_[taken.segment];
        job_done_.notify_all();
    }
}

}  // namespace ovra::record
