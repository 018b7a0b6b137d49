#include "testing/process_counts.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace ovra::support {

#ifdef _WIN32

// Both counts ask about this process only. Wine 8.0's server can crash on a
// query of the system's handle table that arrives while other programs of
// the same prefix start or end, and the test's threads then end
// mid-request; nothing here asks about other processes.

namespace {

// Handle values are multiples of four, given out from the lowest free one
// (Wine) or from a table that grows only as far as it must (Windows): a
// range whose top quarter holds no handle is taken to hold them all.
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kFirstHandleSlots = 32768;

bool is_open_handle(uintptr_t value) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
}

}  // namespace

bool process_counts_available() {
    return thread_count() > 0 && handle_count() > 0;
}

int thread_count() {
    using NextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
    const auto next_thread = reinterpret_cast<NextThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtGetNextThread")));
    if (next_thread == nullptr) return -1;
    // Each step opens the next thread of this process and gives back its
    // handle; the one before is closed, so that none is left open.
    int count = 0;
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (next_thread(GetCurrentProcess(), thread, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next) == 0) {
        if (thread != nullptr) CloseHandle(thread);
        thread = next;
        ++count;
    }
    if (thread != nullptr) CloseHandle(thread);
    return count;
}

int handle_count() {
    uintptr_t slots = kFirstHandleSlots;
    uintptr_t checked = 0;
    uintptr_t highest = 0;
    int count = 0;
    for (;;) {
        for (; checked < slots; ++checked) {
            const uintptr_t value = (checked + 1) * kHandleStep;
            if (is_open_handle(value)) {
                ++count;
                highest = checked;
            }
        }
        if (highest < slots - slots / 4) return count;
        slots *= 2;
    }
}

uint64_t resident_bytes() {
    return 0;
}

#else

namespace {

int count_entries(const char* path) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Leaves out "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

}  // namespace

bool process_counts_available() {
    return count_entries("/proc/self/task") > 0;
}

int thread_count() {
    return count_entries("/proc/self/task");
}

int handle_count() {
    // The directory stream itself holds one descriptor while it is read.
    const int count = count_entries("/proc/self/fd");
    // Five entries mean four descriptors; a failure stays -1 instead of becoming -2.
    return count < 0 ? count : count - 1;
}

uint64_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    // statm counts in pages: 2500 resident pages of 4096 bytes give 10240000.
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#endif

}  // namespace ovra::support
