// drelm-gen: the drawing engine program. `drelm-gen [--finish] --config '{json}'` reads jobs as JSON
// lines on its standard input and answers with event lines on its standard output (job_server.h);
// the log goes to its error output.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "api/sd_api.h"
#include "engine_config.h"
#include "job_protocol.h"
#include "job_server.h"

namespace {

int log_threshold = SD_LOG_WARN;

void log_sink(sd_log_level_t level, const char* text, void*) {
    if (level < log_threshold || text == nullptr) return;
    // Errors are marked, so that whoever reads the error output can tell what went wrong from what the
    // program was doing.
    if (level >= SD_LOG_ERROR) std::fputs("error: ", stderr);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void progress_sink(int step, int steps, float seconds, void* server) {
    static_cast<JobServer*>(server)->progress(step, steps, seconds);
}

}  // namespace

#ifndef DRELM_VERSION
#define DRELM_VERSION ""
#endif

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("drelm-gen " DRELM_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--about") == 0) {
        std::fputs(sd_get_about_text(), stdout);
        return 0;
    }
    const std::optional<std::string> text = config_argument(argc, argv);
    std::optional<EngineConfig> config    = text ? parse_engine_config(*text) : std::nullopt;
    // Jobs read before the end of input run to their ends first; without it they are stopped.
    const bool finish = has_flag(argc, argv, "--finish");
    if (!config) {
        std::fputs(kConfigNeeded, stderr);
        return 2;
    }
    // A reader that goes away must not end the program on its next event line.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries event lines only: they go to a copy of it, and whatever else writes
    // to descriptor 1 (a stray print of a library) reaches the error output instead.
    std::fflush(stdout);
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {  // without an error output the log goes nowhere
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDERR_FILENO) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    const int event_fd = ::dup(STDOUT_FILENO);
    std::FILE* events  = event_fd >= 0 ? ::fdopen(event_fd, "w") : nullptr;
    if (events == nullptr) {
        std::fputs("drelm-gen: the standard output cannot be set up\n", stderr);
        return 2;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    log_threshold = config->verbose ? SD_LOG_INFO : SD_LOG_WARN;
    sd_set_log_callback(log_sink, nullptr);
    for (const std::string& key : config->unknown_keys) std::fputs(unknown_key_warning(key).c_str(), stderr);
    for (const std::string& key : config->mistyped_keys) std::fputs(mistyped_key_warning(key).c_str(), stderr);
    std::fflush(stderr);

    // Heap-allocated and never destroyed when a model load is left running: the process then ends
    // without tearing down what that load still uses.
    auto* server = new JobServer(std::move(*config), engine_library(), [events](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), events);
        std::fflush(events);
    });
    sd_set_progress_callback(progress_sink, server);
    server->start();

    std::string line;
    for (;;) {
        const LineStatus status = read_job_line(stdin, line);
        if (status == LineStatus::end) break;
        if (status == LineStatus::too_long) {
            std::fprintf(stderr, "drelm-gen: skipping an input line longer than %zu bytes\n", kMaxJobLine);
            continue;
        }
        server->handle_line(line);
    }

    if (server->shutdown(finish)) {
        std::fflush(events);
        std::fflush(stderr);
        std::_Exit(0);
    }
    sd_set_progress_callback(nullptr, nullptr);
    delete server;
    sd_set_log_callback(nullptr, nullptr);
    return 0;
}
