/*
 * Connects to a sender on loopback, cuts its byte stream into length-prefixed frames, checks each
 * message and reports times and heap allocations. RawDecoder does the cutting and hands frames to
 * a sink, whose type decides whether a message is checked on the spot, timed first, or copied into
 * a ring for a second thread. The runners share one shape: connect, decode until the expected
 * count, an error or the deadline, then build a RunResult. In the ring run the socket thread owns
 * write_index and the consumer thread owns read_index; the results are read only after the
 * consumer is joined.
 */
#include "raw_targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_payload.h"

namespace ovra::bench {
namespace {

constexpr std::size_t kReceiveBytes = 256 * 1024;
constexpr int kSocketReceiveBufferBytes = 16 * 1024 * 1024;

// Cuts a byte stream into frames. A frame that lies whole inside the chunk is
// handed over in place (Sink::whole); one split across chunks is gathered
// into the place that Sink::begin gives and handed over by Sink::finish.
template <class Sink>
class RawDecoder {
public:
    explicit RawDecoder(Sink& sink) : sink_(sink) {}

    // Keeps its state between calls, so a chunk may end anywhere, even inside the length prefix. A
    // header_count_ of 4 means the prefix is complete and payload bytes are due; 0 means a new
    // frame starts.
    void decode(const uint8_t* data, std::size_t length) {
        std::size_t position = 0;
        while (position < length) {
            if (header_count_ < 4) {
                if (header_count_ == 0 && length - position >= 4) {
                    std::memcpy(header_, data + position, 4);
                    position += 4;
                    header_count_ = 4;
                } else {
                    // Slow path for a prefix split over chunks: it takes the bytes one at a time
                    // and returns if the chunk runs out, and the next call resumes at
                    // header_count_.
                    while (header_count_ < 4 && position < length)
                        header_[header_count_++] = data[position++];
                    if (header_count_ < 4) return;
                }
                // The prefix is little-endian and counts only the payload: bytes 10 01 00 00 (hex)
                // give 16 + 256 = 272.
                frame_length_ = static_cast<uint32_t>(header_[0]) | static_cast<uint32_t>(header_[1]) << 8 |
                                static_cast<uint32_t>(header_[2]) << 16 |
                                static_cast<uint32_t>(header_[3]) << 24;
                done_ = 0;
                // An empty frame passes this test even at the very end of a chunk, so it is
                // delivered at once and does not wait for more data.
                if (length - position >= frame_length_) {
                    sink_.whole(data + position, frame_length_);
                    position += frame_length_;
                    header_count_ = 0;
                    continue;
                }
                // Asked for once per split frame. The place must stay valid over later decode
                // calls, because the remaining bytes are appended to it there.
                target_ = sink_.begin();
            }
            const std::size_t wanted = frame_length_ - done_;
            // Takes no more than the frame still needs, so the next frame's prefix stays unread.
            // With a 100-byte frame and 60 bytes left in the chunk, take is 60; the next chunk
            // then supplies up to 40.
            const std::size_t take = length - position < wanted ? length - position : wanted;
            std::memcpy(target_ + done_, data + position, take);
            position += take;
            done_ += static_cast<uint32_t>(take);
            if (done_ == frame_length_) {
                sink_.finish(target_, frame_length_);
                header_count_ = 0;
            }
        }
    }

private:
    Sink& sink_;
    uint8_t header_[4] = {0, 0, 0, 0};
    uint32_t header_count_ = 0;
    uint32_t frame_length_ = 0;
    uint32_t done_ = 0;
    uint8_t* target_ = nullptr;
};

// Receives until `enough` says so, the peer closes or the deadline passes.
template <class Decoder, class Enough>
bool receive_loop(int socket, Decoder& decoder, uint64_t deadline_ns, Enough enough) {
    // Allocated before the first message arrives, so it stays out of the allocation count, which
    // starts at that message.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBytes]);
    while (!enough()) {
        const ssize_t received = recv(socket, buffer.get(), kReceiveBytes, 0);
        if (received > 0) {
            decoder.decode(buffer.get(), static_cast<std::size_t>(received));
            continue;
        }
        if (received == 0) return false;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The clock is read only after a receive that brought nothing, so a busy stream does not
        // pay for it. The socket's receive time limit is what brings a blocked call back here.
        if (monotonic_ns() > deadline_ns) return false;
    }
    return true;
}

struct DecodeSink {
    StreamCheck check;
    RunResult result;
    uint8_t gather[1024];

    void whole(const uint8_t* payload, uint32_t length) {
        if (check.next_sequence == 0) {
            result.first_ns = monotonic_ns();
            // Holds the starting count for now; the runner later replaces it with the difference.
            result.allocations = ovra_bench_allocation_count();
        }
        check.add(payload, length);
    }
    uint8_t* begin() { return gather; }
    void finish(const uint8_t* payload, uint32_t length) { whole(payload, length); }
};

// A decode sink that also notes each message's latency as it is decoded.
struct LatencySink {
    StreamCheck check;
    RunResult result;
    std::vector<uint64_t>* latencies = nullptr;
    uint8_t gather[1024];

    void whole(const uint8_t* payload, uint32_t length) {
        // next_sequence is still this message's own index here, since check.add comes last.
        // Messages beyond the vector's size or shorter than 16 bytes leave no latency entry.
        if (latencies != nullptr && check.next_sequence < latencies->size() && length >= 16) {
            (*latencies)[check.next_sequence] = monotonic_ns() - payload_time(payload);
        }
        if (check.next_sequence == 0) {
            result.first_ns = monotonic_ns();
            result.allocations = ovra_bench_allocation_count();
        }
        check.add(payload, length);
    }
    uint8_t* begin() { return gather; }
    void finish(const uint8_t* payload, uint32_t length) { whole(payload, length); }
};

// The 4-byte length and 1020 payload bytes fill 1024 bytes, and the alignment keeps two slots from
// sharing a cache line.
struct alignas(64) RawSlot {
    uint32_t length;
    uint8_t payload[1020];
};
static_assert(sizeof(RawSlot) == 1024, "1024-byte slots");

// One slot always stays empty so that equal indexes can only mean an empty ring; 16385 slots
// therefore hold 16384 messages.
constexpr uint64_t kRingSlots = 16385;  // the library's default capacity + 1

// A minimal ring: the producer publishes write_index once per received chunk
// and signals only a consumer that said it sleeps (sequentially consistent
// index store and flag load against flag store and index load).
struct RawRing {
    std::unique_ptr<RawSlot[]> slots{new RawSlot[kRingSlots]};
    // The two indexes sit on separate cache lines, so one thread's store does not take away the
    // line the other thread is writing.
    alignas(64) std::atomic<uint64_t> write_index{0};
    alignas(64) std::atomic<uint64_t> read_index{0};
    alignas(64) std::atomic<bool> consumer_sleeping{false};
    std::atomic<bool> producer_sleeping{false};
    std::atomic<bool> abandon{false};
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
};

// Wraps without a division: 16383 gives 16384, and 16384 gives 0.
uint64_t advance(uint64_t index) {
    return index + 1 == kRingSlots ? 0 : index + 1;
}

struct RingSink {
    RawRing& ring;
    uint64_t pending = 0;      // producer's next slot
    // May lag behind the real index, which can only make the ring look fuller than it is. The
    // shared index is therefore loaded only when the copy says full.
    uint64_t cached_read = 0;  // producer's copy of read_index
    RawSlot* slot = nullptr;

    void publish() {
        ring.write_index.store(pending, std::memory_order_seq_cst);
        if (ring.consumer_sleeping.load(std::memory_order_seq_cst)) {
            // The consumer holds this mutex from setting its flag until it waits. Taking it here
            // keeps the notification from falling between the consumer's last check of the index
            // and its sleep.
            std::lock_guard<std::mutex> lock(ring.mutex);
            ring.not_empty.notify_one();
        }
    }

    // Returns the slot at pending without advancing, waiting while the ring is full. The acquire
    // load pairs with the consumer's release store, so a slot is reused only after its payload was
    // copied out.
    RawSlot* reserve() {
        const uint64_t next = advance(pending);
        if (next == cached_read) {
            cached_read = ring.read_index.load(std::memory_order_acquire);
            if (next == cached_read) {
                // Messages of the current chunk may still be unpublished. Without this the
                // consumer could see an empty ring and sleep while the producer waits for it to
                // free a slot.
                publish();
                while (next == (cached_read = ring.read_index.load(std::memory_order_acquire))) {
                    // Once the consumer has left, no slot will be freed. The slot returned then
                    // may be overwritten, as nobody reads the ring any more.
                    if (ring.abandon.load(std::memory_order_relaxed)) break;
                    std::unique_lock<std::mutex> lock(ring.mutex);
                    ring.producer_sleeping.store(true, std::memory_order_seq_cst);
                    // The 1 ms limit also covers a missed wake-up, because the consumer reads
                    // producer_sleeping with a relaxed load and notifies without the mutex.
                    ring.not_full.wait_for(lock, std::chrono::milliseconds(1), [&] {
                        return ring.read_index.load(std::memory_order_seq_cst) != next;
                    });
                    ring.producer_sleeping.store(false, std::memory_order_relaxed);
                }
            }
        }
        return &ring.slots[pending];
    }

    void whole(const uint8_t* payload, uint32_t length) {
        RawSlot* target = reserve();
        std::memcpy(target->payload, payload, length);
        target->length = length;
        pending = advance(pending);
    }
    // Gathers a split frame straight into its ring slot. pending moves only in finish, so a
    // publish at the end of the chunk does not expose the half-filled slot.
    uint8_t* begin() {
        slot = reserve();
        return slot->payload;
    }
    void finish(const uint8_t*, uint32_t length) {
        slot->length = length;
        pending = advance(pending);
    }
};

}  // namespace

int connect_loopback(uint16_t port) {
    const int socket_handle = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_handle < 0) return -1;
    // Set before connect, because TCP settles its window scaling in the handshake and a large
    // buffer set later could not be fully used.
    setsockopt(socket_handle, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBufferBytes,
               sizeof kSocketReceiveBufferBytes);
    // Makes a blocking recv return with EAGAIN after one second without data, which lets the
    // receive loops look at their deadline.
    timeval limit{1, 0};
    setsockopt(socket_handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(socket_handle);
        return -1;
    }
    const int on = 1;
    setsockopt(socket_handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket_handle;
}

RunResult run_raw_decode(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns) {
    const int socket_handle = connect_loopback(port);
    if (socket_handle < 0) return RunResult{};
    DecodeSink sink;
    sink.check.expected_length = payload_bytes;
    RawDecoder<DecodeSink> decoder(sink);
    // The count is checked between chunks, so a chunk is decoded to its end even if the count is
    // reached in the middle of it.
    receive_loop(socket_handle, decoder, deadline_ns, [&] { return sink.check.next_sequence >= count; });
    RunResult result = sink.result;
    result.last_ns = monotonic_ns();
    result.allocations = ovra_bench_allocation_count() - result.allocations;
    result.messages = sink.check.next_sequence;
    // A run that stopped early, through an error or the deadline, still returns its figures but
    // with ok false.
    result.ok =
        sink.check.intact && result.messages == count && sink.check.checksum == expected_checksum(count);
    close(socket_handle);
    return result;
}

RunResult run_raw_recv(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns, bool spin,
                       std::vector<uint64_t>* latencies) {
    const int socket_handle = connect_loopback(port);
    if (socket_handle < 0) return RunResult{};
    LatencySink sink;
    sink.check.expected_length = payload_bytes;
    sink.latencies = latencies;
    RawDecoder<LatencySink> decoder(sink);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBytes]);
    // With MSG_DONTWAIT an empty socket gives EAGAIN at once, so the loop below retries without
    // sleeping and reads the clock after each empty try.
    const int flags = spin ? MSG_DONTWAIT : 0;
    while (sink.check.next_sequence < count) {
        const ssize_t received = recv(socket_handle, buffer.get(), kReceiveBytes, flags);
        if (received > 0) {
            decoder.decode(buffer.get(), static_cast<std::size_t>(received));
            continue;
        }
        if (received == 0) break;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (monotonic_ns() > deadline_ns) break;
    }
    RunResult result = sink.result;
    result.last_ns = monotonic_ns();
    result.allocations = ovra_bench_allocation_count() - result.allocations;
    result.messages = sink.check.next_sequence;
    result.ok =
        sink.check.intact && result.messages == count && sink.check.checksum == expected_checksum(count);
    close(socket_handle);
    return result;
}

RunResult run_raw_ring(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns,
                       std::vector<uint64_t>* latencies) {
    const int socket_handle = connect_loopback(port);
    if (socket_handle < 0) return RunResult{};
    RawRing ring;
    StreamCheck check;
    check.expected_length = payload_bytes;
    RunResult result;
    // Only this thread touches check, and it fills in the times and allocations of result. The
    // join below makes them visible to the calling thread, so neither needs a lock.
    std::thread consumer([&] {
        uint8_t copy[1000];
        uint64_t read = 0;
        uint64_t cached_write = 0;
        while (check.next_sequence < count) {
            // Works through everything seen at the last load before loading write_index again, so
            // a batch published at once costs one shared read.
            if (read == cached_write) {
                cached_write = ring.write_index.load(std::memory_order_acquire);
                if (read == cached_write) {
                    if (monotonic_ns() > deadline_ns) break;
                    std::unique_lock<std::mutex> lock(ring.mutex);
                    ring.consumer_sleeping.store(true, std::memory_order_seq_cst);
                    // The limit brings an idle consumer back to the deadline check about every 100
                    // ms even if no message comes.
                    ring.not_empty.wait_for(lock, std::chrono::milliseconds(100), [&] {
                        return ring.write_index.load(std::memory_order_seq_cst) != read;
                    });
                    ring.consumer_sleeping.store(false, std::memory_order_relaxed);
                    continue;
                }
            }
            const RawSlot& slot = ring.slots[read];
            // Both the payload and the length must be taken before read_index is stored, since
            // from then on the producer may overwrite the slot.
            std::memcpy(copy, slot.payload, slot.length);
            const uint32_t length = slot.length;
            read = advance(read);
            ring.read_index.store(read, std::memory_order_release);
            if (ring.producer_sleeping.load(std::memory_order_relaxed)) ring.not_full.notify_one();
            if (latencies != nullptr && check.next_sequence < latencies->size()) {
                (*latencies)[check.next_sequence] = monotonic_ns() - payload_time(copy);
            }
            if (check.next_sequence == 0) {
                result.first_ns = monotonic_ns();
                result.allocations = ovra_bench_allocation_count();
            }
            check.add(copy, length);
        }
        result.last_ns = monotonic_ns();
        result.allocations = ovra_bench_allocation_count() - result.allocations;
        ring.abandon.store(true);
        shutdown(socket_handle, SHUT_RD);  // ends the producer's receive call
    });
    RingSink sink{ring};
    // Gives receive_loop the decode call it expects and publishes once after each chunk, however
    // many messages it held. sink must be declared before decoder, whose initialiser uses it.
    struct Publishing {
        RingSink& sink;
        RawDecoder<RingSink> decoder{sink};
        void decode(const uint8_t* data, std::size_t length) {
            decoder.decode(data, length);
            sink.publish();
        }
    } producer{sink};
    receive_loop(socket_handle, producer, deadline_ns, [&] { return ring.abandon.load(); });
    // The socket is closed only after the join, because the consumer still calls shutdown on it as
    // its last step.
    consumer.join();
    result.messages = check.next_sequence;
    result.ok = check.intact && result.messages == count && check.checksum == expected_checksum(count);
    close(socket_handle);
    return result;
}

}  // namespace ovra::bench
