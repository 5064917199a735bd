#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {

constexpr gsize kMaxClipType = gsize(512) << 20;
constexpr auto kClipReadTime = std::chrono::seconds(5);   // one type
constexpr auto kClipSnapshotTime = std::chrono::seconds(15);  // all types of a snapshot

// One read in flight. The callbacks share it with the reader, who may give up first: an owner that
// never answers (or ignores the cancellation) then leaves only this record behind.
struct ClipRead {
    bool done = false;
    bool ok = false;
    GInputStream* in = nullptr;
    GCancellable* cancel = g_cancellable_new();
    std::string bytes;
    char chunk[65536];
    ~ClipRead() {
        if (in) {
            g_input_stream_close(in, nullptr, nullptr);
            g_object_unref(in);
        }
        g_object_unref(cancel);
    }
};
using ClipReadRef = std::shared_ptr<ClipRead>;

void clip_read_chunk(ClipReadRef r);

void clip_on_chunk(GObject* source, GAsyncResult* res, gpointer data) {
    ClipReadRef r = std::move(*static_cast<ClipReadRef*>(data));
    delete static_cast<ClipReadRef*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, nullptr);
    if (n > 0 && r->bytes.size() + gsize(n) <= kMaxClipType && !r->done) {
        r->bytes.append(r->chunk, gsize(n));
        clip_read_chunk(std::move(r));
        return;
    }
    if (!r->done) r->ok = n == 0;
    r->done = true;
}

void clip_read_chunk(ClipReadRef r) {
    GInputStream* in = r->in;
    char* into = r->chunk;
    GCancellable* cancel = r->cancel;
    g_input_stream_read_async(in, into, sizeof r->chunk, G_PRIORITY_DEFAULT, cancel, clip_on_chunk,
                              new ClipReadRef(std::move(r)));
}

void clip_on_stream(GObject* source, GAsyncResult* res, gpointer data) {
    ClipReadRef r = std::move(*static_cast<ClipReadRef*>(data));
    delete static_cast<ClipReadRef*>(data);
    r->in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), res, nullptr, nullptr);
    if (!r->in || r->done) {
        r->done = true;
        return;
    }
    clip_read_chunk(std::move(r));
}

std::optional<std::string> read_until(const std::string& type, std::chrono::steady_clock::time_point deadline) {
    GdkClipboard* cb = watched_clipboard();
    if (!cb || !gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(cb), type.c_str())) return std::nullopt;
    auto r = std::make_shared<ClipRead>();
    const char* mimes[] = {type.c_str(), nullptr};
    gdk_clipboard_read_async(cb, mimes, G_PRIORITY_DEFAULT, r->cancel, clip_on_stream, new ClipReadRef(r));
    while (!r->done) {
        if (std::chrono::steady_clock::now() >= deadline) {
            r->done = true;  // the callbacks stop at their next turn
            g_cancellable_cancel(r->cancel);
            return std::nullopt;
        }
        // Wakes at least every 50 ms to look at the time.
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(tick, +[](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    if (!r->ok) return std::nullopt;
    return std::move(r->bytes);
}

// The types under their own names and, for a name with capitals, also in lower case: GTK looks up the
// type another program asks for in lower case ("…windows_formatname=\"drawing format\""), so without it
// only the names written in lower case already would be served.
GdkContentProvider* provider_of(const std::vector<ClipEntry>& entries) {
    std::vector<GdkContentProvider*> providers;
    std::vector<std::string> offered;
    auto offer = [&](const std::string& type, GBytes* b) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) return;
        offered.push_back(type);
        providers.push_back(gdk_content_provider_new_for_bytes(type.c_str(), b));
    };
    for (const ClipEntry& e : entries) {
        GBytes* b = g_bytes_new(e.bytes.data(), e.bytes.size());
        offer(e.type, b);
        char* lower = g_ascii_strdown(e.type.c_str(), -1);
        offer(lower, b);
        g_free(lower);
        g_bytes_unref(b);
    }
    return gdk_content_provider_new_union(providers.data(), providers.size());  // takes them
}

}  // namespace

std::vector<std::string> GtkClipboard::types() {
    std::vector<std::string> out;
    GdkClipboard* cb = watched_clipboard();
    GdkContentFormats* formats = cb ? gdk_clipboard_get_formats(cb) : nullptr;
    if (!formats) return out;
    gsize n = 0;
    const char* const* mimes = gdk_content_formats_get_mime_types(formats, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(mimes[i]);
    return out;
}

std::optional<std::string> GtkClipboard::read(const std::string& type) {
    return read_until(type, std::chrono::steady_clock::now() + kClipReadTime);
}

ClipSnapshot GtkClipboard::snapshot() {
    ClipSnapshot s;
    std::vector<ClipEntry>& item = s.items.emplace_back();
    const auto until = std::chrono::steady_clock::now() + kClipSnapshotTime;
    for (const std::string& t : types()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;  // an owner that keeps every type waiting loses the rest
        if (auto bytes = read_until(t, std::min(until, now + kClipReadTime))) item.push_back({t, std::move(*bytes)});
    }
    if (item.empty() && types().empty()) s.items.clear();  // nothing on the clipboard: no item
    return s;
}

void GtkClipboard::restore(const ClipSnapshot& snapshot) {
    // One item only on this clipboard: the pairs of every saved item, the first item's winning a type.
    std::vector<ClipEntry> all;
    for (const auto& item : snapshot.items)
        for (const ClipEntry& e : item) {
            bool seen = false;
            for (const ClipEntry& a : all) seen = seen || a.type == e.type;
            if (!seen) all.push_back(e);
        }
    set(std::move(all));
}

void GtkClipboard::set(std::vector<ClipEntry> entries) {
    GdkClipboard* cb = watched_clipboard();
    if (!cb) return;
    if (entries.empty()) {
        gdk_clipboard_set_content(cb, nullptr);
        return;
    }
    GdkContentProvider* p = provider_of(entries);
    gdk_clipboard_set_content(cb, p);
    g_object_unref(p);
}

}  // namespace talvora::platform
