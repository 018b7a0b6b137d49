/*
 * A host linked the way an MSVC toolchain links: against the MSVC-style import
 * library ovra_tcp_client.lib, with no MinGW library and no C runtime, only
 * kernel32 beside the DLL. It takes five messages from 127.0.0.1 on the port
 * that ends its command line and prints "received 5 messages".
 */
#include "ovra_tcp_client.h"

/* The few kernel32 functions the host needs; no Windows header is used. */
__declspec(dllimport) char* GetCommandLineA(void);
__declspec(dllimport) void* GetStdHandle(unsigned long which);
__declspec(dllimport) int WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                    void* overlapped);
__declspec(dllimport) void ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void write_text(const char* text) {
    unsigned long length = 0;
    while (text[length] != '\0') ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

/* The decimal number that ends the command line, 0 when there is none. */
static uint32_t trailing_number(const char* line) {
    const char* end = line;
    while (*end != '\0') ++end;
    while (end > line && (end[-1] == ' ' || end[-1] == '"')) --end;
    const char* begin = end;
    while (begin > line && begin[-1] >= '0' && begin[-1] <= '9') --begin;
    uint32_t value = 0;
    for (const char* digit = begin; digit < end && value < 65536u; ++digit)
        value = value * 10u + (uint32_t)(*digit - '0');
    return value;
}

static unsigned int run(void) {
    const uint32_t port = trailing_number(GetCommandLineA());
    if (port == 0 || port > 65535u) {
        write_text("usage: msvc_host <port on 127.0.0.1>\n");
        return 2;
    }
    static const uint8_t token[] = {'d', 'u', 'm', 'm', 'y'};
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = 1;
    endpoint.host = "127.0.0.1";
    endpoint.port = (uint16_t)port;
    endpoint.token = token;
    endpoint.token_length = sizeof(token);

    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;

    ovra_client* client = 0;
    if (ovra_client_get_abi_version() != OVRA_CLIENT_ABI_VERSION ||
        ovra_client_create(&config, &client) != 0) {
        write_text("create failed\n");
        return 1;
    }
    if (ovra_client_start(client) != OVRA_CLIENT_OK) {
        write_text("start failed\n");
        ovra_client_destroy(client);
        return 1;
    }
    int received = 0;
    int empty_reads = 0;
    uint8_t message[OVRA_MAX_PAYLOAD_BYTES];
    while (received < 5 && empty_reads < 50) {
        uint32_t length = 0;
        const ovra_result result = ovra_client_read(client, 1, message, sizeof(message), &length, 200);
        if (result == OVRA_CLIENT_OK) {
            ++received;
        } else if (result == OVRA_CLIENT_TIMEOUT) {
            ++empty_reads;
        } else {
            write_text(ovra_client_result_string(result));
            write_text("\n");
            break;
        }
    }
    ovra_client_stop(client);
    ovra_client_destroy(client);
    if (received != 5) {
        write_text("too few messages\n");
        return 1;
    }
    write_text("received 5 messages\n");
    return 0;
}

void host_entry(void) {
    ExitProcess(run());
}
