/*
 * Feeds a default client configuration, altered in at most a few fields per table row, to
 * validate_config and then to ovra_client_create, and checks that the two agree. A row gets a
 * fresh TestConfig, applies its change, compares the verdict's text with the expected one, then
 * creates and destroys a client from the same configuration. Since a rejection carries a single
 * text, rows that break two rules at once pin down the order of the rules. Two further tests cover
 * null arguments, a configuration straight from its init call, and a rejected create that must
 * leave the caller's records as they were.
 */
#include "client/config_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/client_fixture.h"

namespace ovra {
namespace {

// One row of the table: the starting configuration, the edit made to it and the outcome. To add a
// rule or a limit, add a row; the loop in RulesInTheirOrder needs no change.
struct ValidationCase {
    const char* name;
    // How many endpoint records the builder is made with, which can differ from the count under
    // test: "four endpoints" builds 3 records and then sets the config's own endpoint_count to 4.
    uint32_t endpoint_count;
    // Runs on the finished defaults just before validation. A pointer it stores in the
    // configuration must stay valid after it returns, because validate_config and
    // ovra_client_create read it later.
    std::function<void(ovra::support::TestConfig&)> change;
    const char* expected;  // the failing rule's text, or null when accepted
};

// The two sides of the host length limit: 255 bytes pass and 256 fail. They live at namespace
// scope because the rows store c_str() in an endpoint; a string local to the lambda would be gone
// before validation reads it.
const std::string kHost255(255, 'h');
const std::string kHost256(256, 'h');
// One byte more than 1 MiB (1048576 + 1). Both token size rows point here and differ in
// token_length alone, so even the oversized length stays inside real memory.
const std::vector<uint8_t> kToken(1048577, 0x5A);

// Also the answer for a null endpoints pointer, not just for a count outside the range. The texts
// here are compared with EXPECT_STREQ, so rewording one in the validator means changing it here
// too.
constexpr const char* kCount = "endpoint_count must be between 1 and 3";
// Covers zeros in the fields that must be positive, and a maximum reconnect delay below the
// initial one. stable_connection_ms is not among those fields: the row "stable 0" is accepted.
constexpr const char* kTimes = "one or more timeout/reconnect/keepalive values are invalid";
// Covers the upper limits, which differ by field: 2147483647 for the timeouts, delays and stable
// time, 86400000 for the keepalive times and 255 for the probe count.
constexpr const char* kLarge = "one or more timeout/reconnect/keepalive values are too large";
constexpr const char* kUnique = "endpoint client_id values must be unique";

// Limits are mostly tested in pairs, the last accepted value next to the first rejected one, such
// as chunk 4096 and 4095. Rows do not depend on each other's order, since none sees another's
// changes.
const ValidationCase kCases[] = {
    {"defaults with one endpoint", 1, [](ovra::support::TestConfig&) {}, nullptr},
    {"three endpoints", 3, [](ovra::support::TestConfig&) {}, nullptr},
    {"struct_size 103", 1, [](ovra::support::TestConfig& b) { b.config().struct_size = 103; },
     "config struct_size is too small"},
    {"struct_size 200", 1, [](ovra::support::TestConfig& b) { b.config().struct_size = 200; }, nullptr},
    {"abi version 2", 1, [](ovra::support::TestConfig& b) { b.config().abi_version = 2; }, "unsupported ABI version"},
    {"null endpoints", 1, [](ovra::support::TestConfig& b) { b.config().endpoints = nullptr; }, kCount},
    {"zero endpoints", 1, [](ovra::support::TestConfig& b) { b.config().endpoint_count = 0; }, kCount},
    {"four endpoints", 3, [](ovra::support::TestConfig& b) { b.config().endpoint_count = 4; }, kCount},
    {"capacity 1", 1, [](ovra::support::TestConfig& b) { b.config().queue_capacity_messages = 1; }, nullptr},
    {"capacity 0", 1, [](ovra::support::TestConfig& b) { b.config().queue_capacity_messages = 0; },
     "queue_capacity_messages is outside the supported range"},
    {"capacity 1048577", 1, [](ovra::support::TestConfig& b) { b.config().queue_capacity_messages = 1048577; },
     "queue_capacity_messages is outside the supported range"},
    {"policy 2", 1, [](ovra::support::TestConfig& b) { b.config().queue_full_policy = 2; }, nullptr},
    {"policy 3", 1, [](ovra::support::TestConfig& b) { b.config().queue_full_policy = 3; }, "queue_full_policy is invalid"},
    {"chunk 4096", 1, [](ovra::support::TestConfig& b) { b.config().receive_chunk_bytes = 4096; }, nullptr},
    {"chunk 4194304", 1, [](ovra::support::TestConfig& b) { b.config().receive_chunk_bytes = 4194304; }, nullptr},
    {"chunk 4095", 1, [](ovra::support::TestConfig& b) { b.config().receive_chunk_bytes = 4095; },
     "receive_chunk_bytes must be between 4096 and 4194304"},
    {"chunk 4194305", 1, [](ovra::support::TestConfig& b) { b.config().receive_chunk_bytes = 4194305; },
     "receive_chunk_bytes must be between 4096 and 4194304"},
    {"rcvbuf 1", 1, [](ovra::support::TestConfig& b) { b.config().socket_receive_buffer_bytes = 1; }, nullptr},
    {"rcvbuf 2^31-1", 1, [](ovra::support::TestConfig& b) { b.config().socket_receive_buffer_bytes = 2147483647u; },
     nullptr},
    {"rcvbuf 0", 1, [](ovra::support::TestConfig& b) { b.config().socket_receive_buffer_bytes = 0; },
     "socket_receive_buffer_bytes is invalid"},
    {"rcvbuf 2^31", 1, [](ovra::support::TestConfig& b) { b.config().socket_receive_buffer_bytes = 2147483648u; },
     "socket_receive_buffer_bytes is invalid"},
    {"connect timeout 0", 1, [](ovra::support::TestConfig& b) { b.config().connect_timeout_ms = 0; }, kTimes},
    {"token timeout 0", 1, [](ovra::support::TestConfig& b) { b.config().token_send_timeout_ms = 0; }, kTimes},
    {"poll interval 0", 1, [](ovra::support::TestConfig& b) { b.config().poll_interval_ms = 0; }, kTimes},
    {"initial delay 0", 1, [](ovra::support::TestConfig& b) { b.config().reconnect_initial_delay_ms = 0; }, kTimes},
    {"max delay equal to initial", 1,
     [](ovra::support::TestConfig& b) { b.config().reconnect_max_delay_ms = b.config().reconnect_initial_delay_ms; },
     nullptr},
    {"max delay below initial", 1,
     [](ovra::support::TestConfig& b) { b.config().reconnect_max_delay_ms = b.config().reconnect_initial_delay_ms - 1; },
     kTimes},
    {"keepalive time 0", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_time_ms = 0; }, kTimes},
    {"keepalive interval 0", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_interval_ms = 0; }, kTimes},
    {"probe count 0", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_probe_count = 0; }, kTimes},
    {"rule 10 before rule 11", 1,
     [](ovra::support::TestConfig& b) {
         // Either edit alone is rejected, with a different text: a probe count of 0 gives kTimes
         // and a connect timeout of 2^31 gives kLarge. Expecting kTimes for both together shows
         // that the zero checks finish before the upper limits are looked at.
         b.config().keepalive_probe_count = 0;
         b.config().connect_timeout_ms = 2147483648u;
     },
     kTimes},
    {"connect timeout 2^31", 1, [](ovra::support::TestConfig& b) { b.config().connect_timeout_ms = 2147483648u; }, kLarge},
    {"negative token timeout", 1,
     [](ovra::support::TestConfig& b) { b.config().token_send_timeout_ms = static_cast<uint32_t>(-1); }, kLarge},
    {"poll interval 2^31", 1, [](ovra::support::TestConfig& b) { b.config().poll_interval_ms = 2147483648u; }, kLarge},
    {"delays 2^31", 1,
     [](ovra::support::TestConfig& b) {
         // Both delays have to move. With the initial delay alone at 2^31 the default maximum
         // would be below it, and the row would end in kTimes before reaching the upper limit.
         b.config().reconnect_initial_delay_ms = 2147483648u;
         b.config().reconnect_max_delay_ms = 2147483648u;
     },
     kLarge},
    {"max delay 2^31", 1, [](ovra::support::TestConfig& b) { b.config().reconnect_max_delay_ms = 2147483648u; }, kLarge},
    {"stable 0", 1, [](ovra::support::TestConfig& b) { b.config().stable_connection_ms = 0; }, nullptr},
    {"stable 2^31-1", 1, [](ovra::support::TestConfig& b) { b.config().stable_connection_ms = 2147483647u; }, nullptr},
    {"stable 2^31", 1, [](ovra::support::TestConfig& b) { b.config().stable_connection_ms = 2147483648u; }, kLarge},
    {"keepalive time one day", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_time_ms = 86400000u; }, nullptr},
    {"keepalive time one day + 1", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_time_ms = 86400001u; },
     kLarge},
    {"keepalive interval one day + 1", 1,
     [](ovra::support::TestConfig& b) { b.config().keepalive_interval_ms = 86400001u; }, kLarge},
    {"probe count 255", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_probe_count = 255; }, nullptr},
    {"probe count 256", 1, [](ovra::support::TestConfig& b) { b.config().keepalive_probe_count = 256; }, kLarge},
    {"endpoint struct_size 39", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).struct_size = 39; },
     "endpoint struct_size is too small"},
    {"endpoint struct_size 48, read with a 40-byte stride", 2,
     [](ovra::support::TestConfig& b) {
         // Two records are needed for the stride to matter. The second one starts 40 bytes after
         // the first; stepping by the declared 48 would land 8 bytes inside it and read its fields
         // from the wrong places.
         b.endpoint(0).struct_size = 48;
         b.endpoint(1).struct_size = 48;
     },
     nullptr},
    {"null host", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).host = nullptr; }, "endpoint host is invalid"},
    {"empty host", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).host = ""; }, "endpoint host is invalid"},
    {"host of 255 bytes", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).host = kHost255.c_str(); }, nullptr},
    {"host of 256 bytes", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).host = kHost256.c_str(); },
     "endpoint host is invalid"},
    {"port 0", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).port = 0; }, "endpoint port must not be zero"},
    {"token of 1 MiB", 1,
     [](ovra::support::TestConfig& b) {
         // Exactly 1024 * 1024 bytes is still accepted; the last byte of kToken is left out.
         b.endpoint(0).token = kToken.data();
         b.endpoint(0).token_length = 1048576;
     },
     nullptr},
    {"token of 1 MiB + 1", 1,
     [](ovra::support::TestConfig& b) {
         // The pointer is set and the length equals the buffer's full size, so the size rule is
         // the one that can fail here, not the null pointer rule.
         b.endpoint(0).token = kToken.data();
         b.endpoint(0).token_length = 1048577;
     },
     "endpoint token is larger than 1 MiB"},
    {"empty token, null pointer", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).token_length = 0; }, nullptr},
    {"one byte, null pointer", 1, [](ovra::support::TestConfig& b) { b.endpoint(0).token_length = 1; },
     "endpoint token pointer is null"},
    {"ids 0 and 0", 2, [](ovra::support::TestConfig& b) { b.endpoint(1).client_id = 0; }, kUnique},
    {"ids 5, 6, 5", 3,
     [](ovra::support::TestConfig& b) {
         // The equal ids are not neighbours: record 0 matches record 2 with a 6 between them. A
         // check that compared adjacent records alone would accept this.
         b.endpoint(0).client_id = 5;
         b.endpoint(1).client_id = 6;
         b.endpoint(2).client_id = 5;
     },
     kUnique},
    {"ids 0, 7, 7", 3, [](ovra::support::TestConfig& b) { b.endpoint(1).client_id = b.endpoint(2).client_id = 7; },
     kUnique},
    {"record 0 is checked whole before record 1", 2,
     [](ovra::support::TestConfig& b) {
         // Within one record the port is checked before the token. Going rule by rule across all
         // records would therefore report the port of record 1 first; the expected token text
         // shows that record 0 is finished before record 1 is begun.
         b.endpoint(0).token_length = 1;  // 12d on record 0
         b.endpoint(1).port = 0;          // 12c on record 1
     },
     "endpoint token pointer is null"},
    {"records after the failing one are not examined", 2,
     [](ovra::support::TestConfig& b) {
         // A struct_size of 0 would give "endpoint struct_size is too small" if record 1 were
         // looked at first, so the port text shows that checking ends at record 0.
         b.endpoint(0).port = 0;
         b.endpoint(1).struct_size = 0;
     },
     "endpoint port must not be zero"},
};

TEST(ConfigValidation, RulesInTheirOrder) {
    for (const ValidationCase& c : kCases) {
        // Adds the row's name to a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(c.endpoint_count);
        c.change(builder);
        const ConfigVerdict verdict = validate_config(&builder.config());
        if (c.expected == nullptr) {
            EXPECT_TRUE(verdict.accepted) << verdict.reason;
        } else {
            EXPECT_FALSE(verdict.accepted);
            EXPECT_STREQ(verdict.reason, c.expected);
        }
        // create agrees with the verdict and leaves the handle null on rejection.
        ovra_client* handle = reinterpret_cast<ovra_client*>(&builder);
        // The handle enters as a non-null dummy, the builder's own address, so a null found after
        // a rejection must have been written by create. Starting from null, that check would pass
        // even if create never touched it.
        const ovra_result created = ovra_client_create(&builder.config(), &handle);
        EXPECT_EQ(created, c.expected == nullptr ? OVRA_CLIENT_OK : OVRA_CLIENT_INVALID_ARGUMENT);
        if (c.expected != nullptr) {
            EXPECT_EQ(handle, nullptr);
        }
        // Reached for accepted and rejected rows alike, so the destroy call also gets a null
        // handle on each rejection.
        ovra_client_destroy(handle);
    }
}

TEST(ConfigValidation, NullAndFreshConfigurations) {
    EXPECT_STREQ(validate_config(nullptr).reason, "config is null");
    ovra_client_config fresh;
    ovra_client_config_init(&fresh);
    ovra_client* handle = nullptr;
    // Initialising a configuration is not enough to create a client from it; the caller still has
    // to fill it in.
    EXPECT_EQ(ovra_client_create(&fresh, &handle), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ovra_client_create(nullptr, &handle), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_create(&fresh, nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
}

// The configuration and its records belong to the caller. The rejection is provoked by the
// uniqueness rule, which has to read the ids of both records, and the fields are then compared
// with what they held before.
TEST(ConfigValidation, HostRecordsAreNotWritten) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(2);
    // Record 0 has id 0 by default, so this makes a duplicate.
    builder.endpoint(1).client_id = 0;
    // A second builder with the same defaults stands for the state before the call, since the
    // first one is what create is given.
    const ovra::support::TestConfig before = ovra::support::TestConfig::with_defaults(2);
    ovra_client* handle = nullptr;
    ASSERT_EQ(ovra_client_create(&builder.config(), &handle), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(builder.config().queue_capacity_messages, before.config().queue_capacity_messages);
    EXPECT_EQ(builder.endpoint(0).struct_size, 40u);
    EXPECT_EQ(builder.endpoint(1).client_id, 0u);
}

}  // namespace
}  // namespace ovra
