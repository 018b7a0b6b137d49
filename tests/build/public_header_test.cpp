// The public headers as a C++ host sees them: every macro, the result codes
// and their texts, the function and callback signatures, the three record
// initialisers and the release version. header_layout.c checks the same
// headers as C99.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "ovra_tcp_client.h"
#include "ovra_tcp_client.h"  // the include guard holds
#include "ovra_tcp_client_version.h"

#ifndef OVRA_TCP_CLIENT_H
#error "the include guard macro is not defined"
#endif
#ifndef OVRA_TCP_CLIENT_VERSION_H
#error "the version header's include guard macro is not defined"
#endif
#if OVRA_TCP_CLIENT_VERSION_NUMBER < 10000
#error "the version number is not usable in #if"
#endif

#include "header_layout.h"

// A host may redeclare an interface function with the export macro.
extern "C" OVRA_TCP_CLIENT_API uint32_t ovra_client_get_abi_version(void);

namespace {

// The function signatures, as a host compiled against them calls them.
static_assert(std::is_same<decltype(&ovra_client_get_abi_version), uint32_t (*)()>::value, "");
// is_same demands the exact type. A parameter widened from uint32_t to uint64_t would still accept
// the same calls after recompiling, while a host compiled earlier would go on passing the old
// width.
static_assert(std::is_same<decltype(&ovra_client_result_string), const char* (*)(ovra_result)>::value, "");
static_assert(std::is_same<decltype(&ovra_client_config_init), void (*)(ovra_client_config*)>::value, "");
static_assert(
    std::is_same<decltype(&ovra_client_endpoint_config_init), void (*)(ovra_client_endpoint_config*)>::value,
    "");
static_assert(std::is_same<decltype(&ovra_client_stats_init), void (*)(ovra_client_stats*)>::value, "");
static_assert(std::is_same<decltype(&ovra_client_create),
                           ovra_result (*)(const ovra_client_config*, ovra_client**)>::value,
              "");
static_assert(std::is_same<decltype(&ovra_client_start), ovra_result (*)(ovra_client*)>::value, "");
static_assert(std::is_same<decltype(&ovra_client_stop), ovra_result (*)(ovra_client*)>::value, "");
static_assert(std::is_same<decltype(&ovra_client_destroy), ovra_result (*)(ovra_client*)>::value, "");
static_assert(
    std::is_same<decltype(&ovra_client_read),
                 ovra_result (*)(ovra_client*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t)>::value,
    "");
static_assert(std::is_same<decltype(&ovra_client_get_stats),
                           ovra_result (*)(ovra_client*, uint32_t, ovra_client_stats*)>::value,
              "");
static_assert(
    std::is_same<decltype(&ovra_client_copy_last_error), uint32_t (*)(ovra_client*, char*, uint32_t)>::value,
    "");

// The C check establishes a signed 4-byte type; this one pins the type itself. On Windows long is
// also signed and 4 bytes wide, yet it is a different type in C++ and gives different function
// pointer types.
static_assert(std::is_same<ovra_result, int32_t>::value, "");
static_assert(
    std::is_same<ovra_client_message_callback, void (*)(void*, uint32_t, const uint8_t*, uint32_t)>::value,
    "");
static_assert(std::is_same<ovra_client_log_callback, void (*)(void*, uint32_t, int32_t, const char*)>::value,
              "");
static_assert(std::is_same<ovra_client_state_callback, void (*)(void*, uint32_t, int32_t, int32_t)>::value,
              "");
// Offset and size would be the same for uint32_t, so the layout checks cannot see the sign.
// decltype names the member without needing an object.
static_assert(std::is_same<decltype(ovra_client_stats::last_error_code), int32_t>::value, "");

// long long holds the full uint32_t range and negative values, so neither side of the comparison
// wraps. OVRA_CLIENT_WAIT_FOREVER defined as a signed -1 would stay -1 here and differ from
// 4294967295.
struct NamedValue {
    const char* name;
    long long value;
    long long expected;
};

TEST(PublicHeader, ConstantsHaveTheirValues) {
    const NamedValue constants[] = {
        {"OVRA_CLIENT_ABI_VERSION", OVRA_CLIENT_ABI_VERSION, 1},
        {"OVRA_MAX_PAYLOAD_BYTES", OVRA_MAX_PAYLOAD_BYTES, 1000},
        {"OVRA_CLIENT_WAIT_FOREVER", OVRA_CLIENT_WAIT_FOREVER, 4294967295LL},
        {"OVRA_QUEUE_FULL_BLOCK", OVRA_QUEUE_FULL_BLOCK, 0},
        {"OVRA_QUEUE_FULL_DROP", OVRA_QUEUE_FULL_DROP, 1},
        {"OVRA_QUEUE_FULL_DISCONNECT", OVRA_QUEUE_FULL_DISCONNECT, 2},
        {"OVRA_LOG_INFO", OVRA_LOG_INFO, 1},
        {"OVRA_LOG_WARNING", OVRA_LOG_WARNING, 2},
        {"OVRA_LOG_ERROR", OVRA_LOG_ERROR, 3},
        {"OVRA_STATE_CONNECTING", OVRA_STATE_CONNECTING, 1},
        {"OVRA_STATE_CONNECTED", OVRA_STATE_CONNECTED, 2},
        {"OVRA_STATE_DISCONNECTED", OVRA_STATE_DISCONNECTED, 3},
        {"OVRA_STATE_STOPPED", OVRA_STATE_STOPPED, 4},
    };
    for (const NamedValue& constant : constants) {
        EXPECT_EQ(constant.value, constant.expected) << constant.name;
    }
}

struct ResultText {
    const char* name;
    ovra_result code;
    int32_t expected_value;
    const char* expected_text;
};

// Hosts carry these numbers compiled in, so a code must not be renumbered. A new code needs a row
// here, and if its number is 4 or -9 the test of unknown codes has to change with it.
TEST(PublicHeader, ResultCodesHaveTheirValuesAndTexts) {
    const ResultText results[] = {
        {"OVRA_CLIENT_OK", OVRA_CLIENT_OK, 0, "ok"},
        {"OVRA_CLIENT_TIMEOUT", OVRA_CLIENT_TIMEOUT, 1, "timeout"},
        {"OVRA_CLIENT_BUFFER_TOO_SMALL", OVRA_CLIENT_BUFFER_TOO_SMALL, 2, "buffer too small"},
        {"OVRA_CLIENT_STOPPED", OVRA_CLIENT_STOPPED, 3, "stopped"},
        {"OVRA_CLIENT_INVALID_ARGUMENT", OVRA_CLIENT_INVALID_ARGUMENT, -1, "invalid argument"},
        {"OVRA_CLIENT_INVALID_STATE", OVRA_CLIENT_INVALID_STATE, -2, "invalid state"},
        {"OVRA_CLIENT_OUT_OF_MEMORY", OVRA_CLIENT_OUT_OF_MEMORY, -3, "out of memory"},
        {"OVRA_CLIENT_SYSTEM_ERROR", OVRA_CLIENT_SYSTEM_ERROR, -4, "system error"},
        {"OVRA_CLIENT_WRONG_DELIVERY_MODE", OVRA_CLIENT_WRONG_DELIVERY_MODE, -5, "wrong delivery mode"},
        {"OVRA_CLIENT_REENTRANT_CALL", OVRA_CLIENT_REENTRANT_CALL, -6, "reentrant lifecycle call"},
        {"OVRA_CLIENT_PROTOCOL_ERROR", OVRA_CLIENT_PROTOCOL_ERROR, -7, "protocol error"},
        {"OVRA_CLIENT_QUEUE_FULL", OVRA_CLIENT_QUEUE_FULL, -8, "queue full"},
    };
    for (const ResultText& result : results) {
        EXPECT_EQ(result.code, result.expected_value) << result.name;
        // The pointer is kept for the last check in the loop: EXPECT_EQ compares two const char*
        // by address, EXPECT_STREQ by characters. Equal text in a fresh buffer would therefore
        // still fail there.
        const char* text = ovra_client_result_string(result.code);
        ASSERT_NE(text, nullptr) << result.name;
        EXPECT_STREQ(text, result.expected_text) << result.name;
        // The texts are the library's constants, handed out again unchanged.
        EXPECT_EQ(ovra_client_result_string(result.code), text) << result.name;
    }
}

TEST(PublicHeader, EveryOtherCodeIsAnUnknownResult) {
    // 4 and -9 lie just outside the known range of -8 to 3 and catch a bound that is off by one.
    // INT32_MIN has no positive counterpart in 32 bits, so a lookup that negated the code to get
    // an index would overflow.
    const ovra_result others[] = {4, -9, INT32_MAX, INT32_MIN};
    for (ovra_result code : others) {
        const char* text = ovra_client_result_string(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, "unknown result") << code;
    }
}

TEST(PublicHeader, AbiVersionIsOne) {
    // The literal pins the library's own answer; the comparison with the macro shows that header
    // and library belong together. Raising both at once would pass the second check but not this
    // one.
    EXPECT_EQ(ovra_client_get_abi_version(), 1u);
    EXPECT_EQ(ovra_client_get_abi_version(), OVRA_CLIENT_ABI_VERSION);
}

TEST(PublicHeader, ReleaseVersionFollowsTheAbi) {
    // The major version is the ABI version that the library answers with.
    EXPECT_EQ(static_cast<uint32_t>(OVRA_TCP_CLIENT_VERSION_MAJOR), ovra_client_get_abi_version());
    // The build took its version (package, SONAME, DLL resource) from the header.
    EXPECT_EQ(std::to_string(OVRA_TCP_CLIENT_VERSION_MAJOR) + "." +
                  std::to_string(OVRA_TCP_CLIENT_VERSION_MINOR) + "." +
                  std::to_string(OVRA_TCP_CLIENT_VERSION_PATCH),
              OVRA_TEST_PROJECT_VERSION);
#ifdef OVRA_TEST_SONAME
    // The SONAME carries the ABI version.
    EXPECT_EQ(std::string(OVRA_TEST_SONAME),
              "libovra_tcp_client.so." + std::to_string(ovra_client_get_abi_version()));
#endif
    // The one number gives each part back, so that #if tests can compare versions.
    static_assert(OVRA_TCP_CLIENT_VERSION_MINOR < 100 && OVRA_TCP_CLIENT_VERSION_PATCH < 100,
                  "two digits each");
    // The number is major * 10000 + minor * 100 + patch. Version 1.2.3, for example, is 10203:
    // 10203 / 10000 = 1, 10203 / 100 % 100 = 102 % 100 = 2, and 10203 % 100 = 3. A minor of 100
    // would spill into the major digits, hence the limit asserted above.
    EXPECT_EQ(OVRA_TCP_CLIENT_VERSION_NUMBER / 10000, OVRA_TCP_CLIENT_VERSION_MAJOR);
    EXPECT_EQ(OVRA_TCP_CLIENT_VERSION_NUMBER / 100 % 100, OVRA_TCP_CLIENT_VERSION_MINOR);
    EXPECT_EQ(OVRA_TCP_CLIENT_VERSION_NUMBER % 100, OVRA_TCP_CLIENT_VERSION_PATCH);
}

// A pointer to member lets one table row both read the field from the initialised record and write
// the expected value into the comparison record.
struct U32Default {
    const char* name;
    uint32_t ovra_client_config::*field;
    uint32_t expected;
};

// Each default is checked by name through the table and again in a comparison of all bytes. The
// table covers the record's 32-bit fields with literals, so a default changed in the library has
// to be changed here too; the policy 2, for instance, is OVRA_QUEUE_FULL_DISCONNECT.
TEST(PublicHeader, ConfigInitWritesTheDefaultsAndZeroesTheRest) {
    const U32Default defaults[] = {
        {"struct_size", &ovra_client_config::struct_size, 104},
        {"abi_version", &ovra_client_config::abi_version, 1},
        {"endpoint_count", &ovra_client_config::endpoint_count, 0},
        {"queue_capacity_messages", &ovra_client_config::queue_capacity_messages, 16384},
        {"queue_full_policy", &ovra_client_config::queue_full_policy, 2},
        {"receive_chunk_bytes", &ovra_client_config::receive_chunk_bytes, 262144},
        {"socket_receive_buffer_bytes", &ovra_client_config::socket_receive_buffer_bytes, 16777216},
        {"connect_timeout_ms", &ovra_client_config::connect_timeout_ms, 3000},
        {"token_send_timeout_ms", &ovra_client_config::token_send_timeout_ms, 1000},
        {"poll_interval_ms", &ovra_client_config::poll_interval_ms, 50},
        {"reconnect_initial_delay_ms", &ovra_client_config::reconnect_initial_delay_ms, 100},
        {"reconnect_max_delay_ms", &ovra_client_config::reconnect_max_delay_ms, 3000},
        {"stable_connection_ms", &ovra_client_config::stable_connection_ms, 5000},
        {"keepalive_time_ms", &ovra_client_config::keepalive_time_ms, 30000},
        {"keepalive_interval_ms", &ovra_client_config::keepalive_interval_ms, 10000},
        {"keepalive_probe_count", &ovra_client_config::keepalive_probe_count, 3},
    };

    ovra_client_config config;
    // The pattern stands for leftover stack contents. A 32-bit field that the initialiser skipped
    // would read 0xA5A5A5A5 = 2779096485, which matches none of the defaults, whereas untouched
    // memory could be zero by chance.
    std::memset(&config, 0xA5, sizeof(config));
    ovra_client_config_init(&config);

    ovra_client_config expected;
    std::memset(&expected, 0, sizeof(expected));
    for (const U32Default& entry : defaults) {
        EXPECT_EQ(config.*entry.field, entry.expected) << entry.name;
        expected.*entry.field = entry.expected;
    }
    EXPECT_EQ(config.endpoints, nullptr);
    EXPECT_EQ(config.on_message, nullptr);
    EXPECT_EQ(config.on_log, nullptr);
    EXPECT_EQ(config.on_state, nullptr);
    EXPECT_EQ(config.user_data, nullptr);
    // Every byte, not only the named fields: nothing of the old contents is left.
    EXPECT_EQ(std::memcmp(&config, &expected, sizeof(config)), 0);
    // A null record is ignored: the call returns, and a write through it would end this test.
    ovra_client_config_init(nullptr);
}

// The record's bytes after the first four are all zero, and those four hold size.
template <typename Record>
void expect_zeroed_and_stamped(const Record& record, uint32_t size) {
    // Reading a byte copy covers padding as well as fields. The record is taken by reference
    // because copying a structure need not keep its padding.
    unsigned char bytes[sizeof(Record)];
    std::memcpy(bytes, &record, sizeof(Record));
    uint32_t stamped = 0;
    std::memcpy(&stamped, bytes, sizeof(stamped));
    EXPECT_EQ(stamped, size);
    // For the endpoint record this includes the padding at 18 to 23 and 36 to 39, where an
    // initialiser that only assigned the fields could leave old bytes.
    for (std::size_t i = sizeof(stamped); i < sizeof(Record); ++i) {
        EXPECT_EQ(bytes[i], 0u) << "byte " << i;
    }
}

TEST(PublicHeader, EndpointConfigInitZeroesAllFortyBytesAndStampsTheSize) {
    ovra_client_endpoint_config endpoint;
    std::memset(&endpoint, 0xA5, sizeof(endpoint));
    ovra_client_endpoint_config_init(&endpoint);
    // The size is a literal because sizeof would follow a record that grew, and the change would
    // go unnoticed here.
    expect_zeroed_and_stamped(endpoint, 40);
    // A null record is ignored: the call returns, and a write through it would end this test.
    ovra_client_endpoint_config_init(nullptr);
}

TEST(PublicHeader, StatsInitZeroesAllButTheSize) {
    ovra_client_stats stats;
    std::memset(&stats, 0xA5, sizeof(stats));
    ovra_client_stats_init(&stats);
    expect_zeroed_and_stamped(stats, 144);
    // A null record is ignored: the call returns, and a write through it would end this test.
    ovra_client_stats_init(nullptr);
}

// A mismatch would mean that the two compilers laid out the records differently, for example
// through a packing option, so that a C host and a C++ library would disagree on where a field
// lies.
TEST(PublicHeader, CAndCppSeeTheSameRecords) {
    const header_layout_from_c c = header_layout_seen_by_c();
    EXPECT_EQ(c.config_size, sizeof(ovra_client_config));
    EXPECT_EQ(c.endpoint_config_size, sizeof(ovra_client_endpoint_config));
    EXPECT_EQ(c.stats_size, sizeof(ovra_client_stats));
    // Offsets late in a record move when an earlier field grows past its padding, so one for each
    // record is enough here; header_layout.c checks the others.
    EXPECT_EQ(c.config_user_data_offset, offsetof(ovra_client_config, user_data));
    EXPECT_EQ(c.endpoint_token_length_offset, offsetof(ovra_client_endpoint_config, token_length));
    EXPECT_EQ(c.stats_last_error_code_offset, offsetof(ovra_client_stats, last_error_code));
    EXPECT_EQ(c.abi_version, 1u);
    // struct_size was written by the library, so 104 ties the library's own build to the layout
    // that this test and the C file were compiled with.
    EXPECT_EQ(c.config_size_by_init, 104u);
    EXPECT_STREQ(c.ok_text, "ok");
}

}  // namespace
