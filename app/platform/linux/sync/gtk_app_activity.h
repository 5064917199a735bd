// The application becoming active on GTK: the is-active property of the running GtkApplication's
// windows. A change is weighed once the focus has settled (0.1 s later), so that moving the focus from one
// window of the application to another is not counted as becoming active.
#pragma once

#include <functional>

#include "platform/app_activity.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace talvora::platform {

class GtkAppActivity : public AppActivity {
public:
    GtkAppActivity() = default;
    ~GtkAppActivity() override;
    GtkAppActivity(const GtkAppActivity&) = delete;
    GtkAppActivity& operator=(const GtkAppActivity&) = delete;

    // Follows the windows of the default application (it must be running).
    void watch(std::function<void()> became_active) override;

private:
    void follow(GtkWindow* window);
    bool any_active() const;
    static void on_window_added(GtkApplication*, GtkWindow* window, void* self);
    static void on_active(void* window, void* pspec, void* self);
    static int on_settled(void* self);

    GtkApplication* app_ = nullptr;
    unsigned long added_ = 0;
    unsigned idle_ = 0;
    bool active_ = false;
    std::function<void()> became_active_;
};

}  // namespace talvora::platform
