// Test doubles for presets sync: a machine with set name and identifier, and mount and activation
// events raised by the test on its own thread.
#pragma once

#include <functional>
#include <string>

#include "platform/app_activity.h"
#include "platform/identity.h"
#include "platform/volume_monitor.h"

namespace talvora::platform {

class FakeIdentity : public Identity {
public:
    FakeIdentity(std::string name, std::string uuid) : name(std::move(name)), uuid(std::move(uuid)) {}
    std::string computer_name() const override { return name; }
    std::string machine_uuid() const override { return uuid; }
    std::string name;
    std::string uuid;
};

class FakeVolumeMonitor : public VolumeMonitor {
public:
    void watch(std::function<void(const VolumeEvent&)> changed) override { watcher = std::move(changed); }
    // Reports a mount (or unmount) at `where` as the platform would; nothing without a watcher.
    void raise(bool mounted, const std::filesystem::path& where) {
        if (watcher) watcher(VolumeEvent{mounted, where});
    }
    std::function<void(const VolumeEvent&)> watcher;
};

class FakeAppActivity : public AppActivity {
public:
    void watch(std::function<void()> became_active) override { watcher = std::move(became_active); }
    void activate() {
        if (watcher) watcher();
    }
    std::function<void()> watcher;
};

}  // namespace talvora::platform
