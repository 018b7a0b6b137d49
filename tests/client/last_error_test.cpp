/*
 * Checks the text of a client's last error as seen through ovra_client_copy_last_error and the
 * fixture's last_error(). The tests write the text directly through internals(), without provoking
 * a real failure, and then read it back: empty, cut to the buffer, under a concurrent writer, and
 * after calls that are refused. The size returned counts the closing NUL, so an empty text needs 1
 * byte.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "testing/client_fixture.h"

namespace ovra {
namespace {

TEST(LastError, EmptyOnAFreshClientAndForANullHandle) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults();
    ovra::support::TestClient handle(builder);
    char buffer[512];
    // The filler makes the NUL at index 0 proof that the call wrote it. It is put back before the
    // second call for the same reason.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(ovra_client_copy_last_error(handle.get(), buffer, sizeof(buffer)), 1u);
    EXPECT_EQ(buffer[0], '\0');
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(ovra_client_copy_last_error(nullptr, buffer, sizeof(buffer)), 1u);
    EXPECT_EQ(buffer[0], '\0');
    // With no buffer and size 0 the call is a pure size query.
    EXPECT_EQ(ovra_client_copy_last_error(nullptr, nullptr, 0), 1u);
}

TEST(LastError, CopyTruncatesAndReportsTheSizeNeeded) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults();
    ovra::support::TestClient handle(builder);
    const std::string text = "client 7 failed";  // 15 bytes
    handle.internals().last_error().set_last_error(text);

    struct Case {
        uint32_t buffer_size;
        bool null_buffer;
        const char* expected;  // null: nothing written
    };
    // The size reported is 15 + 1 = 16 in all rows, however little fits, so a caller can allocate
    // that much and ask again. With 15 bytes there is room for 14 characters and the NUL.
    const Case cases[] = {
        {512, false, "client 7 failed"},
        {16, false, "client 7 failed"},  // exactly length + 1
        {15, false, "client 7 faile"},   // one short loses the last byte
        {1, false, ""},
        {0, false, nullptr},
        {512, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer_size);
        char buffer[512];
        std::memset(buffer, 'x', sizeof(buffer));
        const uint32_t needed =
            ovra_client_copy_last_error(handle.get(), c.null_buffer ? nullptr : buffer, c.buffer_size);
        EXPECT_EQ(needed, 16u);
        if (c.expected == nullptr) {
            EXPECT_EQ(buffer[0], 'x');
        } else {
            EXPECT_STREQ(buffer, c.expected);
            // For the 15-byte row the NUL is at index 14, so index 15 must still hold the filler.
            EXPECT_EQ(buffer[std::strlen(c.expected) + 1], 'x') << "nothing written past the NUL";
        }
    }
}

TEST(LastError, LatestWriterWinsAndCopiesAreWhole) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults();
    ovra::support::TestClient handle(builder);
    Client& client = handle.internals();
    // The two texts differ in length as well as in letter, so a copy mixing an old and a new text
    // would equal neither.
    const std::string a(300, 'a');
    const std::string b(200, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) client.last_error().set_last_error(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        const std::string seen = handle.last_error();
        // Empty is allowed because the reader may get in before the first write.
        ASSERT_TRUE(seen.empty() || seen == a || seen == b);
    }
    writer.join();
    client.last_error().set_last_error("last");
    EXPECT_EQ(handle.last_error(), "last");
}

TEST(LastError, RejectedCallsLeaveTheTextAlone) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults();
    ovra::support::TestClient handle(builder);
    handle.internals().last_error().set_last_error("kept");
    uint32_t length = 0;
    uint8_t buffer[16];
    EXPECT_EQ(ovra_client_read(handle.get(), 99, buffer, sizeof(buffer), &length, 0),
              OVRA_CLIENT_INVALID_ARGUMENT);
    // Endpoint 0 exists, but the client was never started, so the read is refused as stopped and
    // not as a bad argument.
    EXPECT_EQ(ovra_client_read(handle.get(), 0, buffer, sizeof(buffer), &length, 0), OVRA_CLIENT_STOPPED);
    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    stats.struct_size = 10;
    EXPECT_EQ(ovra_client_get_stats(handle.get(), 0, &stats), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(handle.last_error(), "kept");
}

}  // namespace
}  // namespace ovra
