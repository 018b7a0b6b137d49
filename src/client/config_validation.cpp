/*
 * Checks a client configuration field by field and returns at the first broken rule with a fixed
 * text for it. The client record's own fields are tested first, then the endpoint records in index
 * order. The sequence protects the reads: the config pointer and struct_size are tested before the
 * later fields, and the endpoint pointer and count before the loop indexes the array. No state is
 * kept between calls.
 */
#include "client/config_validation.h"

#include <cstddef>
#include <cstdint>

namespace ovra {
namespace {

constexpr uint32_t kConfigRecordBytes = 104;
constexpr uint32_t kEndpointRecordBytes = 40;
constexpr uint32_t kMaxEndpoints = 3;
constexpr uint32_t kMaxQueueCapacity = 1048576;
constexpr uint32_t kMinReceiveChunk = 4096;
constexpr uint32_t kMaxReceiveChunk = 4194304;
constexpr uint32_t kMaxSigned32 = 2147483647u;
constexpr uint32_t kOneDayMs = 86400000u;
constexpr uint32_t kMaxProbeCount = 255;
constexpr uint32_t kMaxTokenBytes = 1048576;
// Counts the bytes before the NUL.
constexpr std::size_t kMaxHostBytes = 255;

// Only the pointer is stored, so reason must outlive the verdict; the callers here pass string
// literals.
ConfigVerdict reject(const char* reason) {
    return ConfigVerdict{false, reason};
}

bool host_is_valid(const char* host) {
    if (host == nullptr) return false;
    // The scan gives up at length 256, so an unterminated text is read no further than host[255];
    // 255 characters pass, 256 fail.
    std::size_t length = 0;
    while (length <= kMaxHostBytes && host[length] != '\0') ++length;
    return length >= 1 && length <= kMaxHostBytes;
}

ConfigVerdict validate_endpoint(const ovra_client_config& config, uint32_t index) {
    const ovra_client_endpoint_config& endpoint = config.endpoints[index];
    if (endpoint.struct_size < kEndpointRecordBytes) return reject("endpoint struct_size is too small");
    if (!host_is_valid(endpoint.host)) return reject("endpoint host is invalid");
    if (endpoint.port == 0) return reject("endpoint port must not be zero");
    // A null token pointer is accepted as long as its length is 0.
    if (endpoint.token_length != 0 && endpoint.token == nullptr) {
        return reject("endpoint token pointer is null");
    }
    if (endpoint.token_length > kMaxTokenBytes) return reject("endpoint token is larger than 1 MiB");
    // Comparing with earlier records only still covers each pair once: index 2 is compared with 0
    // and 1, index 0 with nothing.
    for (uint32_t earlier = 0; earlier < index; ++earlier) {
        if (config.endpoints[earlier].client_id == endpoint.client_id) {
            return reject("endpoint client_id values must be unique");
        }
    }
    return ConfigVerdict{true, nullptr};
}

}  // namespace

// Ties the literal sizes to the compiled records, so a field change that alters a size stops the
// build.
static_assert(sizeof(ovra_client_config) == kConfigRecordBytes, "configuration record layout");
static_assert(sizeof(ovra_client_endpoint_config) == kEndpointRecordBytes, "endpoint record layout");

ConfigVerdict validate_config(const ovra_client_config* config) noexcept {
    if (config == nullptr) return reject("config is null");
    const ovra_client_config& c = *config;
    // A larger struct_size passes; only a shorter record is refused.
    if (c.struct_size < kConfigRecordBytes) return reject("config struct_size is too small");
    if (c.abi_version != OVRA_CLIENT_ABI_VERSION) return reject("unsupported ABI version");
    if (c.endpoints == nullptr || c.endpoint_count < 1 || c.endpoint_count > kMaxEndpoints) {
        return reject("endpoint_count must be between 1 and 3");
    }
    if (c.queue_capacity_messages < 1 || c.queue_capacity_messages > kMaxQueueCapacity) {
        return reject("queue_capacity_messages is outside the supported range");
    }
    if (c.queue_full_policy > OVRA_QUEUE_FULL_DISCONNECT) return reject("queue_full_policy is invalid");
    if (c.receive_chunk_bytes < kMinReceiveChunk || c.receive_chunk_bytes > kMaxReceiveChunk) {
        return reject("receive_chunk_bytes must be between 4096 and 4194304");
    }
    if (c.socket_receive_buffer_bytes < 1 || c.socket_receive_buffer_bytes > kMaxSigned32) {
        return reject("socket_receive_buffer_bytes is invalid");
    }
    // stable_connection_ms is absent here, so 0 is accepted for it. The two reconnect delays may
    // be equal: 500 and 500 pass, 500 and 499 fail.
    if (c.connect_timeout_ms == 0 || c.token_send_timeout_ms == 0 || c.poll_interval_ms == 0 ||
        c.reconnect_initial_delay_ms == 0 || c.reconnect_max_delay_ms < c.reconnect_initial_delay_ms ||
        c.keepalive_time_ms == 0 || c.keepalive_interval_ms == 0 || c.keepalive_probe_count == 0) {
        return reject("one or more timeout/reconnect/keepalive values are invalid");
    }
    if (c.connect_timeout_ms > kMaxSigned32 || c.token_send_timeout_ms > kMaxSigned32 ||
        c.poll_interval_ms > kMaxSigned32 || c.reconnect_initial_delay_ms > kMaxSigned32 ||
        c.reconnect_max_delay_ms > kMaxSigned32 || c.stable_connection_ms > kMaxSigned32 ||
        c.keepalive_time_ms > kOneDayMs || c.keepalive_interval_ms > kOneDayMs ||
        c.keepalive_probe_count > kMaxProbeCount) {
        return reject("one or more timeout/reconnect/keepalive values are too large");
    }
    for (uint32_t index = 0; index < c.endpoint_count; ++index) {
        const ConfigVerdict verdict = validate_endpoint(c, index);
        if (!verdict.accepted) return verdict;
    }
    return ConfigVerdict{true, nullptr};
}

}  // namespace ovra
