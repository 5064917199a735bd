// TALVORA: the picture editor. Sets the globals, then runs the application on GTK.
#include <csignal>
#include <cstdlib>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_main_queue.h"
#include "shell/agent_connector.h"
#include "shell/app_delegate.h"
#include "shell/base/globals.h"
#include "shell/base/defaults_file.h"
#include "shell/base/log.h"
#include "shell/recent.h"
#include "shell/scheme.h"

#ifndef TALVORA_VERSION
#define TALVORA_VERSION ""
#endif

namespace {

// The page's files: $TALVORA_WEB_DIR when set; the source tree's page in a development build;
// the installed copy otherwise.
std::filesystem::path web_folder() {
    if (const char* dir = std::getenv("TALVORA_WEB_DIR"); dir && *dir) return dir;
    if (talvora::is_dev_build()) return TALVORA_SOURCE_PAGE_DIR;
    return TALVORA_INSTALLED_WEB_DIR;
}

// The application's resources (the connector package): the build's folder in a development build, the
// installed one otherwise.
std::filesystem::path resources_folder() {
    if (talvora::is_dev_build()) return TALVORA_BUILD_RESOURCES_DIR;
    return TALVORA_INSTALLED_RESOURCES_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora;
    init_globals(globals_from_environment(TALVORA_VERSION));
    std::signal(SIGPIPE, SIG_IGN);
    Scheme::webFolder() = web_folder();

    platform::GtkMainQueue queue;
    platform::GtkDesktop desktop({});
    platform::install_desktop(&desktop);
    DefaultsFile defaults(globals().supportDir / "defaults.json");
    platform::GtkRecentDocuments recent;
    Recent::use(&defaults, &recent);
    AppDelegate delegate;
    AgentConnector::install(delegate, resources_folder());
    const int status = desktop.run(delegate, argc, argv);

    Editor::all().clear();
    Recent::use(nullptr, nullptr);
    Log::flush();
    platform::install_desktop(nullptr);
    return status;
}
