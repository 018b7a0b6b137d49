// A network worker ended by an exception: memory runs out on the worker's own
// thread. This executable links the replacement of the global operator new
// (testing/replace_operator_new.cpp) and hooks it so that one
// allocation of one endpoint's worker fails on request.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "client/client.h"
#include "endpoint/endpoint.h"
#include "testing/allocation_hook.h"
#include "testing/client_fixture.h"
#include "testing/test_server.h"

namespace {

// The endpoint whose worker's next allocation fails; cleared by that failure.
std::atomic<const ovra::EndpointChannel*> fail_next_allocation_of{nullptr};

bool allocation_should_fail(std::size_t) noexcept {
    const ovra::EndpointChannel* target = fail_next_allocation_of.load();
    if (target == nullptr || !target->worker_thread.has_id(std::this_thread::get_id())) return false;
    return fail_next_allocation_of.exchange(nullptr) != nullptr;
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using ovra::support::Clock;
using ovra::support::elapsed_since;
using ovra::support::RefusedPort;
using ovra::support::scaled;
using ovra::support::TestClient;
using ovra::support::TestConfig;
using ovra::support::wait_until;

const uint32_t kId = ovra::support::test_client_id(0);

TEST(WorkerFailure, AnEscapedExceptionEndsTheWorkerAndIsRecorded) {
    // A refused port and a short backoff: the worker cycles quickly, and with
    // no callbacks every allocation of a cycle is one that escapes the loop
    // (none happens inside an event post, which would swallow it).
    RefusedPort refused;
    TestConfig config(refused.port());
    config.config().reconnect_initial_delay_ms = 5;
    config.config().reconnect_max_delay_ms = 5;
    TestClient client(config);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(wait_until([&] { return client.stats(kId).connect_attempts >= 1; }, scaled(10000ms)));

    ovra::support::AllocationHooksGuard hooks;
    ovra::support::set_allocation_hook(&allocation_should_fail);
    fail_next_allocation_of.store(&client.endpoint());
    // The code is stored just before the text: wait for both.
    const std::string text = "network worker failed: std::bad_alloc";
    ASSERT_TRUE(
        wait_until([&] { return client.stats(kId).last_error_code == -4 && client.last_error() == text; },
                   scaled(10000ms)))
        << "code " << client.stats(kId).last_error_code << ", text \"" << client.last_error() << '"';
    EXPECT_EQ(fail_next_allocation_of.load(), nullptr);
    EXPECT_EQ(client.stats(kId).connected, 0u);
    // The client stays running without that worker; a start is refused.
    EXPECT_EQ(client.start(), OVRA_CLIENT_INVALID_STATE);

    // The stop joins the finished worker; a new start runs a new one.
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    const uint64_t attempts = client.stats(kId).connect_attempts;
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    EXPECT_TRUE(wait_until(
        [&] {
            const ovra_client_stats s = client.stats(kId);
            return s.connect_attempts > attempts && s.last_error_code == 10061;
        },
        scaled(10000ms)));
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
}

}  // namespace
