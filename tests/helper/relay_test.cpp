// The bindings' message relay on its own: a test thread as the library's
// dispatcher (the relay's on_message) and another as the reader, following
// the view's protocol as the .NET reader does.
#include "ovra_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStreamMessages = 20000;
#else
constexpr uint64_t kStreamMessages = 300000;
#endif

struct RelayDeleter {
    void operator()(ovra_relay* relay) const { ovra_relay_destroy(relay); }
};
using RelayPtr = std::unique_ptr<ovra_relay, RelayDeleter>;

RelayPtr make_relay(uint32_t bytes, uint32_t messages, std::vector<uint32_t> ids = {7}) {
    return RelayPtr(ovra_relay_create(static_cast<uint32_t>(ids.size()), ids.data(), bytes, messages));
}

// A payload of length bytes whose every byte is derived from the sequence number.
void fill(std::vector<uint8_t>& payload, uint64_t sequence, uint32_t length) {
    payload.resize(length);
    for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(sequence * 31 + i);
}

uint32_t length_of(uint64_t sequence) {
    // 0, small, just under and over a cache line, and the largest, in a pattern that does not divide the
    // ring.
    static const uint32_t lengths[] = {0, 1, 16, 59, 60, 61, 100, 333, 999, 1000, 24};
    return lengths[sequence % (sizeof lengths / sizeof lengths[0])];
}

// The reader: takes records as the view's protocol says; returns the number taken, or stops at the first
// wrong one.
uint64_t read_stream(ovra_relay* relay, uint64_t count, std::string& fault) {
    ovra_relay_view view{};
    if (ovra_relay_get_view(relay, 0, &view) != 1) {
        fault = "no view";
        return 0;
    }
    const uint64_t mask = view.capacity_bytes - 1;
    uint64_t position = __atomic_load_n(view.read_position, __ATOMIC_ACQUIRE);
    uint64_t handled = __atomic_load_n(view.handled, __ATOMIC_ACQUIRE);
    uint64_t taken = 0;
    std::vector<uint8_t> expected;
    while (taken < count) {
        const uint64_t end = __atomic_load_n(view.write_position, __ATOMIC_ACQUIRE);
        if (end == position) {
            ovra_relay_wait(relay, 0, position, 50);
            continue;
        }
        while (position != end) {
            const uint32_t offset = static_cast<uint32_t>(position & mask);
            uint32_t length = 0;
            std::memcpy(&length, view.records + offset, 4);
            if (length == OVRA_RELAY_WRAP) {
                position += mask + 1 - offset;
                continue;
            }
            fill(expected, taken, length_of(taken));
            if (length != expected.size() ||
                (length > 0 && std::memcmp(view.records + offset + 4, expected.data(), length) != 0)) {
                fault = "record " + std::to_string(taken) + " has length " + std::to_string(length) +
                        " or bytes other than written";
                ovra_relay_set_closed(relay, 1);  // the writer no longer waits for room
                return taken;
            }
            position += (4u + length + 7u) & ~7u;
            ++taken;
            __atomic_store_n(view.read_position, position, __ATOMIC_RELEASE);
            __atomic_store_n(view.handled, ++handled, __ATOMIC_RELEASE);
            if (__atomic_load_n(view.producer_waiting, __ATOMIC_RELAXED) != 0)
                ovra_relay_wake_producer(relay, 0);
        }
    }
    return taken;
}

TEST(Relay, AStreamOfEverySizeArrivesWholeAndInOrderAcrossWrapsAndFullRings) {
    // The smallest ring (4 KiB, at most 16 records): it wraps every few
    // records and is full most of the time, so both sides sleep and wake.
    for (const uint32_t messages : {16u, 1024u}) {
        SCOPED_TRACE("at most " + std::to_string(messages) + " records");
        RelayPtr relay = make_relay(4096, messages);
        ASSERT_NE(relay, nullptr);
        const ovra_client_message_callback on_message = ovra_relay_message_callback();
        std::string fault;
        uint64_t taken = 0;
        std::thread reader([&] { taken = read_stream(relay.get(), kStreamMessages, fault); });
        std::vector<uint8_t> payload;
        for (uint64_t sequence = 0; sequence < kStreamMessages; ++sequence) {
            fill(payload, sequence, length_of(sequence));
            on_message(relay.get(), 7, payload.data(), static_cast<uint32_t>(payload.size()));
        }
        reader.join();
        EXPECT_EQ(fault, "");
        EXPECT_EQ(taken, kStreamMessages);
        uint64_t held = 1, dropped = 1;
        ASSERT_EQ(ovra_relay_counts(relay.get(), 0, &held, &dropped), 1);
        EXPECT_EQ(held, 0u);
        EXPECT_EQ(dropped, 0u);
    }
}

TEST(Relay, AClosedFullRelayDropsAndCountsInsteadOfWaiting) {
    RelayPtr relay = make_relay(4096, 4);
    ASSERT_NE(relay, nullptr);
    const ovra_client_message_callback on_message = ovra_relay_message_callback();
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 4; ++i) on_message(relay.get(), 7, payload, sizeof payload);
    // Full by its record bound: an open relay would wait here for the reader.
    ovra_relay_set_closed(relay.get(), 1);
    const auto started = std::chrono::steady_clock::now();
    on_message(relay.get(), 7, payload, sizeof payload);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "a closed relay does not wait";
    uint64_t held = 0, dropped = 0;
    ASSERT_EQ(ovra_relay_counts(relay.get(), 0, &held, &dropped), 1);
    EXPECT_EQ(held, 4u);
    EXPECT_EQ(dropped, 1u);
    // A message for an endpoint it does not serve, or too long, is ignored.
    std::vector<uint8_t> long_payload(OVRA_MAX_PAYLOAD_BYTES + 1);
    on_message(relay.get(), 8, payload, sizeof payload);
    on_message(relay.get(), 7, long_payload.data(), static_cast<uint32_t>(long_payload.size()));
    ASSERT_EQ(ovra_relay_counts(relay.get(), 0, &held, &dropped), 1);
    EXPECT_EQ(held, 4u);
    EXPECT_EQ(dropped, 1u);
    // A discard (before a start) empties it and says how many it threw away.
    EXPECT_EQ(ovra_relay_discard(relay.get(), 0), 4u);
    ASSERT_EQ(ovra_relay_counts(relay.get(), 0, &held, &dropped), 1);
    EXPECT_EQ(held, 0u);
    ovra_relay_view view{};
    ASSERT_EQ(ovra_relay_get_view(relay.get(), 0, &view), 1);
    EXPECT_EQ(*view.read_position, *view.write_position);
}

TEST(Relay, AWaitEndsWithARecordWithTheTimeOrWithClosing) {
    RelayPtr relay = make_relay(4096, 16, {1, 2});
    ASSERT_NE(relay, nullptr);
    ovra_relay_view view{};
    ASSERT_EQ(ovra_relay_get_view(relay.get(), 1, &view), 1);
    EXPECT_EQ(ovra_relay_wait(relay.get(), 1, 0, 0), 0) << "nothing written, no wait";
    EXPECT_EQ(ovra_relay_wait(relay.get(), 1, 0, 20), 0) << "the time runs out";

    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        while (ovra_relay_wait(relay.get(), 1, 0, 50) == 0) {
        }
        woken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint8_t payload[3] = {9, 9, 9};
    ovra_relay_message_callback()(relay.get(), 2, payload, sizeof payload);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(*view.write_position, 8u) << "one record of 4 + 3 bytes, padded to 8";
    ovra_relay_view other{};
    ASSERT_EQ(ovra_relay_get_view(relay.get(), 0, &other), 1);
    EXPECT_EQ(*other.write_position, 0u) << "endpoint 1 got nothing";

    ovra_relay_set_closed(relay.get(), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ovra_relay_wait(relay.get(), 0, 0, 60000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
        << "a closed relay does not wait";
}

TEST(Relay, CreateRefusesWhatItCannotServe) {
    const uint32_t ids[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        uint32_t count;
        const uint32_t* ids;
        uint32_t bytes;
        uint32_t messages;
    };
    const Case cases[] = {
        {"no endpoint", 0, ids, 4096, 16},        {"four endpoints", 4, ids, 4096, 16},
        {"no ids", 1, nullptr, 4096, 16},         {"below 4 KiB", 1, ids, 2048, 16},
        {"not a power of two", 1, ids, 6144, 16}, {"above 1 GiB", 1, ids, 0x80000000u, 16},
        {"no records", 1, ids, 4096, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ovra_relay_create(c.count, c.ids, c.bytes, c.messages), nullptr) << c.what;
    ovra_relay_destroy(nullptr);
    ovra_relay_view view{};
    EXPECT_EQ(ovra_relay_get_view(nullptr, 0, &view), 0);
    RelayPtr relay = make_relay(4096, 16, {1, 2, 3});
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(ovra_relay_get_view(relay.get(), 3, &view), 0) << "index past the endpoints";
    EXPECT_EQ(ovra_relay_get_view(relay.get(), 2, &view), 1);
    EXPECT_EQ(view.capacity_bytes, 4096u);
    EXPECT_EQ(view.capacity_messages, 16u);
}

}  // namespace
