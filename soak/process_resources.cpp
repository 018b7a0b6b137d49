/*
 * Counts descriptors and threads by listing directories under /proc/self and takes resident memory
 * from statm; on other systems the functions return fixed values: false, -1 or 0.
 */
#include "process_resources.h"

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace ovra::soak {

#ifdef __linux__

namespace {

int count_entries(const char* path) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

}  // namespace

bool process_resources_available() {
    return count_entries("/proc/self/task") > 0;
}

int open_descriptor_count() {
    // The listing's own descriptor is open meanwhile and is counted too; it cancels out when two
    // counts are compared.
    return count_entries("/proc/self/fd");
}

int thread_count() {
    return count_entries("/proc/self/task");
}

uint64_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#else

bool process_resources_available() {
    return false;
}
int open_descriptor_count() {
    return -1;
}
int thread_count() {
    return -1;
}
uint64_t resident_bytes() {
    return 0;
}

#endif

}  // namespace ovra::soak
