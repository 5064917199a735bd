// Child processes with their standard streams on pipes.
//
// `spawn_process` starts a program with the given arguments (environment and working folder inherited)
// and returns its handle. Output and error bytes arrive on reader threads of the process as they are
// read; `on_exit` comes last, on a thread of its own, once both streams have ended and the process has
// been reaped, so every byte it wrote has been delivered before it. Handlers must hand their work to a
// queue of the caller and return. Writing to a process whose input is closed fails with an error, never
// with a signal. The handle may be dropped at any time; the threads keep what they need alive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::platform {

struct ProcessHandlers {
    std::function<void(std::string bytes)> on_output;  // standard output
    std::function<void(std::string bytes)> on_error;   // standard error
    std::function<void(int status)> on_exit;           // exit code, or the signal number that ended it
};

class Process {
public:
    virtual ~Process() = default;
    virtual int pid() const = 0;
    // False once the process has been reaped.
    virtual bool running() const = 0;
    // The status `on_exit` receives; -1 while the process runs.
    virtual int exit_status() const = 0;
    // The signal that ended the process, 0 when it exited by itself (or still runs).
    virtual int end_signal() const { return 0; }
    // Writes all of `bytes` to the process's input; throws std::system_error when it cannot.
    virtual void write(std::string_view bytes) = 0;
    // Closes the write end of the input pipe (a second close does nothing).
    virtual void close_input() = 0;
    // Asks the process to end (SIGTERM).
    virtual void terminate() = 0;
    // Blocks until `on_exit` has been called.
    virtual void wait_exit() = 0;
};

// Throws std::system_error when the pipes cannot be made or the program cannot be started.
std::shared_ptr<Process> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       ProcessHandlers handlers);

// True when `path` is a regular file this process may execute.
bool is_executable(const std::filesystem::path& path);

}  // namespace talvora::platform
