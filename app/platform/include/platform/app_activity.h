// The application becoming active: one of its windows gets the focus while none had it. The Linux
// implementation follows the windows' is-active property; tests raise the event by hand.
#pragma once

#include <functional>

namespace talvora::platform {

class AppActivity {
public:
    virtual ~AppActivity() = default;
    // From now on calls `became_active` on the main thread each time the application becomes active
    // (one watcher: a later call replaces the earlier one).
    virtual void watch(std::function<void()> became_active) = 0;
};

}  // namespace talvora::platform
