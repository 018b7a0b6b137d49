/*
 * Finds the two-host test network through environment variables and passes fault requests to an
 * agent through files in a control directory. from_environment gives a FaultNetwork only when its
 * settings are usable. request then writes a file there, renames it into view and polls for a
 * reply with the same base name. The caller's thread is blocked until the reply arrives or the
 * time limit ends.
 */
#include "testing/fault_network.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#else
#include <unistd.h>
#endif

namespace ovra::network {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

unsigned long number_of(const char* name) {
    return std::strtoul(environment(name).c_str(), nullptr, 10);
}

long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// Wine shows the Unix file system as drive Z:.
std::string native_path(const std::string& unix_path) {
#ifdef _WIN32
    return "Z:" + unix_path;
#else
    return unix_path;
#endif
}

}  // namespace

std::optional<FaultNetwork> FaultNetwork::from_environment() {
    FaultNetwork network;
    const std::string control = environment("OVRA_NET_CONTROL");
    network.server_host_ = environment("OVRA_NET_SERVER_HOST");
    const unsigned long hold = number_of("OVRA_NET_HOLD_PORT"), stream = number_of("OVRA_NET_STREAM_PORT");
    network.keepalive_probes_ = static_cast<uint32_t>(number_of("OVRA_NET_KEEPALIVE_PROBES"));
    // number_of gives 0 for an unset or non-numeric variable, so the zero tests also catch missing
    // settings. The ports are checked while still unsigned long, because the casts below would
    // turn 65537 into 1.
    if (control.empty() || network.server_host_.empty() || hold == 0 || hold > 65535 || stream == 0 ||
        stream > 65535 || network.keepalive_probes_ == 0) {
        return std::nullopt;
    }
    network.control_ = native_path(control);
    network.hold_port_ = static_cast<uint16_t>(hold);
    network.stream_port_ = static_cast<uint16_t>(stream);
    return network;
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll.dll exports wine_get_version and the one of Windows does not.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool FaultNetwork::request(const std::string& words, std::string* reply) {
    // Unique among every test process of the run; ordered within this one.
    static std::atomic<unsigned> sequence{0};
    char name[64];
    // Process 1234 names its first request 00001234-00000001; the zero padding makes name order
    // follow request order.
    std::snprintf(name, sizeof name, "%08ld-%08u", process_id(), ++sequence);
    const std::string base = control_ + "/" + name;
    {
        // Binary: the agent reads Unix lines.
        std::ofstream out(base + ".request.tmp", std::ios::binary);
        // The enclosing block closes the stream, and so flushes it, before the rename below.
        out << words << "\n";
        if (!out) {
            if (reply != nullptr) *reply = "cannot write " + base + ".request.tmp";
            return false;
        }
    }
    // The agent looks only for the final name, so it never reads half a request.
    if (std::rename((base + ".request.tmp").c_str(), (base + ".request").c_str()) != 0) {
        if (reply != nullptr) *reply = "cannot rename " + base + ".request.tmp";
        return false;
    }

    const auto deadline = support::Clock::now() + support::scaled(support::milliseconds(20000));
    while (support::Clock::now() < deadline) {
        std::ifstream in(base + ".reply");
        if (in) {
            std::string answer;
            std::getline(in, answer);
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            // Windows refuses to delete a file that is still open here, so the stream closes
            // first.
            in.close();
            std::remove((base + ".reply").c_str());
            const bool ok = answer.rfind("ok", 0) == 0;
            // "ok loss 5" gives "loss 5", without the separator at index 2; a bare "ok" gives an
            // empty text.
            if (reply != nullptr) *reply = ok ? answer.substr(answer.size() > 2 ? 3 : 2) : answer;
            return ok;
        }
        std::this_thread::sleep_for(support::milliseconds(10));
    }
    if (reply != nullptr) *reply = "no answer to '" + words + "'";
    return false;
}

}  // namespace ovra::network
