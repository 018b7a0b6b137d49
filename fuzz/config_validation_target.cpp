// Fuzz target: configuration validation fed records built from the input (a
// configuration, up to three endpoint records and their host texts),
// compared with a separate reading of the rules; an accepted configuration
// must also make a client that destroy frees.
//
// Input: a stream of bytes read front to back. Each field takes one selector
// byte: keep the valid value, take a boundary value, or take four raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/config_validation.h"
#include "fuzz_check.h"
#include "ovra_tcp_client.h"

namespace {

// Reads past the end give zero, so an input of any length builds a complete record and the same
// bytes always build the same one. A zero selector keeps the valid value, so an empty input
// describes an acceptable configuration with one endpoint.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        // The first byte is the lowest: 01 02 00 00 gives 513. The cast comes before the shift so
        // that the top byte is not shifted into the sign bit of an int.
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    // A field: the valid value, a value near a bound, or raw bytes.
    uint32_t field(uint32_t valid, std::initializer_list<uint32_t> bounds) {
        // Of 256 selectors, 160 keep the valid value, 80 take a bound and 16 take raw bytes, so
        // many records get past the early rules. With four bounds, selector 163 picks index 3, the
        // last one.
        const uint8_t selector = byte();
        if (selector < 160) return valid;
        if (selector < 240 && bounds.size() != 0) return bounds.begin()[selector % bounds.size()];
        return u32();
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

constexpr uint32_t kMaxToken = 1048576;
// Room for the largest token an accepted configuration may name.
uint8_t token_bytes[kMaxToken + 1];

// These texts are compared with the validator's reason character by character, so a change of
// wording there has to be repeated here. Entries 4 and 5 are equal because a null endpoint array
// and a count out of range share one text.
const char* const kTexts[] = {
    nullptr,
    "config is null",
    "config struct_size is too small",
    "unsupported ABI version",
    "endpoint_count must be between 1 and 3",
    "endpoint_count must be between 1 and 3",
    "queue_capacity_messages is outside the supported range",
    "queue_full_policy is invalid",
    "receive_chunk_bytes must be between 4096 and 4194304",
    "socket_receive_buffer_bytes is invalid",
    "one or more timeout/reconnect/keepalive values are invalid",
    "one or more timeout/reconnect/keepalive values are too large",
};
const char* const kEndpointTexts[] = {
    "endpoint struct_size is too small",   "endpoint host is invalid",
    "endpoint port must not be zero",      "endpoint token pointer is null",
    "endpoint token is larger than 1 MiB", "endpoint client_id values must be unique",
};

// The rules read afresh: the text of the first that fails, or null.
const char* expected_rejection(const ovra_client_config& c) {
    // The order of the tests is part of what is compared: a record that breaks several rules must
    // be rejected for the earliest. Sizes above 104 pass.
    if (c.struct_size < 104) return kTexts[2];
    if (c.abi_version != 1) return kTexts[3];
    if (c.endpoints == nullptr) return kTexts[4];
    if (c.endpoint_count < 1 || c.endpoint_count > 3) return kTexts[5];
    if (c.queue_capacity_messages < 1 || c.queue_capacity_messages > 1048576) return kTexts[6];
    if (c.queue_full_policy > 2) return kTexts[7];
    if (c.receive_chunk_bytes < 4096 || c.receive_chunk_bytes > 4194304) return kTexts[8];
    if (c.socket_receive_buffer_bytes < 1 || c.socket_receive_buffer_bytes > 2147483647u) return kTexts[9];
    // stable_connection_ms may be zero, so it is not tested here. A maximum delay below the
    // initial one is caught before the upper limits: an initial delay of 2147483648 with a maximum
    // of 3000 gives text 10, not 11.
    if (c.connect_timeout_ms == 0 || c.token_send_timeout_ms == 0 || c.poll_interval_ms == 0 ||
        c.reconnect_initial_delay_ms == 0 || c.reconnect_max_delay_ms < c.reconnect_initial_delay_ms ||
        c.keepalive_time_ms == 0 || c.keepalive_interval_ms == 0 || c.keepalive_probe_count == 0) {
        return kTexts[10];
    }
    const uint32_t big = 2147483647u;
    if (c.connect_timeout_ms > big || c.token_send_timeout_ms > big || c.poll_interval_ms > big ||
        c.reconnect_initial_delay_ms > big || c.reconnect_max_delay_ms > big ||
        c.stable_connection_ms > big || c.keepalive_time_ms > 86400000u ||
        c.keepalive_interval_ms > 86400000u || c.keepalive_probe_count > 255) {
        return kTexts[11];
    }
    // Only the first endpoint_count records are read, and the count is already known to be 1 to 3.
    // All rules of one endpoint come before those of the next.
    for (uint32_t i = 0; i < c.endpoint_count; ++i) {
        const ovra_client_endpoint_config& e = c.endpoints[i];
        if (e.struct_size < 40) return kEndpointTexts[0];
        if (e.host == nullptr || e.host[0] == '\0' || std::strlen(e.host) > 255) return kEndpointTexts[1];
        if (e.port == 0) return kEndpointTexts[2];
        // A null token is fine when its length is zero. With a null token and an excessive length,
        // the pointer text wins.
        if (e.token_length != 0 && e.token == nullptr) return kEndpointTexts[3];
        if (e.token_length > kMaxToken) return kEndpointTexts[4];
        // Looking only at earlier endpoints reports a duplicate at the later one, after that
        // endpoint's own fields have passed.
        for (uint32_t j = 0; j < i; ++j) {
            if (c.endpoints[j].client_id == e.client_id) return kEndpointTexts[5];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    ovra_client_config config;
    ovra_client_config_init(&config);
    ovra_client_endpoint_config endpoints[3];
    // The endpoint records point into these strings, so they must live until the last call that
    // reads the configuration.
    std::string hosts[3];
    for (uint32_t i = 0; i < 3; ++i) {
        ovra_client_endpoint_config_init(&endpoints[i]);
        endpoints[i].struct_size = in.field(40, {0, 39, 41, 0xFFFFFFFFu});
        endpoints[i].client_id = in.field(i, {0, 1, 2, 0xFFFFFFFFu});
        // The host text: up to 300 bytes from the input, NULs included.
        const uint8_t host_pick = in.byte();
        // Below 128 the host is the nine-character address; from 128 to 199 it has 255 or 256
        // characters, either side of the limit; from 200 another byte gives the length.
        const std::size_t host_length = host_pick < 128   ? 9
                                        : host_pick < 200 ? 255 + (host_pick & 1)
                                                          : in.byte();
        for (std::size_t k = 0; k < host_length; ++k) {
            // A zero byte becomes 'h', so strlen sees the full chosen length. The byte is consumed
            // even when the fixed address is used.
            const uint8_t b = in.byte();
            hosts[i].push_back(host_pick < 128 ? "127.0.0.1"[k] : static_cast<char>(b == 0 ? 'h' : b));
        }
        // Picks 250 to 254 give an empty host and 255 a null one. The pointer is taken only once
        // the text is final, since growing the string could move it.
        if (host_pick >= 250) hosts[i].clear();
        endpoints[i].host = host_pick == 255 ? nullptr : hosts[i].c_str();
        endpoints[i].port = static_cast<uint16_t>(in.field(7000 + i, {0, 1, 65535}));
        // Lengths beyond kMaxToken exceed token_bytes, but they occur only in configurations that
        // must be rejected.
        endpoints[i].token_length = in.field(i * 3, {0, 1, kMaxToken, kMaxToken + 1, 0xFFFFFFFFu});
        endpoints[i].token = in.byte() >= 240 ? nullptr : token_bytes;
    }
    config.struct_size = in.field(104, {0, 103, 105, 0xFFFFFFFFu});
    config.abi_version = in.field(1, {0, 2, 0xFFFFFFFFu});
    // The inner byte is consumed before the field's own selector, because arguments are evaluated
    // before the call.
    config.endpoint_count = in.field(1 + in.byte() % 3, {0, 1, 3, 4, 0xFFFFFFFFu});
    config.endpoints = in.byte() >= 250 ? nullptr : endpoints;
    config.queue_capacity_messages = in.field(1 + in.byte() % 16, {0, 1, 1048576, 1048577, 0xFFFFFFFFu});
    config.queue_full_policy = in.field(in.byte() % 3, {0, 2, 3, 0xFFFFFFFFu});
    config.receive_chunk_bytes = in.field(4096, {4095, 4096, 4194304, 4194305});
    config.socket_receive_buffer_bytes = in.field(65536, {0, 1, 2147483647u, 2147483648u});
    uint32_t* times[] = {&config.connect_timeout_ms,     &config.token_send_timeout_ms,
                         &config.poll_interval_ms,       &config.reconnect_initial_delay_ms,
                         &config.reconnect_max_delay_ms, &config.stable_connection_ms};
    // The valid value is the default left by ovra_client_config_init. The two reconnect delays are
    // drawn independently, so a maximum below the initial delay can occur.
    for (uint32_t* value : times) *value = in.field(*value, {0, 1, 2147483647u, 2147483648u, 0xFFFFFFFFu});
    config.keepalive_time_ms = in.field(config.keepalive_time_ms, {0, 1, 86400000u, 86400001u});
    config.keepalive_interval_ms = in.field(config.keepalive_interval_ms, {0, 1, 86400000u, 86400001u});
    config.keepalive_probe_count = in.field(config.keepalive_probe_count, {0, 1, 255, 256});

    const char* want = expected_rejection(config);
    const ovra::ConfigVerdict verdict = ovra::validate_config(&config);
    OVRA_FUZZ_CHECK(verdict.accepted == (want == nullptr), "accept or reject as the rules say");
    OVRA_FUZZ_CHECK(want == nullptr || (verdict.reason != nullptr && std::strcmp(verdict.reason, want) == 0),
                    "the first failing rule decides");
    OVRA_FUZZ_CHECK(ovra::validate_config(nullptr).accepted == false, "a null configuration is rejected");

    // Creating allocates the rings: only where that stays small.
    const bool small = config.queue_capacity_messages <= 1024 && config.receive_chunk_bytes <= 65536;
    // A rejected configuration is passed to create whatever its sizes.
    if (want != nullptr || small) {
        // The handle starts as a non-null marker, so finding null after a rejection proves that
        // create cleared it. The marker is never used as a client.
        ovra_client* client = reinterpret_cast<ovra_client*>(&config);
        const ovra_result created = ovra_client_create(&config, &client);
        if (want != nullptr) {
            OVRA_FUZZ_CHECK(created == OVRA_CLIENT_INVALID_ARGUMENT && client == nullptr,
                            "a rejected configuration makes no client");
        } else {
            OVRA_FUZZ_CHECK(created == OVRA_CLIENT_OK && client != nullptr,
                            "an accepted configuration makes a client");
            // Acceptance guarantees at least one endpoint, so reading endpoints[0] is valid here.
            // The client is never started, so the statistics are read from an idle one.
            ovra_client_stats stats;
            ovra_client_stats_init(&stats);
            OVRA_FUZZ_CHECK(
                ovra_client_get_stats(client, config.endpoints[0].client_id, &stats) == OVRA_CLIENT_OK &&
                    stats.queue_capacity_messages == config.queue_capacity_messages,
                "the client has the configured endpoints");
            OVRA_FUZZ_CHECK(ovra_client_destroy(client) == OVRA_CLIENT_OK, "destroy frees the client");
        }
    }
    return 0;
}
