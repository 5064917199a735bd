// Disks coming and going: the file systems mounted and unmounted while the application runs. The Linux
// implementation watches the system's mount table through GIO; tests feed events by hand.
#pragma once

#include <filesystem>
#include <functional>

namespace talvora::platform {

struct VolumeEvent {
    bool mounted = true;             // false: unmounted
    std::filesystem::path where;     // the mount point
};

class VolumeMonitor {
public:
    virtual ~VolumeMonitor() = default;
    // From now on calls `changed` on the main thread for every mount and unmount (one watcher: a
    // later call replaces the earlier one).
    virtual void watch(std::function<void(const VolumeEvent&)> changed) = 0;
};

}  // namespace talvora::platform
