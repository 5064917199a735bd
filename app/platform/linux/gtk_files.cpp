// The GTK desktop's file choosers, showing files in the file manager, clipboard reading for a paste
// and recently used files.
#include "platform/linux/gtk_files.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {
// Counts the clipboard's changes, as the page's own copy is recognised by the count after it.
long g_clipboard_changes = 0;
}  // namespace

GdkClipboard* watched_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkClipboard* cb = gdk_display_get_clipboard(display);
    static bool watched = false;
    if (!watched) {
        watched = true;
        g_signal_connect(cb, "changed", G_CALLBACK(+[](GdkClipboard*, gpointer) { ++g_clipboard_changes; }), nullptr);
    }
    return cb;
}

long clipboard_changes() {
    watched_clipboard();
    return g_clipboard_changes;
}

namespace {

GdkClipboard* clipboard() { return watched_clipboard(); }

// Reads the clipboard step by step: files, then each picture type, then its text, then hands over what
// it found.
struct PasteRead {
    bool textRead = false;
    std::function<void(Pasteboard)> done;
    Pasteboard board;
    std::vector<std::string> types = {"image/png", "image/jpeg", "image/tiff", "application/pdf"};
    size_t next = 0;
};

void read_next_type(std::unique_ptr<PasteRead> r);

void on_text(GObject* source, GAsyncResult* res, gpointer data);

void finish(std::unique_ptr<PasteRead> r) {
    GdkClipboard* cb = clipboard();
    if (!r->textRead && cb) {
        r->textRead = true;
        GdkContentFormats* formats = gdk_clipboard_get_formats(cb);
        if (formats && gdk_content_formats_contain_gtype(formats, G_TYPE_STRING)) {
            gdk_clipboard_read_text_async(cb, nullptr, on_text, r.release());
            return;
        }
    }
    r->board.change_count = clipboard_changes();
    auto done = std::move(r->done);
    done(std::move(r->board));
}

void on_text(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<PasteRead> r(static_cast<PasteRead*>(data));
    if (char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, nullptr)) {
        r->board.text = text;
        g_free(text);
    }
    finish(std::move(r));
}

// Pictures on the clipboard are read whole; 512 MiB at most.
constexpr gsize kMaxPicture = gsize(512) << 20;

// One picture type being read. The stream is filled by this same main loop (another program's selection
// arrives through it, and so does this program's own copy), so it is read in chunks as they come.
struct StreamRead {
    std::unique_ptr<PasteRead> paste;
    GInputStream* in = nullptr;
    std::string bytes;
    char chunk[65536];
};

void read_chunk(std::unique_ptr<StreamRead> s);

void on_chunk(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<StreamRead> s(static_cast<StreamRead*>(data));
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, nullptr);
    if (n > 0 && s->bytes.size() + gsize(n) < kMaxPicture) {
        s->bytes.append(s->chunk, gsize(n));
        read_chunk(std::move(s));
        return;
    }
    g_input_stream_close(s->in, nullptr, nullptr);
    g_object_unref(s->in);
    std::unique_ptr<PasteRead> r = std::move(s->paste);
    // A failed or oversized read tries the next type.
    if (n != 0 || s->bytes.empty()) {
        read_next_type(std::move(r));
        return;
    }
    const std::string& t = r->types[r->next - 1];
    if (t == "image/png") r->board.png = std::move(s->bytes);
    else if (t == "image/jpeg") r->board.jpeg = std::move(s->bytes);
    else if (t == "image/tiff") r->board.tiff = std::move(s->bytes);
    else r->board.pdf = std::move(s->bytes);
    finish(std::move(r));
}

void read_chunk(std::unique_ptr<StreamRead> s) {
    GInputStream* in = s->in;
    char* into = s->chunk;
    g_input_stream_read_async(in, into, sizeof s->chunk, G_PRIORITY_DEFAULT, nullptr, on_chunk, s.release());
}

void on_stream(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<PasteRead> r(static_cast<PasteRead*>(data));
    const char* type = nullptr;
    GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), res, &type, nullptr);
    if (!in) {
        read_next_type(std::move(r));
        return;
    }
    auto s = std::make_unique<StreamRead>();
    s->paste = std::move(r);
    s->in = in;
    read_chunk(std::move(s));
}

void read_next_type(std::unique_ptr<PasteRead> r) {
    GdkClipboard* cb = clipboard();
    GdkContentFormats* formats = cb ? gdk_clipboard_get_formats(cb) : nullptr;
    while (formats && r->next < r->types.size()) {
        const std::string& t = r->types[r->next++];
        if (!gdk_content_formats_contain_mime_type(formats, t.c_str())) continue;
        const char* mimes[] = {t.c_str(), nullptr};
        gdk_clipboard_read_async(cb, mimes, G_PRIORITY_DEFAULT, nullptr, on_stream, r.release());
        return;
    }
    finish(std::move(r));
}

void on_files(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<PasteRead> r(static_cast<PasteRead*>(data));
    const GValue* value = gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), res, nullptr);
    if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        for (GSList* l = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value))); l; l = l->next) {
            if (char* path = g_file_get_path(G_FILE(l->data))) {
                r->board.files.emplace_back(path);
                g_free(path);
            }
        }
    }
    if (!r->board.files.empty()) {
        finish(std::move(r));
        return;
    }
    read_next_type(std::move(r));
}

}  // namespace

void GtkDesktop::read_pasteboard(std::function<void(Pasteboard)> done) {
    auto r = std::make_unique<PasteRead>();
    r->done = std::move(done);
    GdkClipboard* cb = clipboard();
    if (!cb) {
        finish(std::move(r));
        return;
    }
    GdkContentFormats* formats = gdk_clipboard_get_formats(cb);
    if (gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST)) {
        gdk_clipboard_read_value_async(cb, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, on_files, r.release());
        return;
    }
    read_next_type(std::move(r));
}

void GtkDesktop::show_open_panel(Window* window, const OpenPanel& panel,
                                 std::function<void(std::vector<std::string>)> done) {
    auto* tab = dynamic_cast<Tab*>(window);
    Frame* frame = tab && tab->frame ? tab->frame : impl_->active_frame();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        panel.message.empty() ? "Open" : panel.message.c_str(), frame ? frame->window() : nullptr,
        panel.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        panel.confirm.empty() ? nullptr : panel.confirm.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), panel.multiple);
    if (panel.folder) {
        GFile* start = g_file_new_for_path(panel.folder->c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start, nullptr);
        g_object_unref(start);
    }
    if (!panel.folders && !panel.anyType) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Pictures and PDF documents");
        gtk_file_filter_add_mime_type(filter, "image/*");
        gtk_file_filter_add_mime_type(filter, "application/pdf");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        g_object_unref(filter);
    }
    auto* cb = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         std::unique_ptr<std::function<void(std::vector<std::string>)>> f(
                             static_cast<std::function<void(std::vector<std::string>)>*>(data));
                         std::vector<std::string> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                             for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                                 GFile* file = G_FILE(g_list_model_get_item(files, i));
                                 if (char* path = g_file_get_path(file)) {
                                     chosen.emplace_back(path);
                                     g_free(path);
                                 }
                                 g_object_unref(file);
                             }
                             g_object_unref(files);
                         }
                         g_object_unref(dialog);
                         (*f)(std::move(chosen));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkRecentDocuments::add(const std::string& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
    g_free(uri);
}

void GtkRecentDocuments::clear() {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    const char* me = g_get_application_name();
    GList* items = gtk_recent_manager_get_items(manager);
    for (GList* l = items; l; l = l->next) {
        auto* info = static_cast<GtkRecentInfo*>(l->data);
        if (me && gtk_recent_info_has_application(info, me))
            gtk_recent_manager_remove_item(manager, gtk_recent_info_get_uri(info), nullptr);
        gtk_recent_info_unref(info);
    }
    g_list_free(items);
}

// ---- save and folder choosers

namespace {

struct Chosen {
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_chosen(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<Chosen> c(static_cast<Chosen*>(data));
    std::optional<std::filesystem::path> chosen;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(f)) {
                chosen = std::filesystem::path(path);
                g_free(path);
            }
            g_object_unref(f);
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(dialog);
    c->done(std::move(chosen));
}

void open_in(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& folder) {
    if (!folder) return;
    GFile* start = g_file_new_for_path(folder->c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_file_chooser_set_current_folder(chooser, start, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(start);
}

}  // namespace

GtkWindow* parent_of(Window& window) {
    auto* tab = dynamic_cast<Tab*>(&window);
    return tab && tab->frame ? tab->frame->window() : nullptr;
}

// GTK 4's save chooser asks itself before it hands back a file that exists ("A file named … already
// exists. Do you want to replace it?"), so `confirm_replace` needs nothing more here.
void show_save_chooser(Window& window, const SaveChooser& options,
                       std::function<void(std::optional<std::filesystem::path>)> done) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* n = gtk_file_chooser_native_new(options.title.c_str(), parent_of(window),
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_create_folders(chooser, options.create_folders);
    open_in(chooser, options.folder);
    gtk_file_chooser_set_current_name(chooser, options.name.c_str());
    for (const FileType& type : options.types) {
        std::string label = type.label;
        if (type.mime.empty()) {
            gboolean uncertain = TRUE;
            char* kind = g_content_type_guess(("file." + type.suffix).c_str(), nullptr, 0, &uncertain);
            char* described = kind && !uncertain ? g_content_type_get_description(kind) : nullptr;
            if (described && label.empty()) label = described;
            g_free(described);
            g_free(kind);
            if (uncertain || type.suffix.empty()) continue;
        }
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, label.c_str());
        if (type.mime.empty()) gtk_file_filter_add_suffix(filter, type.suffix.c_str());
        else gtk_file_filter_add_mime_type(filter, type.mime.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        g_object_unref(filter);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(n, "response", G_CALLBACK(on_chosen), new Chosen{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

void show_folder_chooser(Window& window, const FolderChooser& options,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* n = gtk_file_chooser_native_new(options.message.c_str(), parent_of(window),
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                          options.prompt.c_str(), "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(n), options.create_folders);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(n), FALSE);
    open_in(GTK_FILE_CHOOSER(n), options.folder);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(n, "response", G_CALLBACK(on_chosen), new Chosen{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

// ---- the file services

GtkFiles::GtkFiles(std::function<bool(const std::string&)> launch) : launch_(std::move(launch)) {
    if (!launch_)
        launch_ = [](const std::string& uri) { return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr) != FALSE; };
    install_files(this);
}

GtkFiles::~GtkFiles() { install_files(nullptr); }

void GtkFiles::save_chooser(Window& window, const SaveChooser& chooser,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
    show_save_chooser(window, chooser, std::move(done));
}

void GtkFiles::choose_folder(Window& window, const FolderChooser& chooser,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
    show_folder_chooser(window, chooser, std::move(done));
}

namespace {

// A reveal waiting for the file manager; its folder is opened instead when no file manager answers.
struct Reveal {
    std::function<bool(const std::string&)> launch;
    std::string folder_uri;
    GDBusConnection* bus = nullptr;
    ~Reveal() {
        if (!bus) return;
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
};

void on_shown(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
    GError* error = nullptr;
    if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error)) {
        g_variant_unref(answer);
        return;
    }
    g_clear_error(&error);
    r->launch(r->folder_uri);
}

}  // namespace

void GtkFiles::reveal(const std::filesystem::path& path) {
    auto r = std::make_unique<Reveal>();
    r->launch = launch_;
    r->folder_uri = file_uri(path.parent_path());
    // A connection of its own to the session bus as the environment names it now, closed after the call.
    if (char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        r->bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    if (!r->bus) {
        r->launch(r->folder_uri);
        return;
    }
    GDBusConnection* bus = r->bus;
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown, r.release());
}

bool GtkFiles::open_uri(const std::string& uri) { return launch_(uri); }

}  // namespace talvora::platform
