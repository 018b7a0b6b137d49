// ovra_record: records what a server sends to an ovra_tcp_client host into a
// pcapng capture; see --help.
#include <cstdio>
#include <cstring>
#include <string>

#include "ovra_tcp_client_version.h"
#include "record/record_options.h"
#include "record/record_session.h"

int main(int argc, char** argv) {
    const char* const program = "ovra_record";
    const ovra::record::RecordOptions options = ovra::record::parse_record_options(argc, argv);
    if (options.action == ovra::record::RecordOptions::help) {
        std::fputs(ovra::record::record_usage_text(program).c_str(), stdout);
        return 0;
    }
    if (options.action == ovra::record::RecordOptions::version) {
        std::printf("%s (ovra_tcp_client) %d.%d.%d\n", program, OVRA_TCP_CLIENT_VERSION_MAJOR,
                    OVRA_TCP_CLIENT_VERSION_MINOR, OVRA_TCP_CLIENT_VERSION_PATCH);
        return 0;
    }
    if (options.action == ovra::record::RecordOptions::rejected) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, options.error.c_str(), program);
        return 2;
    }
    // The token is a credential: keep it out of the process's visible
    // command line from here on (the settings hold a copy).
    char* const token = argv[options.token_argument];
    if (token != nullptr) std::memset(token, 0, std::strlen(token));
    return ovra::record::run_recording(options.settings);
}
