// Fuzz target: the recordings' reader (ovra_sample_server --replay reads
// every file through it) fed arbitrary bytes. It must refuse them with a
// CaptureError naming the data and an offset inside it, or accept them;
// whatever it accepts, written again with the capture writer, reads back as
// the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capture/capture_reader.h"
#include "capture/capture_writer.h"
#include "fuzz_check.h"

namespace {

// Passed to parse_capture as the name of the data and used by offset_of to build its prefix; the
// two must stay the same text or every refusal fails the check.
const std::string kName = "fuzz.pcapng";

// The offset of "fuzz.pcapng: byte N: ..." in an error text; -1 without one.
long long offset_of(const std::string& error) {
    const std::string prefix = kName + ": byte ";
    // A text shorter than the prefix compares unequal too, so the substr below starts inside the
    // string.
    if (error.compare(0, prefix.size(), prefix) != 0) return -1;
    // stoll stops at the first non-digit: "fuzz.pcapng: byte 24: ..." gives 24.
    return std::stoll(error.substr(prefix.size()));
}

// Writes the recording to a file, reads it back and compares ids, payloads and times. Ports and
// descriptions are not compared, so the port substituted below causes no mismatch.
void check_round_trip(const ovra::capture::Recording& recording) {
    const std::string path = "capture_reader_fuzz_round_trip.pcapng";
    {
        ovra::capture::CaptureWriter writer(path, 0, "fuzz");
        for (const ovra::capture::RecordedEndpoint& endpoint : recording.endpoints) {
            ovra::capture::EndpointInfo info;
            info.client_id = endpoint.client_id;
            info.port = endpoint.port == 0 ? 1 : endpoint.port;
            info.description = endpoint.description;
            // Endpoints are added in recording order, so index e below names the same endpoint to
            // the writer.
            writer.add_endpoint(info);
        }
        for (uint32_t e = 0; e < recording.endpoints.size(); ++e) {
            for (const ovra::capture::RecordedMessage& message : recording.endpoints[e].messages) {
                OVRA_FUZZ_CHECK(message.payload.size() <= 1000, "a payload over 1000 bytes was accepted");
                writer.write_message(e, message.unix_ns,
                                     reinterpret_cast<const uint8_t*>(message.payload.data()),
                                     static_cast<uint32_t>(message.payload.size()));
            }
        }
        writer.close(0);
    }
    const ovra::capture::Recording again = ovra::capture::read_capture(path);
    // Removed before the checks, because a failed check aborts and would leave the file behind.
    std::remove(path.c_str());
    OVRA_FUZZ_CHECK(again.complete(), "a rewritten recording is incomplete");
    // The counts must match before the loop, which indexes both recordings with e; the message
    // counts are checked first for the same reason.
    OVRA_FUZZ_CHECK(again.endpoints.size() == recording.endpoints.size(),
                    "endpoints differ after a round trip");
    for (std::size_t e = 0; e < again.endpoints.size(); ++e) {
        const auto& want = recording.endpoints[e];
        const auto& got = again.endpoints[e];
        OVRA_FUZZ_CHECK(got.client_id == want.client_id, "an endpoint id differs after a round trip");
        OVRA_FUZZ_CHECK(got.messages.size() == want.messages.size(),
                        "a message count differs after a round trip");
        for (std::size_t m = 0; m < got.messages.size(); ++m) {
            OVRA_FUZZ_CHECK(got.messages[m].payload == want.messages[m].payload,
                            "a payload differs after a round trip");
            OVRA_FUZZ_CHECK(got.messages[m].unix_ns == want.messages[m].unix_ns,
                            "a time differs after a round trip");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ovra::capture::Recording recording;
    try {
        recording = ovra::capture::parse_capture(data, size, kName);
    } catch (const ovra::capture::CaptureError& failure) {
        const long long offset = offset_of(failure.what());
        OVRA_FUZZ_CHECK(offset >= 0, "a refusal without the name and the offset");
        // An offset equal to size passes, as input may end too early: for empty input only offset
        // 0 is accepted.
        OVRA_FUZZ_CHECK(static_cast<unsigned long long>(offset) <= size,
                        "a refusal at an offset past the end");
        return 0;
    }
    OVRA_FUZZ_CHECK(!recording.endpoints.empty(), "a recording without endpoints was accepted");
    // Outside the try block, so a CaptureError on the rewritten file is not taken for a refusal
    // but escapes and ends the run.
    check_round_trip(recording);
    return 0;
}
