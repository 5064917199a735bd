// AboutWindow: the application's About window — name, version and build, the edition and the
// trademark notice in English and Arabic under a slowly drifting picture. One window, made on first
// use and kept when closed; the platform draws it.
#pragma once

#include <string>

#include "platform/services.h"

namespace talvora::AboutWindow {

// What the window shows; an empty build shows the version in its place.
platform::AboutInfo info(const std::string& version, const std::string& build = "");
// Shows the window for this build (main thread).
void show();

}  // namespace talvora::AboutWindow
