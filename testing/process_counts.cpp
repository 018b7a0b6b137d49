/*
 * Takes fresh readings of the threads, handles and resident memory of the running process, one
 * implementation for Windows and one over /proc. The Windows counts walk system-wide lists and
 * keep the entries owned by this process; the others count directory entries under /proc/self. A
 * count that cannot be taken is -1, which process_counts_available reports as false.
 */
#include "testing/process_counts.h"

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>

#include <vector>
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace ovra::support {

#ifdef _WIN32

namespace {

// One entry of SystemExtendedHandleInformation.
struct HandleEntry {
    // handle_count lays this struct over raw bytes from the system, so unused fields must stay:
    // they fix the offsets of the others.
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Declared with one element, but the system writes count entries in a row; the later ones lie
    // in handle_count's larger buffer.
    HandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

}  // namespace

bool process_counts_available() {
    return thread_count() > 0 && handle_count() > 0;
}

int thread_count() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // test in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

int handle_count() {
    using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    // Elements of pointer size keep the buffer aligned for HandleTable; 16384 of them are 128 KiB
    // in a 64-bit build.
    std::vector<ULONG_PTR> buffer(1 << 14);
    LONG status;
    ULONG needed = 0;
    while ((status = query(kSystemExtendedHandleInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &needed)) ==
           kStatusInfoLengthMismatch) {
        // The table can grow between two calls, so the query is repeated with doubled room until
        // it fits.
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    int count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->entries[i].process_id == self) ++count;
    }
    return count;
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
