// The client's last-error text.
#pragma once

#include <cstdint>
#include <string>

namespace ovra {

class Client;

// Replaces the text; never fails towards its caller.
void set_last_error(Client& client, std::string text) noexcept;

// Copies the text with truncation and a NUL; returns its length plus one,
// saturated at 4294967295.
uint32_t copy_last_error(Client& client, char* buffer, uint32_t buffer_size) noexcept;

}  // namespace ovra
