// Saving on the real desktop (label `gui`): the GTK save chooser picks the file and asks on its own
// before it replaces one, so flat saving asks nothing more; the replace question of a save into a
// folder is a real message sheet whose Cancel keeps the file; showing a file goes to the file manager
// on the session bus, and without one the file's folder is opened.
#include "real_window.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/linux/gtk_files.h"
#include "platform/linux/gtk_services.h"
#include "shell/base/base64.h"
#include "shell/document_commands.h"
#include "support/temp_dir.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

std::string filesAppRead(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

GtkWidget* filesAppFind(GtkWidget* root, GType type, const std::function<bool(GtkWidget*)>& also = {}) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && (!also || also(root))) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* w = filesAppFind(c, type, also)) return w;
    return nullptr;
}


// Every text of the labels inside a widget, joined by new lines.
std::string filesAppTexts(GtkWidget* root) {
    std::string out;
    if (GTK_IS_LABEL(root)) out += std::string(gtk_label_get_text(GTK_LABEL(root))) + "\n";
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) out += filesAppTexts(c);
    return out;
}

class RealSaving : public window_test::RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services = std::make_unique<platform::GtkServices>(*desktop);
        files = std::make_unique<platform::GtkFiles>();
        DocumentCommands::install();
        out = home / "out";
        fs::create_directories(out);
        std::ofstream(out / "taken.png", std::ios::binary) << old;
    }
    void TearDown() override {
        Editor::all().clear();
        pump(std::chrono::milliseconds(50));
        files.reset();
        services.reset();
        RealWindow::TearDown();
    }
    void save(const std::shared_ptr<Editor>& e, Dict request) {
        request["cmd"] = "save";
        request["data"] = base64Encode(png);
        got.reset();
        Bridge::dispatch(*e, request.dump(), [this](std::string t) { got = std::move(t); });
    }
    Dict reply() {
        EXPECT_TRUE(pumpUntil([&] { return got.has_value(); }));
        return got ? parse_json(*got) : Dict();
    }
    static GtkWidget* messageDialog() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return window_test::visible_top_level(GTK_TYPE_MESSAGE_DIALOG);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    std::unique_ptr<platform::GtkServices> services;
    std::unique_ptr<platform::GtkFiles> files;
    fs::path out;
    std::optional<std::string> got;
    const std::string old = "\x89PNG\r\n\x1a\n the old picture";
    const std::string png = std::string("\x89PNG\r\n\x1a\n the new picture \0 with a NUL", 38);
};

TEST_F(RealSaving, TheSaveChooserAsksItselfBeforeReplacingSoTheUserIsAskedOnce) {
    auto e = openReady();
    save(e, {{"type", "image/png"}, {"name", "Picture.png"}});
    GtkWidget* chooser = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return (chooser = window_test::visible_top_level(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
    char* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(proposed, "Picture.png");
    g_free(proposed);
    // Only PNG is offered.
    GListModel* filters = gtk_file_chooser_get_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_list_model_get_n_items(filters), 1u);
    auto* filter = static_cast<GtkFileFilter*>(g_list_model_get_item(filters, 0));
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "PNG picture");
    g_object_unref(filter);
    g_object_unref(filters);
    GFile* folder = g_file_new_for_path(out.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
    G_GNUC_END_IGNORE_DEPRECATIONS
    pump(std::chrono::milliseconds(300));

    // Type the name of the file that is there and press Enter in the name field.
    const GType nameField = g_type_from_name("GtkFileChooserEntry");
    ASSERT_NE(nameField, G_TYPE_INVALID);
    GtkWidget* field = filesAppFind(chooser, nameField);
    ASSERT_TRUE(field);
    GtkWidget* entry = filesAppFind(field, GTK_TYPE_TEXT);
    ASSERT_TRUE(entry);
    gtk_editable_set_text(GTK_EDITABLE(entry), "taken.png");
    gtk_widget_activate_default(entry);  // Enter in the name field

    // GTK's own question, over the chooser.
    GtkWidget* question = nullptr;
    const bool gtkAsks = pumpUntil([&] { return (question = messageDialog()) != nullptr; }, std::chrono::seconds(10));
    RecordProperty("gtk_save_chooser_asks_before_replacing", gtkAsks ? "yes" : "no");
    ASSERT_TRUE(gtkAsks) << "GTK's save chooser no longer asks before replacing: flat saving must ask itself";
    const std::string texts = filesAppTexts(question);
    EXPECT_NE(texts.find("taken.png"), std::string::npos) << texts;
    EXPECT_NE(texts.find("already exists"), std::string::npos) << texts;
    // Cancel in GTK's question: nothing is written and the chooser stays.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    G_GNUC_END_IGNORE_DEPRECATIONS
    pump(std::chrono::milliseconds(300));
    EXPECT_FALSE(got);
    EXPECT_EQ(filesAppRead(out / "taken.png"), old);
    ASSERT_TRUE(gtk_widget_get_visible(chooser));

    // Enter again and accept the replacement: the file holds exactly the sent bytes and no second
    // question came from the application.
    gtk_widget_activate_default(entry);  // Enter in the name field
    ASSERT_TRUE(pumpUntil([&] { return (question = messageDialog()) != nullptr; }));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(reply(), (Dict{{"ok", true}, {"path", "taken.png"}}));
    EXPECT_EQ(filesAppRead(out / "taken.png"), png);
    pump(std::chrono::milliseconds(200));
    EXPECT_FALSE(messageDialog());
}

TEST_F(RealSaving, TheReplaceSheetOfAFolderSaveKeepsTheFileOnCancel) {
    auto e = openReady();
    for (const int button : {1, 0}) {  // Cancel, then Replace
        save(e, {{"dir", out.string()}, {"name", "taken.png"}});
        GtkWidget* sheet = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (sheet = messageDialog()) != nullptr; }));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(sheet)), platform::parent_of(*e->window));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(sheet)));
        const std::string texts = filesAppTexts(sheet);
        EXPECT_NE(texts.find("\u201ctaken.png\u201d already exists in \u201cout\u201d.\n"), std::string::npos) << texts;
        EXPECT_NE(texts.find("Do you want to replace it?\n"), std::string::npos) << texts;
        EXPECT_NE(texts.find("Replace\n"), std::string::npos) << texts;
        EXPECT_NE(texts.find("Cancel\n"), std::string::npos) << texts;
        EXPECT_FALSE(got);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_dialog_response(GTK_DIALOG(sheet), button);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (button == 1) {
            EXPECT_EQ(reply(), (Dict{{"ok", false}, {"cancelled", true}}));
            EXPECT_EQ(filesAppRead(out / "taken.png"), old);
        } else {
            EXPECT_EQ(reply(), (Dict{{"ok", true}, {"path", "taken.png"}, {"full", (out / "taken.png").string()}, {"where", "out"}}));
            EXPECT_EQ(filesAppRead(out / "taken.png"), png);
        }
    }
}

// A private session bus with the stand-in file manager (dbus-run-session around the Python peer).
class FileManagerPeer {
public:
    explicit FileManagerPeer(const fs::path& dir) : state_(dir / "file-manager") {
        const std::string peer = std::string(SD_SOURCE_DIR) + "/tests/app/platform/linux/file_manager_peer.py";
        std::vector<std::string> args = {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", peer, state_.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~FileManagerPeer() {
        std::error_code ec;
        fs::remove(state_, ec);
        if (pid_ <= 0) return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // The bus address once the peer serves; empty when it did not start.
    std::string address() const {
        const std::string s = filesAppRead(state_);
        const size_t at = s.find("address ");
        return at == std::string::npos ? "" : s.substr(at + 8, s.find('\n', at) - at - 8);
    }
    std::string record() const { return filesAppRead(state_); }
    void release() const { std::ofstream(state_.string() + ".release") << ""; }
    bool started() const { return pid_ > 0; }

private:
    fs::path state_;
    pid_t pid_ = -1;
};

bool filesAppPumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(RealReveal, TheFileManagerShowsTheFileAndWithoutOneTheFolderOpens) {
    if (access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session is not installed";
    const fs::path dir = sd_test::temp_dir("reveal");
    FileManagerPeer peer(dir);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(filesAppPumpUntil([&] { return !peer.address().empty(); }));
    // The process talks to the peer's bus from here on (GIO reads the address on first use).
    setenv("DBUS_SESSION_BUS_ADDRESS", peer.address().c_str(), 1);
    std::vector<std::string> launched;
    platform::GtkFiles files([&launched](const std::string& uri) {
        launched.push_back(uri);
        return true;
    });
    const fs::path file = dir / "My Pictures" / "a#b.png";
    files.reveal(file);
    ASSERT_TRUE(filesAppPumpUntil([&] { return peer.record().find("show ") != std::string::npos; }));
    EXPECT_NE(peer.record().find("show '' " + platform::file_uri(file) + "\n"), std::string::npos) << peer.record();
    EXPECT_EQ(platform::file_uri(file), "file://" + dir.string() + "/My%20Pictures/a%23b.png");
    filesAppPumpUntil([] { return false; }, std::chrono::milliseconds(200));  // nothing else follows
    EXPECT_TRUE(launched.empty());

    peer.release();
    ASSERT_TRUE(filesAppPumpUntil([&] { return peer.record().find("released") != std::string::npos; }));
    files.reveal(file);
    ASSERT_TRUE(filesAppPumpUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{platform::file_uri(dir / "My Pictures")});
    EXPECT_TRUE(files.open_uri("file:///x"));
    EXPECT_EQ(launched.back(), "file:///x");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
