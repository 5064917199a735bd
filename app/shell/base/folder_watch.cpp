#include "platform/folder_watch.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<FolderWatch*> g_folder_watch{nullptr};
}

void install_folder_watch(FolderWatch* watch) { g_folder_watch.store(watch); }

FolderWatch& folder_watch() {
    FolderWatch* w = g_folder_watch.load();
    if (!w) throw std::logic_error("no folder watch is installed");
    return *w;
}

}  // namespace talvora::platform
