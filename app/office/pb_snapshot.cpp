#include "office/pb_snapshot.h"

#include "shell/base/log.h"
#include "shell/base/on_main.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<Clipboard*> g_clipboard{nullptr};
}

void install_clipboard(Clipboard* clipboard) { g_clipboard.store(clipboard); }

Clipboard& clipboard() {
    Clipboard* c = g_clipboard.load();
    if (!c) throw std::logic_error("no clipboard is installed");
    return *c;
}

}  // namespace talvora::platform

namespace talvora::office {

PBSnapshot PBSnapshot::take() {
    return onMain([] { return PBSnapshot{platform::clipboard().snapshot()}; });
}

void PBSnapshot::restore() const {
    onMain([this] { platform::clipboard().restore(saved); });
}

PBRestore::~PBRestore() {
    try {
        snap_.restore();
    } catch (const std::exception& e) {
        Log::w(std::string("the clipboard could not be put back: ") + e.what());
    }
}

}  // namespace talvora::office
