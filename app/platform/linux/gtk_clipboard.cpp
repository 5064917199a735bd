#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {

constexpr gsize kMaxClipType = gsize(512) << 20;
constexpr guint kClipReadMs = 5000;

struct ClipRead {
    bool done = false;
    bool ok = false;
    GInputStream* in = nullptr;
    GCancellable* cancel = nullptr;
    std::string bytes;
    char chunk[65536];
};

void clip_read_chunk(ClipRead* r);

void clip_on_chunk(GObject* source, GAsyncResult* res, gpointer data) {
    auto* r = static_cast<ClipRead*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, nullptr);
    if (n > 0 && r->bytes.size() + gsize(n) <= kMaxClipType) {
        r->bytes.append(r->chunk, gsize(n));
        clip_read_chunk(r);
        return;
    }
    r->ok = n == 0;
    r->done = true;
}

void clip_read_chunk(ClipRead* r) {
    g_input_stream_read_async(r->in, r->chunk, sizeof r->chunk, G_PRIORITY_DEFAULT, r->cancel, clip_on_chunk, r);
}

void clip_on_stream(GObject* source, GAsyncResult* res, gpointer data) {
    auto* r = static_cast<ClipRead*>(data);
    r->in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), res, nullptr, nullptr);
    if (!r->in) {
        r->done = true;
        return;
    }
    clip_read_chunk(r);
}

gboolean clip_cancel(gpointer data) {
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

GdkContentProvider* provider_of(const std::vector<ClipEntry>& entries) {
    std::vector<GdkContentProvider*> providers;
    for (const ClipEntry& e : entries) {
        GBytes* b = g_bytes_new(e.bytes.data(), e.bytes.size());
        providers.push_back(gdk_content_provider_new_for_bytes(e.type.c_str(), b));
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
    GdkClipboard* cb = watched_clipboard();
    if (!cb || !gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(cb), type.c_str())) return std::nullopt;
    ClipRead r;
    r.cancel = g_cancellable_new();
    GSource* timer = g_timeout_source_new(kClipReadMs);
    g_source_set_callback(timer, clip_cancel, r.cancel, nullptr);
    g_source_attach(timer, nullptr);
    const char* mimes[] = {type.c_str(), nullptr};
    gdk_clipboard_read_async(cb, mimes, G_PRIORITY_DEFAULT, r.cancel, clip_on_stream, &r);
    while (!r.done) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (r.in) {
        g_input_stream_close(r.in, nullptr, nullptr);
        g_object_unref(r.in);
    }
    g_object_unref(r.cancel);
    if (!r.ok) return std::nullopt;
    return std::move(r.bytes);
}

ClipSnapshot GtkClipboard::snapshot() {
    ClipSnapshot s;
    std::vector<ClipEntry>& item = s.items.emplace_back();
    for (const std::string& t : types())
        if (auto bytes = read(t)) item.push_back({t, std::move(*bytes)});
    if (item.empty() && types().empty()) s.items.clear();  // nothing on the clipboard: no item
    return s;
}

void GtkClipboard::restore(const ClipSnapshot& snapshot) {
    GdkClipboard* cb = watched_clipboard();
    if (!cb) return;
    // One item only on this clipboard: the pairs of every saved item, the first item's winning a type.
    std::vector<ClipEntry> all;
    for (const auto& item : snapshot.items)
        for (const ClipEntry& e : item) {
            bool seen = false;
            for (const ClipEntry& a : all) seen = seen || a.type == e.type;
            if (!seen) all.push_back(e);
        }
    if (all.empty()) {
        gdk_clipboard_set_content(cb, nullptr);
        return;
    }
    GdkContentProvider* p = provider_of(all);
    gdk_clipboard_set_content(cb, p);
    g_object_unref(p);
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
