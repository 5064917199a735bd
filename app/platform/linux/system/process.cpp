/*
 * Starts a child program with its standard streams on pipes and passes on its output and its end.
 * Each output stream has a reader thread, which calls its handler, and a detached reaper thread
 * joins both readers, collects the exit status and calls the exit handler. The process handle and
 * the reaper share one record, so either may go first.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvora::platform {

namespace {

struct Shared {
    pid_t pid = -1;
    // Guards exited, status and signal; pid is set before the threads start and does not change.
    std::mutex mutex;
    std::condition_variable cv;
    bool exited = false;
    int status = -1;
    int signal = 0;  // the signal that ended it
    std::mutex input;  // guards in_fd; a blocked write must not hold up terminate or the reaper
    int in_fd = -1;
};

// Reads until the stream ends or fails, then closes it. Pieces are cut wherever a read ends, not
// at line ends.
void read_stream(int fd, const std::function<void(std::string)>& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Without a sink the data is still read and dropped, so the child does not block on a full
        // pipe.
        if (sink) sink(std::string(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
}

class LinuxProcess : public Process {
public:
    explicit LinuxProcess(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Closes the child's input but neither stops the child nor waits for it; the reaper still
    // collects it.
    ~LinuxProcess() override { close_input(); }

    int pid() const override { return s_->pid; }
    bool running() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return !s_->exited;
    }
    int exit_status() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return s_->status;
    }
    int end_signal() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return s_->signal;
    }
    void write(std::string_view bytes) override {
        std::lock_guard<std::mutex> lock(s_->input);
        if (s_->in_fd < 0) throw std::system_error(EPIPE, std::generic_category(), "the input is closed");
        // A pipe may take only part of the bytes, so the rest is offered again until none is left.
        while (!bytes.empty()) {
            const ssize_t n = ::write(s_->in_fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "write to the engine");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void close_input() override {
        std::lock_guard<std::mutex> lock(s_->input);
        if (s_->in_fd >= 0) ::close(s_->in_fd);
        s_->in_fd = -1;
    }
    void terminate() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (!s_->exited) ::kill(s_->pid, SIGTERM);
    }
    void wait_exit() override {
        std::unique_lock<std::mutex> lock(s_->mutex);
        s_->cv.wait(lock, [&] { return s_->exited; });
    }

private:
    std::shared_ptr<Shared> s_;
};

void close_pair(int p[2]) {
    for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
}

}  // namespace

std::shared_ptr<Process> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       ProcessHandlers handlers) {
    // A write to an engine that has gone must fail with EPIPE rather than end the application.
    static const bool ignore_pipe = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignore_pipe;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a stray
    // copy of a write end would hold off the end of the stream. The copies made by dup2 below do
    // not carry the flag, so the child keeps its 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, since closing the pipes may change errno.
        const int e = errno;
        close_pair(in), close_pair(out), close_pair(err);
        throw std::system_error(e, std::generic_category(), "could not make the pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into these strings, so argv_text must be complete before this loop and stay
    // alive until the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    // posix_spawn returns its error code instead of setting errno. The parent's remaining pipe
    // ends have no owner yet, so they are closed here.
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        throw std::system_error(rc, std::generic_category(), "could not start " + program.filename().string());
    }

    auto s = std::make_shared<Shared>();
    s->pid = pid;
    s->in_fd = in[1];
    auto h = std::make_shared<ProcessHandlers>(std::move(handlers));
    std::thread out_reader([fd = out[0], h] { read_stream(fd, h->on_output); });
    std::thread err_reader([fd = err[0], h] { read_stream(fd, h->on_error); });
    std::thread([s, h, o = std::move(out_reader), e = std::move(err_reader)]() mutable {
        // Both streams are read to their end first, so the exit handler runs after the last output
        // has been delivered.
        o.join();
        e.join();
        int status = 0;
        while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with 3 gives code 3 and signal 0; an end by SIGTERM gives 15 for both, so the
        // signal tells it from a plain exit with 15.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->exited = true;
            s->status = code;
            s->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        // Called without the lock, so the handler may ask the process for its state.
        if (h->on_exit) h->on_exit(code);
        s->cv.notify_all();
    }).detach();
    return std::make_shared<LinuxProcess>(s);
}

bool is_executable(const std::filesystem::path& path) {
    struct stat st {};
    // Directories can carry the execute permission too, hence the test for a regular file; stat
    // follows symbolic links.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace talvora::platform
