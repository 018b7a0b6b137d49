// Writes the crafted capture of the dissector test: one stream whose client
// sends a token in two segments and whose server sends a whole frame, a
// frame cut over three segments (inside its length too), an empty frame,
// then a length over 1000 and bytes after it.
//   craft_capture FILE PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/capture_writer.h"

namespace {

const std::string kToken = "crafted-secret-token";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: craft_capture FILE PORT\n");
        return 2;
    }
    try {
        ovra::capture::CaptureWriter writer(argv[1], 0, "craft_capture");
        ovra::capture::EndpointInfo endpoint;
        endpoint.server_address = 0x7F000001;
        endpoint.port = static_cast<uint16_t>(std::atoi(argv[2]));
        const uint32_t stream = writer.add_endpoint(endpoint);
        uint64_t time = 1700000000000000000ull;
        auto send = [&](bool from_server, const std::string& bytes) {
            writer.write_segment(stream, from_server, time += 1000000,
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        };
        auto frame = [](uint32_t length, const std::string& payload) {
            std::string bytes;
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
            return bytes + payload;
        };
        send(false, kToken.substr(0, 7));
        send(false, kToken.substr(7));
        send(true, frame(5, "whole"));
        const std::string split =
            frame(300, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
        send(true, split.substr(0, 2));
        send(true, split.substr(2, 150));
        send(true, split.substr(152));
        send(true, frame(0, "") + frame(1001, "past the limit"));
        send(true, frame(3, "bad"));
        writer.close(time + 1000000);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "craft_capture: %s\n", failure.what());
        return 1;
    }
    return 0;
}
