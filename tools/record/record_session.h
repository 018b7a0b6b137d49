// One run of ovra_record: a client in callback mode whose messages go to the
// recorder, the wait for the end (Ctrl+C, SIGTERM, the duration or a limit),
// the stop, the closing of the file and the lines of statistics.
#pragma once

#include "record/record_options.h"

namespace ovra::record {

// Returns the exit code: 0 after a recording, 1 when the client or the file
// failed.
int run_recording(const RecordSettings& settings);

}  // namespace ovra::record
