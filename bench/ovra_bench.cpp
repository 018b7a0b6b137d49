// ovra_bench: throughput, latency, allocations and idle cost of the library
// against two reference loops and ZeroMQ, all fed by one sender process
// (ovra_bench_sender) over 127.0.0.1.
//
//   ovra_bench [--reps N] [--scale F] [--out DIR] [--parts tli] [--targets a,b] [--sizes 16,100,1000]
//              [--rates 1000,10000,100000] [--sender-cpus LIST] [--receiver-cpus LIST]
//
// parts: t throughput, l latency (with the receiving process's CPU time at
// each paced rate), i idle cost. Every run is bounded in time and checks the
// message count, the order and a checksum. The CPU lists (such as 3 or 4-6)
// pin the sender processes and this process.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef OVRA_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "bench_payload.h"
#include "library_targets.h"
#include "process_cpu.h"
#include "raw_targets.h"

namespace {

using ovra::bench::monotonic_ns;
using ovra::bench::process_cpu_ns;
using ovra::bench::RunResult;

// Time limit of one run, counted in run_target from the moment the sender's port is known.
constexpr uint64_t kRunSeconds = 60;
// The --sizes option can only narrow this list, as its entries are compared with these numbers as
// text. A new size also needs a base count in message_count, or it gets the one for 1000 bytes.
constexpr uint32_t kPayloadSizes[] = {16, 100, 1000};
constexpr uint64_t kLatencyRates[] = {1000, 10000, 100000};

// Set by main before the first Sender is built; the forked child passes it to execv.
std::string g_sender_path;
// When empty, the sender is not pinned separately and inherits this process's CPU mask, including
// one set by --receiver-cpus.
std::string g_sender_cpus;

// Pins the calling process (and the threads it starts later) to a CPU list
// such as "3", "4-6" or "2,5"; false when the list is bad or refused.
bool pin_to(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t position = 0;
    while (position < list.size()) {
        const std::size_t comma = list.find(',', position);
        // With "4-6,9" the first item is "4-6": strtol stops at the dash and gives 4, the part
        // behind the dash gives 6. The next round takes "9", where first and last are the same.
        const std::string item =
            list.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
        const std::size_t dash = item.find('-');
        const long first = std::strtol(item.c_str(), nullptr, 10);
        const long last =
            dash == std::string::npos ? first : std::strtol(item.c_str() + dash + 1, nullptr, 10);
        // CPU_SET needs an index below CPU_SETSIZE. The test also turns down a reversed range such
        // as "6-4" and a leading minus sign, which strtol reads as a negative number.
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
        if (comma == std::string::npos) break;
        position = comma + 1;
    }
    // The 0 means the calling thread, and threads inherit the mask when they are created, so this
    // has to run before any thread it should cover. An empty list leaves the set empty, which the
    // kernel refuses.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// One sender process: started with its arguments, its port read from its
// first line of output, waited for (and ended if it outlives the run).
class Sender {
public:
    // Forks, points the child's standard output at a pipe and executes the sender, then blocks
    // until the first line, end of file or a full buffer. Any failure on the way leaves port_ at
    // 0, which callers test instead of an exception.
    explicit Sender(const std::vector<std::string>& arguments) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child leaves with _exit, so it neither flushes stdio buffers copied from the
            // parent nor runs the parent's exit handlers. A status other than 0 makes finish()
            // report failure.
            if (!g_sender_cpus.empty() && !pin_to(g_sender_cpus)) _exit(126);
            dup2(pipe_ends[1], STDOUT_FILENO);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(g_sender_path.c_str()));
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            // execv finds the end of the argument list by this null pointer. The strings behind
            // the other pointers stay alive until the call replaces the process image.
            argv.push_back(nullptr);
            execv(g_sender_path.c_str(), argv.data());
            _exit(127);
        }
        // The parent must give up its copy of the write end; otherwise a child that dies without
        // printing would never produce end of file and the read below would block forever.
        close(pipe_ends[1]);
        char line[64] = {0};
        std::size_t used = 0;
        // Reads one byte at a time and stops at the newline. At most 63 bytes are stored, so the
        // zero-filled buffer stays terminated for sscanf.
        while (used + 1 < sizeof line) {
            const ssize_t got = read(pipe_ends[0], line + used, 1);
            if (got <= 0 || line[used] == '\n') break;
            ++used;
        }
        close(pipe_ends[0]);
        unsigned value = 0;
        // A line "port 40123" sets port_ to 40123; anything that does not match leaves it at 0.
        if (std::sscanf(line, "port %u", &value) == 1) port_ = static_cast<uint16_t>(value);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }

    uint16_t port() const { return port_; }

    // Waits up to ten seconds for the sender to end, then ends it.
    bool finish() {
        // Covers a failed start and a second call, such as the destructor's after an explicit
        // finish(). It also keeps -1 away from kill and waitpid, where it would address more than
        // this one child.
        if (pid_ <= 0) return false;
        int status = 0;
        const uint64_t deadline = monotonic_ns() + 10000000000ull;
        // With WNOHANG, waitpid returns 0 as long as the child is still running, so the loop polls
        // every 5 ms until the child is reaped or the deadline passes.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (monotonic_ns() > deadline) {
                kill(pid_, SIGKILL);
                // SIGKILL cannot be ignored, so this blocking wait ends soon and reaps the child,
                // leaving no zombie behind.
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        // A sender ended by a signal, or one that exits with a status such as 126 or 127, counts
        // as failed.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

#ifdef OVRA_BENCH_HAVE_ZMQ
// Receives the stream on a PULL socket and applies the same StreamCheck as the library runs, so
// count, order, length and checksum are judged alike.
RunResult run_zmq(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns) {
    RunResult result;
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    // Makes zmq_recv return -1 after a second without a message, so the loop gets back to its
    // deadline test when the sender stalls.
    const int timeout_ms = 1000;
    zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    ovra::bench::StreamCheck check;
    check.expected_length = payload_bytes;
    if (zmq_connect(pull, endpoint.c_str()) == 0) {
        uint8_t buffer[1000];
        while (check.next_sequence < count && monotonic_ns() < deadline_ns) {
            // For a message larger than the buffer, zmq_recv returns the full size and truncates
            // the data. add() compares the length before it touches the payload, so such a message
            // is marked bad and not read.
            const int got = zmq_recv(pull, buffer, sizeof buffer, 0);
            if (got < 0) continue;
            if (check.next_sequence == 0) {
                result.first_ns = monotonic_ns();
                // Holds the starting count until the loop is over; the subtraction below turns it
                // into the number of allocations since the first message arrived.
                result.allocations = ovra_bench_allocation_count();
            }
            check.add(buffer, static_cast<uint32_t>(got));
        }
        result.last_ns = monotonic_ns();
        result.allocations = ovra_bench_allocation_count() - result.allocations;
    }
    // zmq_ctx_term blocks until the context's sockets are closed and their pending messages dealt
    // with, so linger is set to 0 and the socket closed first.
    const int linger_ms = 0;
    zmq_setsockopt(pull, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    zmq_close(pull);
    zmq_ctx_term(context);
    result.messages = check.next_sequence;
    result.ok =
        check.intact && result.messages == count && check.checksum == ovra::bench::expected_checksum(count);
    return result;
}
constexpr bool kHaveZmq = true;
#else
constexpr bool kHaveZmq = false;
#endif

struct Options {
    unsigned reps = 5;
    double scale = 1.0;
    std::string out = ".";
    std::string parts = "tli";
    std::string targets;  // comma-separated subset of the throughput targets; empty: all
    std::string sizes;    // comma-separated subset of 16,100,1000; empty: all
    std::string rates;    // comma-separated subset of the latency pass's rates; empty: all
};

// The added commas make only whole entries match: with the list "lib-poll-3ep", the name
// "lib-poll" is looked up as ",lib-poll," and not found. Entries must be written without spaces.
bool selected(const std::string& list, const std::string& name) {
    return list.empty() || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// Smaller payloads get more messages. At scale 0.1, 16-byte payloads give 2,000,000 messages and
// 1000-byte payloads 150,000; the result never falls below 1000.
uint64_t message_count(uint32_t payload_bytes, double scale) {
    const uint64_t base = payload_bytes == 16 ? 20000000ull : payload_bytes == 100 ? 8000000ull : 1500000ull;
    const auto scaled = static_cast<uint64_t>(static_cast<double>(base) * scale);
    return scaled < 1000 ? 1000 : scaled;
}

// Built once, on the first call, and alive until the program ends, so callers may keep the
// reference. The order is the starting point of the rotation in throughput_pass and the row order
// of its summary.
const std::vector<std::string>& throughput_targets() {
    static const std::vector<std::string> targets = [] {
        std::vector<std::string> list{"raw-decode", "raw-ring", "lib-poll", "lib-callback"};
        if (kHaveZmq) list.push_back("zmq");
        list.push_back("raw-ring-3ep");
        list.push_back("lib-poll-3ep");
        return list;
    }();
    return targets;
}

// Starts a fresh sender, hands its port to the receiver that the target name selects, then waits
// for the sender to end. The count applies to each connection, so a three-endpoint run receives
// three times as many messages. A name that matches no branch leaves the result at its defaults.
RunResult run_target(const std::string& target, uint32_t payload_bytes, uint64_t count, uint64_t rate,
                     std::vector<uint64_t>* latencies) {
    const unsigned connections = target == "lib-poll-3ep" || target == "raw-ring-3ep" ? 3 : 1;
    const std::string mode = target == "zmq" ? "zmq" : "frames";
    Sender sender({mode, std::to_string(payload_bytes), std::to_string(count), std::to_string(connections),
                   std::to_string(rate)});
    if (sender.port() == 0) return RunResult{};
    const uint64_t deadline = monotonic_ns() + kRunSeconds * 1000000000ull;
    RunResult result;
    if (target == "raw-decode") {
        result = ovra::bench::run_raw_decode(sender.port(), payload_bytes, count, deadline);
    } else if (target == "raw-recv-block" || target == "raw-recv-spin") {
        result = ovra::bench::run_raw_recv(sender.port(), payload_bytes, count, deadline,
                                           target == "raw-recv-spin", latencies);
    } else if (target == "lib-poll-spin") {
        // The last argument is the read limit: 0 makes the reader thread spin, where lib-poll uses
        // the default of kReadTimeoutMs.
        result =
            ovra::bench::run_library({sender.port()}, false, payload_bytes, count, deadline, latencies, 0);
    } else if (target == "raw-ring") {
        result = ovra::bench::run_raw_ring(sender.port(), payload_bytes, count, deadline, latencies);
    } else if (target == "lib-poll" || target == "lib-callback") {
        result = ovra::bench::run_library({sender.port()}, target == "lib-callback", payload_bytes, count,
                                          deadline, latencies);
    } else if (target == "raw-ring-3ep") {
        // Three raw rings side by side, one per connection, as lib-poll-3ep has three endpoints.
        RunResult rings[3];
        std::vector<std::thread> threads;
        // Each thread writes only its own array element and borrows sender by reference; both
        // outlive the threads because of the join below. No latency vector is passed, since the
        // three rings would share its slots.
        for (RunResult& ring : rings) {
            threads.emplace_back([&ring, &sender, payload_bytes, count, deadline] {
                ring = ovra::bench::run_raw_ring(sender.port(), payload_bytes, count, deadline, nullptr);
            });
        }
        for (std::thread& thread : threads) thread.join();
        result.ok = true;
        // Starts at the maximum so that the first ring's value replaces it. The merged time runs
        // from the earliest first message to the latest last one, the same rule as in run_library.
        result.first_ns = UINT64_MAX;
        for (const RunResult& ring : rings) {
            result.ok = result.ok && ring.ok;
            result.messages += ring.messages;
            result.allocations += ring.allocations;
            result.first_ns = std::min(result.first_ns, ring.first_ns);
            result.last_ns = std::max(result.last_ns, ring.last_ns);
        }
    } else if (target == "lib-poll-3ep") {
        // The sender accepts three connections on its one port.
        result = ovra::bench::run_library({sender.port(), sender.port(), sender.port()}, false, payload_bytes,
                                          count, deadline, nullptr);
    }
#ifdef OVRA_BENCH_HAVE_ZMQ
    else if (target == "zmq") {
        result = run_zmq(sender.port(), payload_bytes, count, deadline);
    }
#endif
    // The sender's own exit counts too: a complete stream still fails if its sender ends with an
    // error or has to be killed.
    if (!sender.finish()) result.ok = false;
    return result;
}

// Takes a copy because it sorts. An even count averages the two middle values, so 1, 2, 3 and 4
// give 2.5; no values give NAN, which is printed as such.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// One finished throughput run. rep counts from 0 here and from 1 in the output, and both rates
// stay 0 when the run failed.
struct Sample {
    unsigned rep;
    uint32_t payload;
    std::string target;
    RunResult run;
    double msgs_per_s;
    double mb_per_s;
};

// Truncates a file left by an earlier run and does not create the directory. Failure ends the
// whole program, so callers need no null check; they close the file themselves.
FILE* open_csv(const Options& options, const char* name, const char* header) {
    const std::string path = options.out + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fprintf(file, "%s\n", header);
    return file;
}

// Runs the selected targets for each size and repetition, writes a row per run at once, and keeps
// the samples for the medians and ratios afterwards. A failed run makes the result false but does
// not stop the pass.
bool throughput_pass(const Options& options) {
    bool all_ok = true;
    std::vector<Sample> samples;
    FILE* runs = open_csv(
        options, "runs.csv",
        "rep,payload_bytes,target,messages,seconds,msgs_per_s,mb_per_s,allocs_per_msg,full_ring_waits,ok");
    const std::vector<std::string>& targets = throughput_targets();
    for (unsigned rep = 0; rep < options.reps; ++rep) {
        for (const uint32_t payload : kPayloadSizes) {
            if (!selected(options.sizes, std::to_string(payload))) continue;
            const uint64_t count = message_count(payload, options.scale);
            for (std::size_t k = 0; k < targets.size(); ++k) {
                // Shifts the order by one place per repetition, so that no target keeps the same
                // position and drift on the machine is spread out. Repetition 0 starts with
                // raw-decode, repetition 1 with raw-ring and ends with raw-decode.
                const std::string& target = targets[(k + rep) % targets.size()];
                if (!selected(options.targets, target)) continue;
                Sample sample{rep, payload, target, run_target(target, payload, count, 0, nullptr), 0.0, 0.0};
                const double seconds = static_cast<double>(sample.run.last_ns - sample.run.first_ns) / 1e9;
                if (sample.run.ok && seconds > 0) {
                    // The clock starts when the first message arrives, so n messages span n - 1
                    // gaps: 1001 messages in 0.5 s are 2000 per second. At 100 bytes each that
                    // makes 0.2 MB/s, with payload bytes only and a megabyte of 1,000,000 bytes.
                    sample.msgs_per_s = static_cast<double>(sample.run.messages - 1) / seconds;
                    sample.mb_per_s = sample.msgs_per_s * payload / 1e6;
                }
                const double allocs = sample.run.messages > 0 ? static_cast<double>(sample.run.allocations) /
                                                                    static_cast<double>(sample.run.messages)
                                                              : NAN;
                std::printf(
                    "rep %u  %5u B  %-13s %11.0f msg/s %9.1f MB/s  allocs/msg %.6f  full-ring waits %llu  "
                    "%s\n",
                    rep + 1, payload, target.c_str(), sample.msgs_per_s, sample.mb_per_s, allocs,
                    static_cast<unsigned long long>(sample.run.full_ring_waits),
                    sample.run.ok ? "ok" : "FAILED (count, order or checksum)");
                // Shows each line as soon as its run is over, even when standard output is a pipe
                // or a file.
                std::fflush(stdout);
                std::fprintf(runs, "%u,%u,%s,%llu,%.6f,%.0f,%.2f,%.6f,%llu,%d\n", rep + 1, payload,
                             target.c_str(), static_cast<unsigned long long>(sample.run.messages), seconds,
                             sample.msgs_per_s, sample.mb_per_s, allocs,
                             static_cast<unsigned long long>(sample.run.full_ring_waits),
                             sample.run.ok ? 1 : 0);
                all_ok = all_ok && sample.run.ok;
                samples.push_back(sample);
            }
        }
    }
    std::fclose(runs);

    FILE* summary = open_csv(options, "summary.csv",
                             "payload_bytes,target,median_msgs_per_s,median_mb_per_s,max_allocs_per_msg");
    FILE* ratios = open_csv(options, "ratios.csv", "payload_bytes,ratio,median,min,max");
    std::printf("\nmedians of %u rotated runs\n", options.reps);
    for (const uint32_t payload : kPayloadSizes) {
        if (!selected(options.sizes, std::to_string(payload))) continue;
        std::printf("\n%u-byte payloads\n  %-13s %13s %10s %12s\n", payload, "target", "msg/s", "MB/s",
                    "allocs/msg");
        // Rates by target and then by repetition, so that the ratios below compare runs of the
        // same repetition.
        std::map<std::string, std::map<unsigned, double>> by_target;
        for (const std::string& target : targets) {
            if (!selected(options.targets, target)) continue;
            std::vector<double> rates, megabytes;
            // The summary reports the worst run here, not the median, so an allocation that shows
            // up in a single repetition stays visible.
            double max_allocs = 0;
            for (const Sample& sample : samples) {
                if (sample.payload != payload || sample.target != target) continue;
                rates.push_back(sample.msgs_per_s);
                megabytes.push_back(sample.mb_per_s);
                by_target[target][sample.rep] = sample.msgs_per_s;
                if (sample.run.messages > 0) {
                    max_allocs = std::max(max_allocs, static_cast<double>(sample.run.allocations) /
                                                          static_cast<double>(sample.run.messages));
                }
            }
            std::printf("  %-13s %13.0f %10.1f %12.6f\n", target.c_str(), median(rates), median(megabytes),
                        max_allocs);
            std::fprintf(summary, "%u,%s,%.0f,%.2f,%.6f\n", payload, target.c_str(), median(rates),
                         median(megabytes), max_allocs);
        }
        // Numerator first, denominator second. A pair is skipped when either target was deselected
        // or not built.
        const std::vector<std::pair<std::string, std::string>> pairs = {
            {"lib-poll", "raw-ring"},     {"lib-poll", "raw-decode"},       {"lib-poll", "zmq"},
            {"lib-callback", "raw-ring"}, {"lib-callback", "raw-decode"},   {"lib-callback", "zmq"},
            {"lib-poll", "lib-callback"}, {"lib-poll-3ep", "raw-ring-3ep"}, {"lib-poll-3ep", "lib-poll"}};
        for (const auto& [top, bottom] : pairs) {
            if (by_target.count(top) == 0 || by_target.count(bottom) == 0) continue;
            std::vector<double> values;
            // The ratio is formed per repetition and the median taken afterwards. With rates of
            // 90, 110 and 100 against 100, 100 and 200, the ratios are 0.9, 1.1 and 0.5 and their
            // median 0.9, whereas dividing the medians would give 1.0.
            for (const auto& [rep, rate] : by_target[top]) {
                const auto other = by_target[bottom].find(rep);
                // A failed denominator run has a rate of 0; leaving it out avoids a division by
                // zero.
                if (other != by_target[bottom].end() && other->second > 0)
                    values.push_back(rate / other->second);
            }
            if (values.empty()) continue;
            const std::string name = top + "/" + bottom;
            std::printf("  %-26s %7.3f  (runs %.3f to %.3f)\n", name.c_str(), median(values),
                        *std::min_element(values.begin(), values.end()),
                        *std::max_element(values.begin(), values.end()));
            std::fprintf(ratios, "%u,%s,%.4f,%.4f,%.4f\n", payload, name.c_str(), median(values),
                         *std::min_element(values.begin(), values.end()),
                         *std::max_element(values.begin(), values.end()));
        }
    }
    std::fclose(summary);
    std::fclose(ratios);
    return all_ok;
}

// Nearest-rank percentile of nanoseconds sorted in ascending order, returned in microseconds. For
// five values and 0.5, ceil(2.5) is 3 and the index 2, the middle value. The fraction has to be
// above 0, since 1 is subtracted from an unsigned rank.
double percentile(const std::vector<uint64_t>& sorted, double fraction) {
    if (sorted.empty()) return NAN;
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size()))) - 1;
    return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

// The latency targets: the two raw receive loops are the floors, raw-ring
// the design's own limit, lib-poll a read with a 1000 ms limit (it sleeps
// while the ring is empty), lib-poll-spin a host that spins on reads with a
// limit of 0, lib-callback on_message.
const std::vector<std::string>& latency_targets() {
    static const std::vector<std::string> targets{"raw-recv-block", "raw-recv-spin", "raw-ring",
                                                  "lib-poll",       "lib-poll-spin", "lib-callback"};
    return targets;
}

// Runs each selected target at each selected rate, pools the latencies of its good runs, and
// prints percentiles beside their ratios to the two raw receive loops.
bool latency_pass(const Options& options) {
    // Paced runs of two seconds each: their length does not follow --scale.
    bool all_ok = true;
    const std::vector<std::string>& targets = latency_targets();
    // Follows --reps only up to three repetitions.
    const unsigned reps = options.reps < 3 ? options.reps : 3;
    FILE* file = open_csv(options, "latency.csv",
                          "rate,target,samples,p50_us,p90_us,p99_us,p999_us,max_us,p50_vs_recv_block,"
                          "p50_vs_recv_spin,cpu_fraction_of_one_core");
    for (const uint64_t rate : kLatencyRates) {
        if (!selected(options.rates, std::to_string(rate))) continue;
        // Two seconds' worth of messages: a rate of 1000 gives 2000 samples per run.
        const uint64_t per_run = 2 * rate;
        std::map<std::string, std::vector<uint64_t>> pooled;
        std::map<std::string, std::vector<double>> cpu;
        for (unsigned rep = 0; rep < reps; ++rep) {
            for (std::size_t k = 0; k < targets.size(); ++k) {
                const std::string& target = targets[(k + rep) % targets.size()];
                if (!selected(options.targets, target)) continue;
                // The size matters as well as the contents: the receiver in library_targets.cpp
                // stores a latency only while its index is below it.
                std::vector<uint64_t> latencies(per_run, 0);
                // Both clocks are read around the whole of run_target, so the share includes
                // starting the sender and waiting for it to end. Several busy threads can push it
                // above 1, that is above 100% of one core.
                const uint64_t cpu_before = process_cpu_ns();
                const uint64_t wall_before = monotonic_ns();
                const RunResult run =
                    run_target(target, ovra::bench::kLatencyPayloadBytes, per_run, rate, &latencies);
                const double share = static_cast<double>(process_cpu_ns() - cpu_before) /
                                     static_cast<double>(monotonic_ns() - wall_before);
                std::printf("latency %6llu msg/s rep %u %-15s cpu %6.1f%% %s\n",
                            static_cast<unsigned long long>(rate), rep + 1, target.c_str(), share * 100.0,
                            run.ok ? "ok" : "FAILED");
                std::fflush(stdout);
                all_ok = all_ok && run.ok;
                // A run that lost messages can leave zeros in its vector, which would pull the
                // percentiles down, so neither its latencies nor its CPU share are used.
                if (!run.ok) continue;
                pooled[target].insert(pooled[target].end(), latencies.begin(), latencies.end());
                cpu[target].push_back(share);
            }
        }
        // percentile() and the maximum taken from values.back() both rely on this order.
        for (auto& [target, values] : pooled) std::sort(values.begin(), values.end());
        // Indexing the map adds an empty entry when the reference target was deselected or had no
        // good run. percentile() then gives NAN, and the ratio columns show that instead of a
        // number.
        const double block_p50 = percentile(pooled["raw-recv-block"], 0.5);
        const double spin_p50 = percentile(pooled["raw-recv-spin"], 0.5);
        std::printf(
            "\none-way latency at %llu msg/s, %u-byte payloads, send call to host (microseconds); "
            "CPU of the receiving process (median of the runs)\n",
            static_cast<unsigned long long>(rate), ovra::bench::kLatencyPayloadBytes);
        std::printf("  %-15s %8s %8s %8s %8s %8s %9s %9s %9s %7s\n", "target", "samples", "p50", "p90", "p99",
                    "p99.9", "max", "/block", "/spin", "cpu%");
        for (const std::string& target : targets) {
            if (!selected(options.targets, target)) continue;
            const std::vector<uint64_t>& values = pooled[target];
            const double max_us = values.empty() ? NAN : static_cast<double>(values.back()) / 1000.0;
            const double p50 = percentile(values, 0.5);
            // Unlike the latencies, which are pooled, the CPU share is the median of one value per
            // good run.
            const double share = median(cpu[target]);
            std::printf("  %-15s %8zu %8.1f %8.1f %8.1f %8.1f %9.1f %9.2f %9.2f %7.1f\n", target.c_str(),
                        values.size(), p50, percentile(values, 0.9), percentile(values, 0.99),
                        percentile(values, 0.999), max_us, p50 / block_p50, p50 / spin_p50, share * 100.0);
            std::fprintf(file, "%llu,%s,%zu,%.2f,%.2f,%.2f,%.2f,%.2f,%.3f,%.3f,%.4f\n",
                         static_cast<unsigned long long>(rate), target.c_str(), values.size(), p50,
                         percentile(values, 0.9), percentile(values, 0.99), percentile(values, 0.999), max_us,
                         p50 / block_p50, p50 / spin_p50, share);
        }
        std::printf("\n");
    }
    std::fclose(file);
    return all_ok;
}

// Measures the CPU share of a connected endpoint without traffic, once with a polling reader and
// once with the callback, each with a sender of its own.
bool idle_pass(const Options& options) {
    // Fixed length, whatever --scale says.
    bool all_ok = true;
    FILE* file = open_csv(options, "idle.csv", "mode,seconds,cpu_fraction_of_one_core");
    const unsigned seconds = 5;
    for (const bool callback : {false, true}) {
        // The arguments come in the same order as in run_target: mode, payload size, count,
        // connections and rate.
        Sender sender({"idle", "0", "0", "1", "0"});
        const double fraction =
            sender.port() != 0 ? ovra::bench::idle_cpu_fraction(sender.port(), callback, seconds) : -1;
        // The sender's exit does not decide this pass; only a negative fraction fails it, and that
        // value goes into the CSV file unchanged.
        sender.finish();
        const char* mode = callback ? "lib-callback" : "lib-poll";
        std::printf("idle endpoint %-13s %u s: %.4f%% of one core\n", mode, seconds, fraction * 100.0);
        std::fprintf(file, "%s,%u,%.6f\n", mode, seconds, fraction);
        all_ok = all_ok && fraction >= 0;
    }
    std::fclose(file);
    return all_ok;
}

// Looks for the sender beside the running executable, whatever the working directory: a program at
// /opt/bench/ovra_bench gives /opt/bench/ovra_bench_sender. If the link cannot be read, the
// current directory is used.
std::string sender_path() {
    char self[4096] = {0};
    // readlink does not terminate the text, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path =
        length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string("./ovra_bench");
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/ovra_bench_sender";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Takes the arguments in pairs of name and value. A last name without a value is not looked at
    // here; the parity test after the loop turns it down.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--reps") {
            // strtol gives 0 for text that is not a number, and max raises that to one repetition,
            // so the medians have at least one run to work on.
            options.reps = static_cast<unsigned>(std::max(1l, std::strtol(value, nullptr, 10)));
        } else if (name == "--scale") {
            options.scale = std::max(0.001, std::strtod(value, nullptr));
        } else if (name == "--out") {
            options.out = value;
        } else if (name == "--parts") {
            options.parts = value;
        } else if (name == "--targets") {
            options.targets = value;
        } else if (name == "--sizes") {
            options.sizes = value;
        } else if (name == "--rates") {
            options.rates = value;
        } else if (name == "--sender-cpus") {
            g_sender_cpus = value;
        } else if (name == "--receiver-cpus") {
            // Takes effect during parsing, before any receiver thread or sender exists, so all of
            // them inherit the mask unless --sender-cpus gives the senders their own.
            if (!pin_to(value)) {
                std::fprintf(stderr, "cannot pin to CPUs %s\n", value);
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--reps N] [--scale F] [--out DIR] [--parts tli] [--targets a,b] "
                         "[--sizes 16,100,1000] [--rates 1000,10000,100000] [--sender-cpus LIST] "
                         "[--receiver-cpus LIST]\n",
                         argv[0]);
            return 2;
        }
    }
    // argc includes the program name, so complete pairs make it odd; an even value means that an
    // option lacks its value.
    if (argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: %s [--reps N] [--scale F] [--out DIR] [--parts tli] [--targets a,b] [--sizes "
                     "16,100,1000]\n",
                     argv[0]);
        return 2;
    }
    // Writing to a closed socket or pipe then returns an error instead of ending the process. An
    // ignored signal stays ignored across fork and exec, so the senders start with this setting
    // too.
    signal(SIGPIPE, SIG_IGN);
    g_sender_path = sender_path();
    if (!kHaveZmq) std::printf("zmq: not built (libzmq was not found), target skipped\n");
    bool ok = true;
    // The pass stands to the left of && so that it runs even after an earlier one has failed. The
    // passes keep this order however the letters in --parts are arranged.
    if (options.parts.find('t') != std::string::npos) ok = throughput_pass(options) && ok;
    if (options.parts.find('l') != std::string::npos) ok = latency_pass(options) && ok;
    if (options.parts.find('i') != std::string::npos) ok = idle_pass(options) && ok;
    std::printf("%s\n", ok ? "all runs checked: counts, order and checksums intact" : "SOME RUNS FAILED");
    return ok ? 0 : 1;
}
