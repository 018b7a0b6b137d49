// The rules that decide whether a configuration may become a client.
#pragma once

#include "ovra_tcp_client.h"

namespace ovra {

struct ConfigVerdict {
    bool accepted;
    const char* reason;  // the failing rule's diagnostic text; null when accepted
};

// Tests the rules in their fixed order; the first that fails decides.
// Reads only the records and the host texts; allocates nothing.
ConfigVerdict validate_config(const ovra_client_config* config) noexcept;

}  // namespace ovra
