#include "shell/about_window.h"

#include "shell/base/globals.h"

namespace talvora::AboutWindow {

platform::AboutInfo info(const std::string& version, const std::string& build) {
    platform::AboutInfo i;
    i.name = "TALVORA";
    i.version = version.empty() ? globals().APP_VERSION : version;
    i.build = build.empty() ? i.version : build;
    i.edition = "Picture editor with local drawing \u2014 edition for Linux";
    i.notice =
        "TALVORA and the TALVORA logo are trademarks of Ossel. Other names may be trademarks of their respective owners.";
    i.notice_ar =
        "TALVORA \u0648\u0634\u0639\u0627\u0631 TALVORA \u0639\u0644\u0627\u0645\u062a\u0627\u0646 "
        "\u062a\u062c\u0627\u0631\u064a\u062a\u0627\u0646 \u0644\u0634\u0631\u0643\u0629 Ossel. "
        "\u0642\u062f \u062a\u0643\u0648\u0646 \u0627\u0644\u0623\u0633\u0645\u0627\u0621 "
        "\u0627\u0644\u0623\u062e\u0631\u0649 \u0639\u0644\u0627\u0645\u0627\u062a "
        "\u062a\u062c\u0627\u0631\u064a\u0629 \u0644\u0623\u0635\u062d\u0627\u0628\u0647\u0627.";
    return i;
}

void show() { platform::services().show_about(info(globals().APP_VERSION)); }

}  // namespace talvora::AboutWindow
