/*
 * Starts a program with posix_spawn, feeds its standard input and collects both of its output
 * streams until they end or the time limit passes. All of this happens on the calling thread: the
 * input is written first, then one poll loop reads the outputs, closes an input that was held open
 * and watches the deadline. The parent must close its copies of the child's pipe ends after the
 * spawn, because an output reaches its end only when no write end is left open. A child that was
 * started is waited for before the result is returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "child_process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ovra::demo_test {

namespace {

// Owns both ends of a pipe. -1 marks a closed end, so closing twice does nothing and the
// destructor closes just what is left. A copy would close the same descriptors a second time, so
// copying is deleted.
class Pipe {
public:
    Pipe() {
        if (::pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool valid() const { return ends_[0] >= 0 && ends_[1] >= 0; }
    int read_end() const { return ends_[0]; }
    int write_end() const { return ends_[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

private:
    void close_end(int which) {
        if (ends_[which] >= 0) ::close(ends_[which]);
        ends_[which] = -1;
    }
    int ends_[2];
};

// The '=' must follow the name directly: PATH=/bin matches PATH, but PATHEXT=x does not. The size
// test comes first and keeps the index in range.
bool named(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

// Inherited entries named in either list are left out before the new values are added, so no name
// appears with both an old and a new value. A name in both lists ends up set.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool keep = true;
        for (const std::string& name : options.unset_environment) keep = keep && !named(text, name);
        for (const auto& [name, value] : options.set_environment) keep = keep && !named(text, name);
        if (keep) result.push_back(text);
    }
    for (const auto& [name, value] : options.set_environment) result.push_back(name + "=" + value);
    return result;
}

// The pointers refer into texts, which must stay unchanged until the spawn is done. The null at
// the end closes the array, as argv and envp require.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string native_program_path(const std::string& build_path) {
    return build_path;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options) {
    ChildResult result;
    Pipe input, output, error;
    if (!input.valid() || !output.valid() || !error.valid()) {
        result.error = "pipe failed";
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added, so the copies to 0, 1 and 2 are made before
    // the originals are closed. If the child kept the write end of its own input, it would never
    // see that input end.
    posix_spawn_file_actions_adddup2(&actions, input.read_end(), 0);
    posix_spawn_file_actions_adddup2(&actions, output.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, error.write_end(), 2);
    for (int fd : {input.read_end(), input.write_end(), output.read_end(), output.write_end(),
                   error.read_end(), error.write_end()}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    std::vector<std::string> argument_texts{program};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts = child_environment(options);
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<char*> envp = pointers_to(environment_texts);

    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns the error number instead of setting errno.
        result.error = std::string("posix_spawn: ") + std::strerror(spawned);
        return result;
    }
    result.started = true;
    input.close_read();
    output.close_write();
    error.close_write();

    // The input is small: write it whole (a child that exits early gives EPIPE).
    struct sigaction ignore {
    }, previous{};
    // Writing to a pipe that nobody reads raises SIGPIPE, which by default would end the test
    // process. While it is ignored, write fails instead and the loop stops; the old handling comes
    // back after the last write.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = 0;
    while (written < options.standard_input.size()) {
        const ssize_t n = ::write(input.write_end(), options.standard_input.data() + written,
                                  options.standard_input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool holding = !options.hold_input_until_output.empty();
    if (!holding) input.close_write();
    sigaction(SIGPIPE, &previous, nullptr);

    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto deadline = now() + std::chrono::milliseconds(options.timeout_ms);
    const auto hold_deadline = now() + std::chrono::milliseconds(options.input_hold_ms);
    pollfd streams[2] = {{output.read_end(), POLLIN, 0}, {error.read_end(), POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    int open_streams = 2;
    while (open_streams > 0) {
        if (input.write_end() >= 0) {
            result.held_output_seen = contains_all(result.standard_output, options.hold_input_until_output);
            if (result.held_output_seen || now() >= hold_deadline) input.close_write();
        }
        // While the input is held, the earlier limit ends the poll. With a hold of 500 ms and a
        // timeout of 60000 ms, the first wait lasts at most 500 ms; once the input is closed, only
        // the timeout counts.
        const auto until = input.write_end() >= 0 && hold_deadline < deadline ? hold_deadline : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
        if (now() >= deadline) {
            result.timed_out = true;
            ::kill(child, SIGKILL);
            break;
        }
        // A remainder below one millisecond is cut to 0, which would make poll return at once and
        // the loop spin.
        if (left < 1) left = 1;
        const int ready = ::poll(streams, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(streams[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor. The descriptor itself still
                // belongs to its Pipe, which closes it.
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, such as the SIGKILL after a timeout, has no exit status, so
    // exit_code stays -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace ovra::demo_test
