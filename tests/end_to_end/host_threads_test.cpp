// Windows only, through the DLL itself: threads of the host that call into
// the library leave nothing behind when they end.
//
// The thread runtime linked into the DLL makes per-thread data (an event and
// a duplicate of the thread's handle) for a host thread that waits on a
// condition variable, and frees it in a TLS callback on thread detach. The
// DLL asks the loader not to notify it of threads, but a DLL with static TLS
// cannot turn those notifications off: the loader refuses, and keeps calling
// the TLS callbacks.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ovra_tcp_client.h"
#include "testing/process_counts.h"

namespace {

constexpr uint32_t kClientId = 5;

// The DLL's PE header: its TLS directory, when it has one.
const IMAGE_TLS_DIRECTORY64* tls_directory_of(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof(dos));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos.e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0 || entry.Size < sizeof(IMAGE_TLS_DIRECTORY64)) return nullptr;
    return reinterpret_cast<const IMAGE_TLS_DIRECTORY64*>(base + entry.VirtualAddress);
}

TEST(HostThreads, TheDllKeepsItsThreadDetachCallbacks) {
    const HMODULE module = ::GetModuleHandleA("ovra_tcp_client.dll");
    ASSERT_NE(module, nullptr);
    const IMAGE_TLS_DIRECTORY64* tls = tls_directory_of(module);
    ASSERT_NE(tls, nullptr) << "the DLL has no static TLS";
    const auto* callbacks = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
    ASSERT_NE(callbacks, nullptr);
    EXPECT_NE(callbacks[0], nullptr) << "the DLL has no TLS callbacks";
    // What its load notification asked for is refused for such a DLL, so the
    // loader goes on notifying it of every thread's end.
    EXPECT_FALSE(::DisableThreadLibraryCalls(module));
}

struct Shared {
    ovra_client* client;
    // Results that are not what a 1 ms read on an empty ring and a statistics
    // copy answer; written by the host threads, read after they ended.
    volatile LONG unexpected;
};

DWORD WINAPI host_thread(void* argument) {
    auto& shared = *static_cast<Shared*>(argument);
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    uint32_t length = 0;
    const ovra_result read = ovra_client_read(shared.client, kClientId, buffer, sizeof(buffer), &length, 1);
    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    const ovra_result copied = ovra_client_get_stats(shared.client, kClientId, &stats);
    if (read != OVRA_CLIENT_TIMEOUT || copied != OVRA_CLIENT_OK) ::InterlockedIncrement(&shared.unexpected);
    return 0;
}

// Runs `count` short-lived host threads, a few at a time.
void run_host_threads(Shared& shared, int count) {
    constexpr int kAtOnce = 8;
    for (int started = 0; started < count; started += kAtOnce) {
        std::vector<HANDLE> threads;
        for (int i = 0; i < kAtOnce && started + i < count; ++i) {
            const HANDLE thread = ::CreateThread(nullptr, 0, host_thread, &shared, 0, nullptr);
            ASSERT_NE(thread, nullptr) << ::GetLastError();
            threads.push_back(thread);
        }
        ASSERT_EQ(
            ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE),
            WAIT_OBJECT_0);
        for (HANDLE thread : threads) ::CloseHandle(thread);
    }
}

using ovra::support::handle_count;

// The count sees handles come and go.
TEST(HostThreads, HandleCountSeesNewHandles) {
    const long before = handle_count();
    ASSERT_GT(before, 0);
    std::vector<HANDLE> events;
    for (int i = 0; i < 100; ++i) events.push_back(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_GE(handle_count(), before + 100);
    for (HANDLE event : events) ::CloseHandle(event);
    EXPECT_LT(handle_count(), before + 100);
}

TEST(HostThreads, TenThousandShortLivedReadersLeaveNoHandles) {
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = kClientId;
    endpoint.host = "127.0.0.1";
    endpoint.port = 1;  // nothing listens there: the ring stays empty
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    Shared shared{nullptr, 0};
    ASSERT_EQ(ovra_client_create(&config, &shared.client), OVRA_CLIENT_OK);
    ASSERT_EQ(ovra_client_start(shared.client), OVRA_CLIENT_OK);

    // The first threads settle what is made once (the runtime's own setup).
    run_host_threads(shared, 100);
    const long before = handle_count();
    run_host_threads(shared, 10000);
    const long after = handle_count();
    ASSERT_GT(before, 0);
    EXPECT_EQ(shared.unexpected, 0);
    // Two handles a thread would be left behind by a leak: 20,000 here. The
    // bound leaves room for what the worker's reconnects hold at a moment.
    EXPECT_LT(after, before + 100) << "before " << before << ", after " << after;

    EXPECT_EQ(ovra_client_stop(shared.client), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_destroy(shared.client), OVRA_CLIENT_OK);
}

}  // namespace
