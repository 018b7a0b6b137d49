// Plain decimal text of 32-bit numbers for message texts.
#pragma once

#include <cstdint>
#include <string>

namespace ovra {

std::string format_decimal(uint32_t value);
std::string format_decimal(int32_t value);

}  // namespace ovra
