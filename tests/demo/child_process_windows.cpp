/*
 * Starts a program with its three standard streams on anonymous pipes, feeds it input and collects
 * what it writes and its exit code. run_child builds the pipes, command line and environment
 * block, then lets two drain threads empty the output pipes while the calling thread writes the
 * input, optionally holds it open, and waits for the process to end. The threads and the caller
 * share the result's two texts through the mutex in Sinks. The order matters: the parent drops its
 * copies of the child's pipe ends right after creation, and both threads are joined before the
 * result is returned.
 */
#include <windows.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "child_process.h"

namespace ovra::demo_test {

namespace {

// Owns one kernel handle and closes it on every return path; copying is deleted so that no handle
// is closed twice.
class Handle {
public:
    Handle() = default;
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets CreatePipe store a handle here directly; whatever was held would be overwritten
    // unclosed, so use it only on an empty object.
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }
    void close() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing.
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// A pipe whose child end is inheritable and whose parent end is not.
bool make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &attributes, 0)) return false;
    HANDLE parent_end = child_reads ? write_end.get() : read_end.get();
    // If the child inherited the parent's end of its own input pipe, closing that end here would
    // never give it end of file.
    return SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

// One argument quoted as the C runtime splits a command line.
std::string quote_argument(const std::string& argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: a\"b has one before its quote, so 1 * 2 + 1
        // = 3 are written, giving a\\\"b.
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    // Doubled so that a trailing backslash, as in C:\dir\, doesn't escape the closing quote.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

// Matches a whole variable name regardless of case: PATH matches Path=C:\x but not PATHEXT=.EXE,
// whose fifth character is not '='.
bool same_name(const std::string& entry, const std::string& name) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(entry[i])) !=
            std::toupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Copies the parent's variables except those unset or replaced, then appends the new values, so a
// name in both lists ends up set. Each entry ends in a null and one more null ends the block.
std::string environment_block(const ChildOptions& options) {
    std::string block;
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
        const std::string text = entry;
        bool keep = true;
        for (const std::string& name : options.unset_environment) keep = keep && !same_name(text, name);
        for (const auto& [name, value] : options.set_environment) keep = keep && !same_name(text, name);
        if (keep) block += text + '\0';
    }
    if (strings != nullptr) FreeEnvironmentStringsA(strings);
    for (const auto& [name, value] : options.set_environment) block += name + "=" + value + '\0';
    block += '\0';
    return block;
}

// What the reader threads have read so far; the mutex guards both texts and
// every append is broadcast, for a caller that waits for some output.
struct Sinks {
    std::mutex mutex;
    std::condition_variable grown;
};

// Runs until ReadFile fails, normally because the last write end has closed. The lock covers the
// append only, never the blocking read, so one silent stream can't hold up the other.
void drain(HANDLE pipe, std::string& sink, Sinks& sinks) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(sinks.mutex);
        sink.append(buffer, n);
        sinks.grown.notify_all();
    }
}

}  // namespace

// Only a path starting with '/' is changed: /build/demo becomes Z:\build\demo.
std::string native_program_path(const std::string& build_path) {
    if (build_path.empty() || build_path[0] != '/') return build_path;
    std::string path = "Z:" + build_path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options) {
    ChildResult result;
    Handle input_read, input_write, output_read, output_write, error_read, error_write;
    if (!make_pipe(input_read, input_write, true) || !make_pipe(output_read, output_write, false) ||
        !make_pipe(error_read, error_write, false)) {
        result.error = "CreatePipe failed";
        return result;
    }

    std::string command_line = quote_argument(program);
    for (const std::string& argument : arguments) command_line += " " + quote_argument(argument);
    std::string environment = environment_block(options);

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = error_write.get();
    PROCESS_INFORMATION process{};
    // Under Wine on a loaded machine the creation now and then fails with
    // ERROR_INTERNAL_ERROR (1359) before any child runs; a later attempt
    // starts it. No other failure is tried again.
    DWORD creation_error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                           environment.data(), nullptr, &startup, &process)) {
            creation_error = 0;
            break;
        }
        creation_error = GetLastError();
        if (creation_error != ERROR_INTERNAL_ERROR) break;
        Sleep(100);
    }
    // Still nonzero when the last attempt failed too, since only a successful creation sets it to
    // 0.
    if (creation_error != 0) {
        result.error = "CreateProcess failed with " + std::to_string(creation_error);
        return result;
    }
    result.started = true;
    CloseHandle(process.hThread);
    input_read.close();
    // While the parent kept a write end open, the drain threads would never see the end of the
    // output.
    output_write.close();
    error_write.close();

    Sinks sinks;
    // Reading starts before the input is written; otherwise a child blocked on a full output pipe
    // would stop reading its input and both sides would wait forever.
    std::thread output_reader(drain, output_read.get(), std::ref(result.standard_output), std::ref(sinks));
    std::thread error_reader(drain, error_read.get(), std::ref(result.standard_error), std::ref(sinks));

    DWORD written = 0;
    std::size_t offset = 0;
    // WriteFile may take only part of the text, so the loop resumes at offset. A failed write just
    // ends it, as when the child exits without reading everything.
    while (offset < options.standard_input.size() &&
           WriteFile(input_write.get(), options.standard_input.data() + offset,
                     static_cast<DWORD>(options.standard_input.size() - offset), &written, nullptr) &&
           written > 0) {
        offset += written;
    }
    if (!options.hold_input_until_output.empty()) {
        std::unique_lock<std::mutex> lock(sinks.mutex);
        // The condition is tested under the lock before the first wait, so output that has already
        // arrived counts; on a timeout the result is false and the run goes on.
        result.held_output_seen = sinks.grown.wait_for(
            lock, std::chrono::milliseconds(options.input_hold_ms),
            [&] { return contains_all(result.standard_output, options.hold_input_until_output); });
    }
    input_write.close();

    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_ms)) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.hProcess, 255);
        // Termination is asynchronous; without this wait the exit code could still read as that of
        // a running process.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    // The threads append to strings inside result and use the local sinks, so both must finish
    // before either goes away.
    output_reader.join();
    error_reader.join();
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process.hProcess, &exit_code)) result.exit_code = static_cast<int>(exit_code);
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace ovra::demo_test
