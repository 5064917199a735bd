#include "platform/services.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<Services*> g_services{nullptr};
}

void install_services(Services* services) { g_services.store(services); }

Services& services() {
    Services* s = g_services.load();
    if (!s) throw std::logic_error("no desktop services are installed");
    return *s;
}

}  // namespace talvora::platform
