// What the environment of a test run offers.
#pragma once

#include <cstdlib>
#include <cstring>

namespace ovra::support {

// True when the run happens inside the private network namespace whose
// hosts file knows the test names (OVRA_TEST_HERMETIC_DNS=1):
//   ovra-local.test   127.0.0.1
//   ovra-multi.test   127.0.0.2, then 127.0.0.3
//   ovra-v6only.test  100::1
// and nothing else (ovra-missing.test is absent). Only then may a test look
// a name up: elsewhere a lookup would ask an outside server.
inline bool hermetic_names() {
    const char* value = std::getenv("OVRA_TEST_HERMETIC_DNS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

constexpr const char* kNeedsHermeticNames =
    "needs the private hosts namespace of the test command (OVRA_TEST_HERMETIC_DNS=1); "
    "names are never looked up outside it";

}  // namespace ovra::support
