// Messages and events through the public interface against a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "testing/client_fixture.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

// Returns count + 1 frames: numbered_frames(50) holds "message 0" to "message 49" and then the
// empty one. Tests that wait for a total have to add this extra message for each connection.
Bytes numbered_frames(int count) {
    Bytes frames;
    for (int i = 0; i < count; ++i) {
        const std::string text = "message " + std::to_string(i);
        append_frame(frames, Bytes(text.begin(), text.end()));
    }
    append_frame(frames, Bytes());  // an empty message ends the batch
    return frames;
}

// The frames are captured by copy, because the parameter is gone by the time the server runs the
// script. The connection is held after sending because, if it ended, the client could connect
// again, get the same batch twice and upset the exact counts.
ConnectionScript send_then_hold(Bytes frames) {
    return [frames](ServerConnection& connection) {
        connection.send(frames);
        connection.hold();
    };
}

TEST(Delivery, PollingReadsEveryMessageInOrder) {
    TestServer server(send_then_hold(numbered_frames(50)));
    TestConfig config(server.port());
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    for (int i = 0; i < 50; ++i) {
        const auto message = client.read(test_client_id(0), scaled(milliseconds(5000)));
        ASSERT_TRUE(message.has_value()) << "message " << i;
        EXPECT_EQ(std::string(message->begin(), message->end()), "message " + std::to_string(i));
    }
    // An empty message is still a message: read returns a value whose content is empty, which
    // differs from the missing value of a read that got nothing.
    const auto empty = client.read(test_client_id(0), scaled(milliseconds(5000)));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    const ovra_client_stats stats = client.stats();
    EXPECT_EQ(stats.frames_received, 51u);
    EXPECT_EQ(stats.messages_queued, 51u);
    EXPECT_EQ(stats.messages_delivered, 51u);
    EXPECT_EQ(stats.connect_attempts, 1u);
    EXPECT_EQ(stats.reconnects, 0u);
    EXPECT_GT(stats.last_receive_unix_ns, 0u);
    EXPECT_EQ(stats.connected, 0u) << "the stop ended the connection";
}

// Filled by callbacks while the test thread watches. The mutex guards messages and user_data_seen;
// count is atomic, so it can be polled without the lock. Declare a log before the client that has
// its address as user_data, so that it outlives the client.
struct MessageLog {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::atomic<int> count{0};
    void* user_data_seen = nullptr;

    // Static, so that it fits a plain function pointer; the object comes back through user_data.
    // The bytes are copied into a string, so the log does not depend on the buffer after the call
    // returns.
    static void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
        auto* log = static_cast<MessageLog*>(user_data);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->user_data_seen = user_data;
        log->messages.emplace_back(client_id, std::string(reinterpret_cast<const char*>(data), length));
        // Raised only after the message is stored, so a test that sees 62 here finds at least 62
        // entries once it takes the lock.
        log->count.fetch_add(1);
    }
};

// Checks the count before the deadline, so a total already reached succeeds even with no time
// left. More than expected also counts as success; a test that needs an exact number must compare
// it afterwards.
bool wait_for_count(const std::atomic<int>& count, int expected, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (count.load() < expected) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

TEST(Delivery, CallbacksReceiveEachEndpointsMessagesInOrder) {
    TestServer first(send_then_hold(numbered_frames(30)));
    TestServer second(send_then_hold(numbered_frames(30)));
    TestConfig config({first.port(), second.port()});
    MessageLog log;
    config.config().on_message = MessageLog::on_message;
    config.config().user_data = &log;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // Two endpoints with 30 numbered messages and one empty one each: 2 * 31 = 62.
    ASSERT_TRUE(wait_for_count(log.count, 62, scaled(milliseconds(10000))));
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);

    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.user_data_seen, &log);
    for (std::size_t endpoint = 0; endpoint < 2; ++endpoint) {
        std::vector<std::string> texts;
        // The order is checked within one endpoint only; the two streams may be mixed in the log,
        // so they are separated by client id first.
        for (const auto& m : log.messages) {
            if (m.first == test_client_id(endpoint)) texts.push_back(m.second);
        }
        ASSERT_EQ(texts.size(), 31u);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(texts[i], "message " + std::to_string(i));
        EXPECT_EQ(texts[30], "") << "a zero-length message arrives with length 0";
        EXPECT_EQ(client.stats(test_client_id(endpoint)).messages_delivered, 31u);
    }
}

TEST(Delivery, EventsOfAConnectionAndTheStopAsTheHostSeesThem) {
    // The first server sends two messages and the second none, yet both endpoints must show the
    // same five events: received data adds no event.
    TestServer first([](ServerConnection& c) {
        c.send(numbered_frames(1));
        c.hold();
    });
    TestServer second([](ServerConnection& c) { c.hold(); });
    EventRecorder recorder;
    TestConfig config({first.port(), second.port()});
    config.record(recorder);
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // Both endpoints must be connected before the stop, or one could end without its connected
    // events.
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTED, 2, scaled(milliseconds(5000))))
        << recorder.describe();
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);

    // Everything, the stopped events included, was delivered before stop returned.
    const EventList events = recorder.events();
    for (std::size_t endpoint = 0; endpoint < 2; ++endpoint) {
        const uint32_t id = test_client_id(endpoint);
        const uint16_t port = endpoint == 0 ? first.port() : second.port();
        EventList mine;
        for (const auto& e : events) {
            if (e.client_id == id) mine.push_back(e);
        }
        ASSERT_EQ(mine.size(), 5u) << describe(mine);
        EXPECT_TRUE(mine[0].is_state(OVRA_STATE_CONNECTING, 0));
        EXPECT_TRUE(mine[1].is_log(OVRA_LOG_INFO, "connecting to 127.0.0.1:" + std::to_string(port)));
        EXPECT_TRUE(mine[2].is_state(OVRA_STATE_CONNECTED, 0));
        EXPECT_TRUE(mine[3].is_log(OVRA_LOG_INFO, "connected"));
        EXPECT_TRUE(mine[4].is_state(OVRA_STATE_STOPPED, 0));
    }
    // The stopped events are the last ones, in configuration order.
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[events.size() - 2].is_state(OVRA_STATE_STOPPED) &&
                events[events.size() - 2].client_id == test_client_id(0));
    EXPECT_TRUE(events.back().is_state(OVRA_STATE_STOPPED) && events.back().client_id == test_client_id(1));

    // A second stop posts nothing more.
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    EXPECT_EQ(recorder.events().size(), events.size());
}

TEST(Delivery, OnlyTheConfiguredCallbackGetsEvents) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    struct Case {
        bool log;
        bool state;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.log ? "on_log only" : "on_state only");
        EventRecorder recorder;
        TestConfig config(server.port());
        config.record(recorder);
        if (!c.log) config.config().on_log = nullptr;
        if (!c.state) config.config().on_state = nullptr;
        TestClient client(config);
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        EXPECT_TRUE(client.internals().event_thread().exists());
        // Connecting gives both a log line and a state change, so exactly one match shows that one
        // callback alone is active.
        ASSERT_TRUE(recorder.wait_for(scaled(milliseconds(5000)), [](const EventList& events) {
            return count_events(events, [](const RecordedEvent& e) {
                       return e.is_log(OVRA_LOG_INFO, "connected") || e.is_state(OVRA_STATE_CONNECTED);
                   }) == 1;
        })) << recorder.describe();
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        const EventList events = recorder.events();
        const std::size_t logs =
            count_events(events, [](const RecordedEvent& e) { return e.kind == RecordedEvent::Kind::log; });
        // With on_log only, logs == 0 is false and logs == events.size() is true. With on_state
        // only it is the reverse: the wait above made sure that events is not empty, so a log
        // count of 0 cannot equal its size.
        EXPECT_EQ(logs == 0, !c.log);
        EXPECT_EQ(logs == events.size(), !c.state) << describe(events);
        EXPECT_FALSE(client.internals().event_thread().exists());
    }
}

TEST(Delivery, WithoutCallbacksOnlyTheWorkersRun) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    TestConfig config({server.port(), server.port()});
    config.config().on_log = nullptr;
    config.config().on_state = nullptr;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    Client& internals = client.internals();
    EXPECT_FALSE(internals.event_thread().exists());
    // A worker runs for each endpoint even here, while the dispatcher thread must be absent, since
    // this test sets no on_message.
    for (std::size_t i = 0; i < internals.endpoint_count(); ++i) {
        EXPECT_TRUE(internals.endpoint(i).worker_thread.exists());
        EXPECT_FALSE(internals.endpoint(i).dispatcher_thread.exists());
    }
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
}

}  // namespace
}  // namespace ovra
