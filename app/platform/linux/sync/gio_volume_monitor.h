// Mounts and unmounts on Linux: GIO's watch of the system's mount table (GUnixMountMonitor). Each change
// of the table is compared with the mount points seen before, and every mount point added or removed is
// reported. The signals arrive in the GLib main context that was the thread's default when the object
// was made (the application's main loop).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "platform/volume_monitor.h"

typedef struct _GUnixMountMonitor GUnixMountMonitor;

namespace talvora::platform {

class GioVolumeMonitor : public VolumeMonitor {
public:
    GioVolumeMonitor();
    ~GioVolumeMonitor() override;
    GioVolumeMonitor(const GioVolumeMonitor&) = delete;
    GioVolumeMonitor& operator=(const GioVolumeMonitor&) = delete;

    void watch(std::function<void(const VolumeEvent&)> changed) override;

    // The mount points of the system now.
    static std::set<std::string> mount_points();

private:
    static void on_changed(GUnixMountMonitor*, void* self);

    GUnixMountMonitor* monitor_ = nullptr;
    unsigned long handler_ = 0;
    std::set<std::string> known_;
    std::function<void(const VolumeEvent&)> changed_;
};

}  // namespace talvora::platform
