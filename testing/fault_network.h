// The test side of scripts/test_network.sh: where the server host is, and
// requests for faults on the link, served by the script's agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "testing/test_time.h"

namespace ovra::network {

class FaultNetwork {
public:
    // The network described by the environment the script sets, or nothing
    // when the test runs elsewhere.
    static std::optional<FaultNetwork> from_environment();

    const std::string& server_host() const { return server_host_; }
    uint16_t hold_port() const { return hold_port_; }
    uint16_t stream_port() const { return stream_port_; }
    // Keep-alive probes the client host's system sends before it gives up.
    uint32_t keepalive_probes() const { return keepalive_probes_; }

    // Sends one request ("partition both", "loss 5", "heal", ...) and waits
    // for the agent's answer. True when the agent applied it; `reply` gets
    // the text after "ok", or the whole answer on failure.
    bool request(const std::string& words, std::string* reply = nullptr);

private:
    std::string control_;
    std::string server_host_;
    uint16_t hold_port_ = 0;
    uint16_t stream_port_ = 0;
    uint32_t keepalive_probes_ = 0;
};

// True in a Windows build that runs under Wine.
bool running_under_wine();

constexpr const char* kNeedsFaultNetwork =
    "needs the two-host test network that scripts/test_network.sh builds (OVRA_NET_CONTROL unset)";

}  // namespace ovra::network
