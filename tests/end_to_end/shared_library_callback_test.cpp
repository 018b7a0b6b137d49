// Through the shared library itself: exceptions thrown by the host's
// callbacks cross into the library's module and are counted there.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ovra_tcp_client.h"

namespace {

void throwing_state(void*, uint32_t, int32_t, int32_t) {
    throw std::runtime_error("host state failure");
}
void throwing_log(void*, uint32_t, int32_t, const char*) {
    throw 7;
}

TEST(SharedLibrary, CallbackExceptionsAreCaughtAcrossTheModuleBoundary) {
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = 3;
    endpoint.host = "127.0.0.1";
    endpoint.port = 1;  // nothing listens there: every cycle is refused
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.on_state = throwing_state;
    config.on_log = throwing_log;
    ovra_client* client = nullptr;
    ASSERT_EQ(ovra_client_create(&config, &client), OVRA_CLIENT_OK);
    ASSERT_EQ(ovra_client_start(client), OVRA_CLIENT_OK);

    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(ovra_client_get_stats(client, 3, &stats), OVRA_CLIENT_OK);
        if (stats.callback_errors >= 4) break;  // CONNECTING, its log line, DISCONNECTED, its warning
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(stats.callback_errors, 4u);
    EXPECT_EQ(ovra_client_stop(client), OVRA_CLIENT_OK);
    char text[64];
    EXPECT_EQ(ovra_client_copy_last_error(client, text, sizeof(text)), 1u)
        << "no last error for event callbacks";
    EXPECT_EQ(ovra_client_destroy(client), OVRA_CLIENT_OK);
}

}  // namespace
