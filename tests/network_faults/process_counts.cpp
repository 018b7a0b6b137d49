/*
 * Counts the threads and open handles of the calling process: on Windows from a thread snapshot
 * and a handle query, on Linux from the entries under /proc/self.
 */
#include "process_counts.h"

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace ovra::network {

#ifdef _WIN32

int thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize holds the structure's size.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id it was given, so the owner
        // is compared here.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

int handle_count() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
    return static_cast<int>(count);
}

#else

namespace {

int count_entries(const char* path) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Leaves out "." and "..", which readdir also returns.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

}  // namespace

int thread_count() {
    return count_entries("/proc/self/task");
}

int handle_count() {
    // The directory stream itself holds one descriptor while it is read.
    const int count = count_entries("/proc/self/fd");
    // A failure stays -1 rather than becoming -2.
    return count < 0 ? count : count - 1;
}

#endif

}  // namespace ovra::network
