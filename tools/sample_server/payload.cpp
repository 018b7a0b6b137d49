/*
 * Pads the numbered prefix with letters up to the size, then cuts: size 4 yields "mess", size 0 an
 * empty string.
 */
#include "sample_server/payload.h"

namespace ovra::sample {

std::string numbered_payload(uint64_t sequence, uint16_t port, std::size_t size) {
    std::string text = "message " + std::to_string(sequence) + " port " + std::to_string(port) + " ";
    for (std::size_t i = 0; text.size() < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
    text.resize(size);
    return text;
}

}  // namespace ovra::sample
