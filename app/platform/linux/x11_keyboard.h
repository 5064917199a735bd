// Keyboard layouts of the X server: the layouts of the keyboard's rules property ("us,ara" as
// setxkbmap sets them), the selected one by the keyboard's XKB group, selection by locking the group,
// and changes heard from XKB state and new-keyboard events through GDK. Without an X11 display (on
// Wayland) there are no layouts. Main thread only; needs the GTK display opened first.
#pragma once

#include <map>
#include <memory>

#include "platform/keyboard.h"

namespace talvora::platform {

class X11Keyboard : public Keyboard {
public:
    X11Keyboard();
    ~X11Keyboard() override;

    std::optional<KeyboardSource> current() override;
    std::optional<KeyboardSource> current_ascii() override;
    bool select(const KeyboardSource& source) override;
    std::vector<KeyboardSource> enabled() override;
    void observe(std::function<void()> changed) override;
    bool application_active() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::platform
