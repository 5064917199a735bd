// The display's clipboard held or read by xclip, another program, while this one serves or reads it: the
// tests turn GLib's default main loop so that GTK can answer the request.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace sd_test {

inline constexpr const char* kXclip = "/usr/bin/xclip";

// xclip holding the clipboard with one file's bytes as one type, in the foreground (-quiet) so that a
// test can end it; its output is dropped. The server's process id, or -1 when it could not start.
inline pid_t xclip_serve(const std::string& type, const std::filesystem::path& file) {
    std::vector<std::string> args = {kXclip, "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kXclip, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? pid : -1;
}

// Turns the default main loop until `done()` holds or `limit` passes; false on time-out.
template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// What `xclip -o -selection clipboard -t type` prints (the text target when `type` is empty), read while
// this loop serves the clipboard; none when it fails.
inline std::optional<std::string> xclip_out(const std::string& type) {
    const char* argv[] = {kXclip, "-o", "-selection", "clipboard", "-t", type.c_str(), nullptr};
    if (type.empty()) argv[4] = nullptr;
    GSubprocess* p = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr);
    if (!p) return std::nullopt;
    struct Out {
        bool done = false;
        GBytes* out = nullptr;
    } o;
    g_subprocess_communicate_async(
        p, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            g_subprocess_communicate_finish(G_SUBPROCESS(src), res, &o->out, nullptr, nullptr);
            o->done = true;
        },
        &o);
    const bool ended = pump_until([&] { return o.done; });
    std::optional<std::string> r;
    if (ended) pump_until([&] { return !g_subprocess_get_identifier(p); }, std::chrono::seconds(5));
    if (ended && o.out && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0) {
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(o.out, &n));
        r = std::string(d ? d : "", n);
    }
    if (o.out) g_bytes_unref(o.out);
    if (!ended) g_subprocess_force_exit(p);
    g_object_unref(p);
    return r;
}

}  // namespace sd_test
