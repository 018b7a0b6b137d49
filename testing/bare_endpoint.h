// One endpoint built the way a client builds it, with the running flag,
// event queue and last error that a client would hand it as fields here. No
// thread of the library runs; the test thread plays the network worker or
// the consumer, and running is set as if the client had been started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/last_error.h"
#include "common/stop_signal.h"
#include "delivery/event_queue.h"
#include "endpoint/endpoint.h"
#include "endpoint/polling_read.h"
#include "endpoint/statistics_copy.h"
#include "testing/client_fixture.h"

namespace ovra::support {

struct BareEndpoint {
    // Endpoint `index` of config; its log and state events are queued when
    // config routes them to a recorder (they are not delivered).
    explicit BareEndpoint(TestConfig& config, std::size_t index = 0)
        : BareEndpoint(config.config(), config.endpoint(index)) {}
    // An endpoint of TestConfig::with_defaults() with this capacity and policy.
    explicit BareEndpoint(uint32_t capacity, uint32_t policy = OVRA_QUEUE_FULL_BLOCK)
        : BareEndpoint(TestConfig::with_defaults(), capacity, policy) {}
    BareEndpoint(const ovra_client_config& config, const ovra_client_endpoint_config& record)
        : events(config.on_log != nullptr, config.on_state != nullptr),
          endpoint(EndpointServices{running, events, last_error, config.on_message, config.user_data},
                   copy_endpoint(record), settings_from(config), config.queue_capacity_messages) {
        running.set();
        events.reopen();
    }
    ~BareEndpoint() { stop(); }

    void stop() {
        running.clear();
        endpoint.ring.wake_sleepers();
    }

    // Reserves, stages and publishes one message holding `value` (length bytes, at
    // most 8 used); false when the ring is full.
    bool push(uint64_t value, uint32_t length = 8) {
        MessageSlot* slot = endpoint.ring.reserve_slot();
        if (slot == nullptr) return false;
        std::memcpy(slot->payload, &value, length < 8 ? length : 8);
        endpoint.ring.stage(slot, length);
        endpoint.ring.publish();
        return true;
    }

    ovra_result read(uint8_t* buffer, uint32_t size, uint32_t& length, uint32_t timeout_ms = 0) {
        return read_message(endpoint, buffer, size, length, timeout_ms);
    }

    ovra_client_stats stats() const {
        ovra_client_stats s;
        ovra_client_stats_init(&s);
        copy_statistics(endpoint, s);
        return s;
    }

private:
    BareEndpoint(TestConfig&& config, uint32_t capacity, uint32_t policy)
        : BareEndpoint(adjusted(config, capacity, policy), config.endpoint(0)) {}
    static const ovra_client_config& adjusted(TestConfig& config, uint32_t capacity, uint32_t policy) {
        config.config().queue_capacity_messages = capacity;
        config.config().queue_full_policy = policy;
        return config.config();
    }

public:
    StopSignal running;
    EventQueue events;
    LastError last_error;
    EndpointChannel endpoint;
};

}  // namespace ovra::support
