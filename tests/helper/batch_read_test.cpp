// The bindings' batched read on its own, over a scripted read function in
// place of the library's ovra_client_read.
#include "ovra_batch_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// What the scripted read answers, call by call; the timeouts it was asked for.
struct Script {
    // The front message is the next one answered. A message that does not fit the buffer stays
    // queued, so the same one is offered again.
    std::deque<std::vector<uint8_t>> queued;
    ovra_result when_empty = OVRA_CLIENT_TIMEOUT;
    std::vector<uint32_t> timeouts;
};
// The read function is a plain function pointer with no argument for test state, so the script is
// reached through this global, which the fixture sets for the length of one test.
Script* script = nullptr;

// Records the timeout before anything else, so calls that find the queue empty are counted in
// timeouts too.
ovra_result scripted_read(ovra_client*, uint32_t, uint8_t* buffer, uint32_t buffer_size, uint32_t* out_length,
                          uint32_t timeout_ms) {
    script->timeouts.push_back(timeout_ms);
    if (script->queued.empty()) return script->when_empty;
    const std::vector<uint8_t>& front = script->queued.front();
    *out_length = static_cast<uint32_t>(front.size());
    if (front.size() > buffer_size) return OVRA_CLIENT_BUFFER_TOO_SMALL;
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!front.empty()) std::memcpy(buffer, front.data(), front.size());
    script->queued.pop_front();
    return OVRA_CLIENT_OK;
}

// A made-up non-null handle; scripted_read ignores it.
ovra_client* const kClient = reinterpret_cast<ovra_client*>(uintptr_t{16});

struct BatchRead : ::testing::Test {
    Script queue;
    void SetUp() override { script = &queue; }
    void TearDown() override { script = nullptr; }
    // Message i is filled with the byte i + 1, so neighbouring messages differ.
    void enqueue(uint32_t count, uint32_t length) {
        for (uint32_t i = 0; i < count; ++i) queue.queued.emplace_back(length, static_cast<uint8_t>(i + 1));
    }
};

TEST_F(BatchRead, WaitsOnlyForTheFirstMessageAndRecordsEachEnd) {
    // The empty message in the middle still counts as one: its end repeats the previous one,
    // giving 3, 3, 5. A fourth read then finds the queue empty and ends the batch, hence four
    // timeouts for three messages.
    queue.queued = {{1, 2, 3}, {}, {4, 5}};
    std::vector<uint8_t> buffer(4096);
    std::vector<uint32_t> ends(8);
    // Starts at a wrong value, so a count that is never written fails the check.
    uint32_t count = 99;
    ASSERT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 4096, ends.data(), 8, &count, 250),
              OVRA_CLIENT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ((std::vector<uint32_t>{ends[0], ends[1], ends[2]}), (std::vector<uint32_t>{3, 3, 5}));
    EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5)),
              (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The first read waits as asked, the rest take only what is queued.
    EXPECT_EQ(queue.timeouts, (std::vector<uint32_t>{250, 0, 0, 0}));
}

TEST_F(BatchRead, StopsWhereTheBufferCannotHoldALargestMessageOrTheCountIsReached) {
    struct Case {
        uint32_t buffer_size;
        uint32_t max_messages;
        // For 4096 bytes and 64 messages: after 30 messages 1096 bytes are left, enough for a
        // largest payload of 1000, so a 31st is read; then 996 are left and the batch ends.
        uint32_t expected;
    };
    // 100-byte messages: another read is made only while the buffer has room
    // for a largest payload (1100 bytes: after the first, not after the
    // second), or until the count is reached.
    for (const Case& row : {Case{1000, 16, 1}, Case{1099, 16, 1}, Case{1100, 16, 2}, Case{4096, 64, 31},
                            Case{4096, 5, 5}, Case{4096, 1, 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << "buffer " << row.buffer_size << ", at most " << row.max_messages);
        queue.queued.clear();
        queue.timeouts.clear();
        // More messages than any row takes, so the buffer or the count ends the batch, not an
        // empty queue.
        enqueue(64, 100);
        std::vector<uint8_t> buffer(row.buffer_size);
        std::vector<uint32_t> ends(row.max_messages);
        uint32_t count = 0;
        ASSERT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), row.buffer_size, ends.data(),
                                  row.max_messages, &count, 0),
                  OVRA_CLIENT_OK);
        EXPECT_EQ(count, row.expected);
        // Ends are running offsets into the buffer, not lengths: two messages end at 100 and 200.
        EXPECT_EQ(ends[count - 1], 100 * count);
        // What left the queue is exactly what was counted, so no message was read and then lost.
        EXPECT_EQ(queue.queued.size(), 64u - count);
    }
}

TEST_F(BatchRead, AFirstReadThatTakesNothingIsTheAnswer) {
    for (const ovra_result result : {OVRA_CLIENT_TIMEOUT, OVRA_CLIENT_STOPPED, OVRA_CLIENT_INVALID_STATE}) {
        queue.when_empty = result;
        std::vector<uint8_t> buffer(2048);
        uint32_t ends[4];
        uint32_t count = 7;
        EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 2048, ends, 4, &count, 10),
                  result);
        EXPECT_EQ(count, 0u);
    }
    // A later failure ends the batch but keeps what it took.
    enqueue(2, 10);
    // The third read answers this, yet the call returns OK with the two messages already taken.
    queue.when_empty = OVRA_CLIENT_STOPPED;
    std::vector<uint8_t> buffer(8192);
    uint32_t ends[8];
    uint32_t count = 0;
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 8192, ends, 8, &count, 10),
              OVRA_CLIENT_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(BatchRead, RefusedArgumentsTakeNothing) {
    enqueue(4, 10);
    std::vector<uint8_t> buffer(2048);
    uint32_t ends[4];
    uint32_t count = 5;
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 2048, ends, 4, nullptr, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_read_batch(nullptr, kClient, 1, buffer.data(), 2048, ends, 4, &count, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    // The call without a read function was refused but still set the count to zero, replacing the
    // 5.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, nullptr, 2048, ends, 4, &count, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 2048, nullptr, 4, &count, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), 2048, ends, 0, &count, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    // One byte short of a largest payload is refused outright, although the queued messages of 10
    // bytes would fit.
    EXPECT_EQ(ovra_read_batch(scripted_read, kClient, 1, buffer.data(), OVRA_MAX_PAYLOAD_BYTES - 1, ends, 4,
                              &count, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    // No refused call got as far as a read, so the arguments are checked before the first one.
    EXPECT_TRUE(queue.timeouts.empty());
    EXPECT_EQ(queue.queued.size(), 4u);
}

}  // namespace
