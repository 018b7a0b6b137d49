// The rules that decide whether a configuration may become a client.
#pragma once

#include "ovra_tcp_client.h"

namespace ovra {

struct ConfigVerdict {
    bool accepted;
    // The failing rule's diagnostic text; null when accepted. ovra_client_create
    // answers a rejection by its result alone (there is no client to hold a
    // last error yet), so only the tests and the fuzz target read it, to tell
    // which rule fired.
    const char* reason;
};

// Tests the rules in their fixed order; the first that fails decides.
// Reads only the records and the host texts; allocates nothing.
ConfigVerdict validate_config(const ovra_client_config* config) noexcept;

}  // namespace ovra
