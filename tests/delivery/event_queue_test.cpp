// The event queue on its own: what it keeps, its limit, and the end of the
// dispatcher's waits.
#include "delivery/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ovra_tcp_client.h"
#include "testing/test_time.h"

namespace ovra {
namespace {

// Posts one event of each kind to queues that want both, one or neither. Unwanted events are
// discarded when posted, so they neither count in size() nor reach the dispatcher.
TEST(EventQueue, KeepsOnlyTheWantedKindsInOrder) {
    struct Case {
        bool wants_log;
        bool wants_state;
        std::size_t kept;
        bool opens;
    };
    const Case cases[] = {
        {true, true, 2, true}, {true, false, 1, true}, {false, true, 1, true}, {false, false, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wants_log) + std::to_string(c.wants_state));
        EventQueue queue(c.wants_log, c.wants_state);
        // The result tells whether there is anything to deliver: it is false when neither kind is
        // wanted.
        EXPECT_EQ(queue.reopen(), c.opens);
        queue.post_log_event(7, OVRA_LOG_INFO, "connected");
        queue.post_state_event(7, OVRA_STATE_CONNECTED, 0);
        EXPECT_EQ(queue.size(), c.kept);
        // Closed before reading, because wait_pop on an open, empty queue would block. Events
        // already queued can still be taken, and false follows once they are gone.
        queue.close();
        ClientEvent event{};
        if (c.wants_log) {
            ASSERT_TRUE(queue.wait_pop(event));
            EXPECT_EQ(event.kind, EventKind::log);
            EXPECT_EQ(event.text, "connected");
        }
        if (c.wants_state) {
            ASSERT_TRUE(queue.wait_pop(event));
            EXPECT_EQ(event.kind, EventKind::state);
            EXPECT_EQ(event.level_or_state, OVRA_STATE_CONNECTED);
        }
        EXPECT_FALSE(queue.wait_pop(event)) << "closed and empty";
    }
}

TEST(EventQueue, HoldsAtMost1024AndReopenEmptiesIt) {
    EventQueue queue(true, true);
    queue.reopen();
    // The code carries the posting index. Of 1100 events, 0 to 1023 are kept and the last 76 are
    // lost.
    for (int i = 0; i < 1100; ++i) queue.post_state_event(1, OVRA_STATE_CONNECTING, i);
    EXPECT_EQ(queue.size(), OVRA_MAX_QUEUED_EVENTS);
    ClientEvent event{};
    ASSERT_TRUE(queue.wait_pop(event));
    EXPECT_EQ(event.code, 0) << "the oldest comes first; the latest were lost";
    // After one pop 1023 events remain; reopening throws them away, so a new run does not deliver
    // events from the previous one.
    EXPECT_TRUE(queue.reopen());
    EXPECT_EQ(queue.size(), 0u);
}

// The stop's own state events go past the cap, after everything queued,
// and only where state events are wanted at all.
TEST(EventQueue, TheStopsStateEventsAreQueuedPastTheCap) {
    for (const bool wants_state : {true, false}) {
        SCOPED_TRACE(wants_state);
        EventQueue queue(true, wants_state);
        queue.reopen();
        // Log events alone use up the whole cap, leaving no room for an ordinary state event.
        for (int i = 0; i < 1100; ++i) queue.post_log_event(1, OVRA_LOG_INFO, "connected");
        // Lost to the full queue even where state events are wanted. Had it been kept, the check
        // for STOPPED in the loop below would fail.
        queue.post_state_event(1, OVRA_STATE_DISCONNECTED, 0);
        for (uint32_t id = 1; id <= 3; ++id) queue.post_stop_state(id, OVRA_STATE_STOPPED, 0);
        // That is 1024 + 3 = 1027 with state events wanted, and 1024 without.
        EXPECT_EQ(queue.size(), OVRA_MAX_QUEUED_EVENTS + (wants_state ? 3 : 0));
        queue.close();
        ClientEvent event{};
        std::size_t logs = 0;
        std::vector<uint32_t> stopped;
        while (queue.wait_pop(event)) {
            if (event.kind == EventKind::log) {
                // Any log event met after the first STOPPED one would break the order in which
                // they were queued.
                EXPECT_TRUE(stopped.empty()) << "a log event after a STOPPED one";
                ++logs;
            } else {
                EXPECT_EQ(event.level_or_state, OVRA_STATE_STOPPED);
                stopped.push_back(event.client_id);
            }
        }
        EXPECT_EQ(logs, OVRA_MAX_QUEUED_EVENTS);
        EXPECT_EQ(stopped, wants_state ? std::vector<uint32_t>({1, 2, 3}) : std::vector<uint32_t>());
    }
}

// The dispatcher loops on wait_pop until it returns false, so that result must mean closed and
// drained, not just closed.
TEST(EventQueue, CloseEndsAWaitingDispatcherOnlyOnceItIsEmpty) {
    EventQueue queue(true, true);
    queue.reopen();
    auto dispatcher = std::async(std::launch::async, [&queue] {
        ClientEvent event{};
        int delivered = 0;
        while (queue.wait_pop(event)) ++delivered;
        return delivered;
    });
    // Still waiting after 30 ms: an open queue with nothing in it blocks the dispatcher and does
    // not end its loop.
    EXPECT_EQ(dispatcher.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    queue.post_state_event(1, OVRA_STATE_STOPPED, 0);
    queue.post_state_event(2, OVRA_STATE_STOPPED, 0);
    // Closing right behind the posts may overtake the dispatcher. The count of 2 below holds only
    // if the close lets queued events out first.
    queue.close();
    ASSERT_EQ(dispatcher.wait_for(support::scaled(std::chrono::milliseconds(5000))),
              std::future_status::ready);
    EXPECT_EQ(dispatcher.get(), 2);
}

}  // namespace
}  // namespace ovra
