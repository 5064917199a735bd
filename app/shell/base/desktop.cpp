#include "platform/desktop.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<Desktop*> g_desktop{nullptr};
}

void install_desktop(Desktop* desktop) { g_desktop.store(desktop); }

Desktop& desktop() {
    Desktop* d = g_desktop.load();
    if (!d) throw std::logic_error("no desktop is installed");
    return *d;
}

}  // namespace talvora::platform
