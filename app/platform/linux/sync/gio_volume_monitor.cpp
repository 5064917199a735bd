/*
 * Turns the mount table's bare change signal into separate mount and unmount events. The
 * constructor takes a first snapshot of the mount points; each signal takes a new one, compares it
 * with the last, reports additions before removals and keeps the new set as the next baseline.
 */
#include "platform/linux/sync/gio_volume_monitor.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>

namespace talvora::platform {

GioVolumeMonitor::GioVolumeMonitor() : monitor_(g_unix_mount_monitor_get()), known_(mount_points()) {
    handler_ = g_signal_connect(monitor_, "mounts-changed", G_CALLBACK(on_changed), this);
}

GioVolumeMonitor::~GioVolumeMonitor() {
    if (handler_) g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
}

void GioVolumeMonitor::watch(std::function<void(const VolumeEvent&)> changed) { changed_ = std::move(changed); }

std::set<std::string> GioVolumeMonitor::mount_points() {
    std::set<std::string> out;
    GList* mounts = g_unix_mounts_get(nullptr);
    for (GList* m = mounts; m; m = m->next) {
        auto* entry = static_cast<GUnixMountEntry*>(m->data);
        if (const char* path = g_unix_mount_get_mount_path(entry)) out.insert(path);
    }
    // The list and its entries belong to the caller; the paths were copied into the set before
    // this.
    g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
    return out;
}

void GioVolumeMonitor::on_changed(GUnixMountMonitor*, void* self) {
    auto* me = static_cast<GioVolumeMonitor*>(self);
    std::set<std::string> now = mount_points();
    std::vector<VolumeEvent> events;
    for (const std::string& p : now)
        if (!me->known_.count(p)) events.push_back({true, p});
    for (const std::string& p : me->known_)
        if (!now.count(p)) events.push_back({false, p});
    // The baseline moves on even with no watcher, so one set later is not told of earlier changes.
    me->known_ = std::move(now);
    if (!me->changed_) return;
    const auto changed = me->changed_;  // a watcher may replace itself
    for (const VolumeEvent& e : events) changed(e);
}

}  // namespace talvora::platform
