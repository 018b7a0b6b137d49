// The numbered messages that the sample server sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovra::sample {

// Message sequence of one connection (from 1) on port: the text
// "message <sequence> port <port> " continued with the letters a to z over and
// over, cut or filled to exactly size bytes.
std::string numbered_payload(uint64_t sequence, uint16_t port, std::size_t size);

}  // namespace ovra::sample
