// Start and stop of a client's threads.
#pragma once

#include "ovra_tcp_client.h"

namespace ovra {

class Client;

// ovra_client_start: 0, -2, -3 or -4.
ovra_result start_client(Client& client);
// ovra_client_stop and the stop inside destroy: 0 or -6.
ovra_result stop_client(Client& client);
// Wakes and joins every thread and posts the stopped events. Called without
// lifecycle_mutex, after running was cleared.
void stop_threads(Client& client);

}  // namespace ovra
