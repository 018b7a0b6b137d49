// The library as a host uses it, through the public interface only: polling
// reader threads (lib-poll, one to three endpoints) or on_message
// (lib-callback), and an idle endpoint for the CPU-time check.
#pragma once

#include <cstdint>
#include <vector>

#include "raw_targets.h"

namespace ovra::bench {

// The polling readers' time limit per ovra_client_read call.
constexpr uint32_t kReadTimeoutMs = 1000;

// One endpoint per port; every endpoint receives `count` messages. Polling
// readers call ovra_client_read with read_timeout_ms (0: the host spins).
RunResult run_library(const std::vector<uint16_t>& ports, bool callback, uint32_t payload_bytes,
                      uint64_t count, uint64_t deadline_ns, std::vector<uint64_t>* latencies,
                      uint32_t read_timeout_ms = kReadTimeoutMs);

// CPU time (user + system, whole process) per second of wall time while one
// connected endpoint receives nothing; negative on failure.
double idle_cpu_fraction(uint16_t port, bool callback, unsigned seconds);

}  // namespace ovra::bench
