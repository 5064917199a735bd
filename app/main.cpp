// TALVORA: the picture editor. Sets the globals, then runs the application on GTK.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "cloud/aix.h"
#include "cloud/bfl.h"
#include "cloud/gemini.h"
#include "cloud/handover/vavore_zadu.h"
#include "cloud/openai.h"
#include "documents/colour/colour.h"
#include "documents/saving/layered_saving.h"
#include "documents/saving/project_save.h"
#include "documents/saving/psd_save.h"
#include "platform/linux/gio_folder_watch.h"
#include "office/office_runner.h"
#include "office/round_trip.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/secret/libsecret_store.h"
#include "platform/linux/vision/cv_vision.h"
#include "platform/linux/type/system_type.h"
#include "platform/linux/speech/sphinx_speech.h"
#include "services/file_table.h"
#include "services/speech/mic.h"
#include "platform/linux/print/gtk_printing.h"
#include "services/print/print.h"
#include "services/sync/sync.h"
#include "platform/linux/sync/gio_volume_monitor.h"
#include "platform/linux/sync/gtk_app_activity.h"
#include "platform/linux/sync/linux_identity.h"
#include "services/type/type.h"
#include "services/vision/vision.h"
#include "platform/linux/gtk_main_queue.h"
#include "engine/driver.h"
#include "engine/downloads.h"
#include "platform/linux/gtk_files.h"
#include "platform/linux/gtk_services.h"
#include "shell/about_window.h"
#include "shell/document_commands.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/xkb/xkb_layouts.h"
#include "shell/agent_connector.h"
#include "shell/app_delegate.h"
#include "shell/bridge.h"
#include "shell/base/globals.h"
#include "shell/base/layout.h"
#include "shell/base/defaults_file.h"
#include "shell/base/log.h"
#include "shell/gen_commands.h"
#include "shell/page_commands.h"
#include "shell/keyboard.h"
#include "shell/recent.h"
#include "shell/scheme.h"
#include "shell/sym.h"
#include "shell/web_font.h"

#ifndef TALVORA_VERSION
#define TALVORA_VERSION ""
#endif
#ifndef TALVORA_PROJECT_VERSION
#define TALVORA_PROJECT_VERSION ""
#endif

namespace {

// The shipped files of the installation this program belongs to; from the build tree, the source's page
// and office files and the build's resources and default packs.
talvora::ShippedFolders shipped_folders(const std::optional<std::filesystem::path>& data) {
    if (data) return talvora::installed_folders(*data);
    return {TALVORA_SOURCE_PAGE_DIR, TALVORA_BUILD_RESOURCES_DIR, TALVORA_SOURCE_OFFICE_DIR,
            talvora::Gen::buildPacksDir()};
}

// The version a program run from the build tree reports as "dev"; an installed one is a release of the
// project's version unless the build named another.
std::string version_text(bool installed_here) {
    if (*TALVORA_VERSION) return TALVORA_VERSION;
    return installed_here ? TALVORA_PROJECT_VERSION : "";
}

bool asks_version(int argc, char** argv) { return argc == 2 && std::string_view(argv[1]) == "--version"; }

bool asks_help(int argc, char** argv) {
    return argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
}

// What `TALVORA --help` prints.
constexpr const char* kUsage =
    "Usage: TALVORA [FILE|URL]...\n"
    "       TALVORA --version | --help\n"
    "\n"
    "Opens each picture file given (PNG, JPEG, TIFF, WebP, GIF, BMP, HEIC, PDF or Photoshop) in an editor\n"
    "window, or an empty one without arguments. A talvora: address hands a picture over from another\n"
    "program, such as the LibreOffice add-in (\"Edit Picture in TALVORA\" in Impress), which the first\n"
    "start installs into the user's LibreOffice profile.\n"
    "\n"
    "Options:\n"
    "  --version   print the version and exit\n"
    "  --help      print this help and exit\n"
    "\n"
    "Example: open two pictures, each in a tab of its own:\n"
    "  TALVORA ~/Pictures/coast.png ~/Pictures/harbour.psd\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora;
    if (asks_help(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (asks_version(argc, argv)) {
        std::printf("TALVORA %s\n", *TALVORA_VERSION ? TALVORA_VERSION : TALVORA_PROJECT_VERSION);
        return 0;
    }
    const auto data = this_installation();
    const ShippedFolders folders = shipped_folders(data);
    GlobalsSource source = globals_from_environment(version_text(data.has_value()));
    // The machine-wide models folder holds the default packs this installation (or build) ships.
    source.sys_models_dir = folders.packs.string();
    init_globals(source);
    std::signal(SIGPIPE, SIG_IGN);
    // $TALVORA_WEB_DIR, when set, serves another copy of the page.
    const char* webDir = std::getenv("TALVORA_WEB_DIR");
    Scheme::webFolder() = webDir && *webDir ? std::filesystem::path(webDir) : folders.web;
    Scheme::services().symbol = [](const std::string& name, int px) { return Sym::png(name, px); };
    Scheme::services().font = [](const std::string& name) { return WebFont::data(name); };
    PageCommands::webFonts() = [](const std::vector<std::string>& families) { return WebFont::list(families); };

    platform::GtkMainQueue queue;
    platform::GtkDesktop desktop({});
    platform::install_desktop(&desktop);
    platform::GtkServices services(desktop);
    platform::GtkFiles files;
    DefaultsFile defaults(globals().supportDir / "defaults.json");
    platform::GtkRecentDocuments recent;
    Recent::use(&defaults, &recent);
    DocumentCommands::onSaved() = [](const std::filesystem::path& file) { Recent::add(file); };
    AppDelegate delegate;
    PSDSave::install();
    ProjectSave::install();
    LayeredSaving::install();
    delegate.hooks.about = [] { AboutWindow::show(); };
    AgentConnector::install(delegate, folders.resources);
    ModelDL::setResources(folders.resources);
    GenCommands::install(delegate);
    platform::X11Keyboard keyboard;
    platform::HunspellChecker spelling;
    KeyboardX::use(&keyboard, &spelling);
    Ext::provide(Ext::KeyboardX, KeyboardX::handlers());
    Ext::provide(Ext::FileX, FileX::table());
    platform::LibsecretStore secrets;
    platform::install_secret_store(&secrets);
    OpenAI::openPage() = [](const std::string& uri) {
        GError* error = nullptr;
        const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) != FALSE;
        if (error) {
            Log::w(std::string("the desktop's web-link handler failed: ") + error->message);
            g_error_free(error);
        }
        return opened;
    };
    Ext::provide(Ext::AIX, AIX::handlers());
    platform::CvVision vision;
    VisionX::use(&vision);
    Ext::provide(Ext::VisionX, VisionX::handlers());
    Ext::provide(Ext::SelectX, SelectX::handlers());
    VisionCommands::install();
    platform::SystemFonts fonts;
    platform::TesseractRecognizer reader;
    TypeX::use(&fonts, &reader);
    Ext::provide(Ext::TypeX, TypeX::handlers());
    platform::SphinxSpeech speech;
    MicX::use(&speech);
    MicX::openSettings() = [] {
        // the desktop's sound settings, where one is installed
        for (const char* program : {"gnome-control-center sound", "pavucontrol --tab=4"})
            if (g_spawn_command_line_async(program, nullptr)) return;
    };
    Ext::provide(Ext::MicX, MicX::handlers());
    ColorX::screenSource() = [&desktop] { return desktop.screen_icc_profile(); };
    Ext::provide(Ext::ColorX, ColorX::handlers());
    Ext::provide(Ext::CVX, ColorX::cvHandlers());
    Ext::provide(Ext::BFL, BFL::handlers());
    AIX::otherStops() = BFL::stop;
    Gemini::install();
    platform::GtkClipboard clipboard;
    platform::install_clipboard(&clipboard);
    platform::GioFolderWatch downloads;
    platform::install_folder_watch(&downloads);
    VavoreZadu::install();
    office::LibreOffice libreOffice(office::default_runner_options(folders.office));
    office::OfficeControl officeControl(libreOffice, globals().APP_VERSION,
                                        globals().MACRO_PREFIXES);
    office::install(officeControl);
    platform::GtkPrinting printing;
    platform::GtkSheetProbe sheets;
    FileX::usePrinting(&printing);
    FileX::useSheets(&sheets);
    delegate.hooks.keyboardStart = KeyboardX::start;
    platform::LinuxIdentity identity;
    platform::GioVolumeMonitor volumes;
    platform::GtkAppActivity activity;
    Sync::use({&identity, &volumes, &activity});
    Sync::install();
    delegate.hooks.syncWatch = Sync::watch;
    // --list-commands: the commands the pages are answered, as the program wires them (no window)
    const bool listing = argc == 2 && std::string(argv[1]) == "--list-commands";
    if (listing) std::printf("%s\n", toJSON(Bridge::answeredCommands()).c_str());
    // A new account's LibreOffice gets the add-in and its "Edit Picture in TALVORA" entry on the first start.
    if (!listing) office::ensure_addin_installed(libreOffice.options(), "TALVORA_Fenk");
    const int status = listing ? 0 : desktop.run(delegate, argc, argv);

    Editor::all().clear();
    Sync::use({});
    Recent::use(nullptr, nullptr);
    KeyboardX::use(nullptr, nullptr);
    ColorX::screenSource() = nullptr;
    platform::install_secret_store(nullptr);
    VavoreZadu::stop();
    platform::install_folder_watch(nullptr);
    VisionX::use(nullptr);
    TypeX::use(nullptr, nullptr);
    if (MicX::run()) MicX::run()->stopSound();
    MicX::use(nullptr);
    FileX::usePrinting(nullptr);
    FileX::useSheets(nullptr);
    Editor::pptQ().drain();
    platform::install_clipboard(nullptr);
    Log::flush();
    platform::install_desktop(nullptr);
    return status;
}
