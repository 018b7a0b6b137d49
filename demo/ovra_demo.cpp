// ovra_demo: drives ovra_tcp_client in polling mode against one server.
//   ovra_demo <token> <IPv4> <port1> [port2] [port3] [print_every]
//   ovra_demo --help   (the usage line on standard output)
// Runs until Enter (or the end of input), or for OVRA_DEMO_RUN_SECONDS seconds.
#include <cstdio>
#include <cstring>

#include "demo/demo_arguments.h"
#include "demo/demo_session.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Lines end in a single LF and payloads are written byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    ovra::demo::ParseResult parsed = ovra::demo::parse_command_line(argc, argv);
    if (!parsed.accepted) {
        std::fwrite(parsed.output_line.data(), 1, parsed.output_line.size(), stdout);
        std::fflush(stdout);
        std::fwrite(parsed.error_line.data(), 1, parsed.error_line.size(), stderr);
        std::fflush(stderr);
        return parsed.exit_code;
    }
    // The token is a credential: keep it out of the process's visible
    // command line from here on (the program has its own copy).
    if (argv[1] != nullptr) std::memset(argv[1], 0, std::strlen(argv[1]));
    return ovra::demo::run_session(parsed.arguments);
}
