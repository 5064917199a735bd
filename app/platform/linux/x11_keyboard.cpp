/*
 * Maps the X server's keyboard setup onto KeyboardSource values. The names read from the root
 * window property form a list, and the XKB group number indexes it, so current() looks the active
 * layout up and select() turns a position back into a group to lock. Each name goes through a
 * cache of compiled sources shared by current(), enabled() and select(). Once observe() has hooked
 * GDK's raw event signal, a new-keyboard event empties that cache before the listener is called.
 */
#include "platform/linux/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/xkb/xkb_layouts.h"

namespace talvora::platform {

struct X11Keyboard::Impl {
    std::function<void()> changed;
    GdkDisplay* display = nullptr;
    gulong handler = 0;
    int xkbEvent = -1;
    std::map<std::string, KeyboardSource> compiled;  // by id; forgotten when the keyboard changes

    // Looked up afresh on each call, so a missing or non-X11 display gives null and the callers
    // fall back to an empty list, group -1 or false.
    Display* dpy() {
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
        return gdk_x11_display_get_xdisplay(d);
    }

    // The layouts and variants of the root window's _XKB_RULES_NAMES: five NUL-separated texts (rules,
    // model, layouts, variants, options).
    std::vector<LayoutName> names() {
        Display* x = dpy();
        if (!x) return {};
        // With True the atom is looked up but not created, so None means that no client has ever
        // set the property.
        Atom prop = XInternAtom(x, "_XKB_RULES_NAMES", True);
        if (prop == None) return {};
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<LayoutName> out;
        // The length counts 32-bit units, so up to 4096 bytes are read.
        // "evdev\0pc105\0us,ara\0,\0\0" splits so that parts[2] is "us,ara" and parts[3] is ",",
        // which gives two layouts without variants.
        if (XGetWindowProperty(x, DefaultRootWindow(x), prop, 0, 1024, False, XA_STRING, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 8) {
            std::vector<std::string> parts;
            std::string cur;
            for (unsigned long i = 0; i < count; ++i) {
                if (data[i] == 0) parts.push_back(cur), cur.clear();
                else cur.push_back(char(data[i]));
            }
            parts.push_back(cur);
            if (parts.size() >= 3) out = parse_layouts(parts[2], parts.size() >= 4 ? parts[3] : "");
        }
        if (data) XFree(data);
        return out;
    }

    // Compiling a keymap is slow, so each id is compiled once and copies are handed out until a
    // new-keyboard event clears the map. The id must be built just as xkb_source() builds it.
    KeyboardSource source(const LayoutName& n) {
        const std::string id = n.variant.empty() ? n.layout : n.layout + "(" + n.variant + ")";
        auto it = compiled.find(id);
        if (it == compiled.end()) it = compiled.emplace(id, xkb_source(n)).first;
        return it->second;
    }

    int group() {
        Display* x = dpy();
        XkbStateRec st{};
        if (!x || XkbGetState(x, XkbUseCoreKbd, &st) != Success) return -1;
        return st.group;
    }

    // XKB delivers its events under one X event type and tells them apart by xkb_type. FALSE is
    // returned even for events used here, so that GDK still handles them.
    static gboolean on_xevent(GdkX11Display*, gpointer xevent, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* ev = static_cast<XEvent*>(xevent);
        if (impl->xkbEvent < 0 || ev->type != impl->xkbEvent) return FALSE;
        auto* xkb = reinterpret_cast<XkbEvent*>(ev);
        bool fire = false;
        if (xkb->any.xkb_type == XkbStateNotify && (xkb->state.changed & XkbGroupStateMask)) fire = true;
        if (xkb->any.xkb_type == XkbNewKeyboardNotify) {
            // Cleared before the listener runs, so that a call to current() or enabled() from
            // inside it sees freshly compiled layouts.
            impl->compiled.clear();
            fire = true;
        }
        if (fire && impl->changed) impl->changed();
        return FALSE;
    }
};

X11Keyboard::X11Keyboard() : impl_(std::make_unique<Impl>()) {}

// The handler holds a raw pointer to Impl, so it must be disconnected before Impl is freed; the
// reference taken in observe() keeps the display valid until then.
X11Keyboard::~X11Keyboard() {
    if (impl_->display) {
        if (impl_->handler) g_signal_handler_disconnect(impl_->display, impl_->handler);
        g_object_unref(impl_->display);
    }
}

std::optional<KeyboardSource> X11Keyboard::current() {
    const auto ns = impl_->names();
    const int g = impl_->group();
    // Group -1 (no display or a failed query) and a group beyond the listed names both mean that
    // there is no known layout.
    if (g < 0 || size_t(g) >= ns.size()) return std::nullopt;
    return impl_->source(ns[size_t(g)]);
}

std::optional<KeyboardSource> X11Keyboard::current_ascii() {
    if (auto cur = current(); cur && types_ascii(*cur)) return cur;
    for (auto& s : enabled())
        if (types_ascii(s)) return s;
    return std::nullopt;
}

bool X11Keyboard::select(const KeyboardSource& source) {
    Display* x = impl_->dpy();
    if (!x) return false;
    const auto ns = impl_->names();
    for (size_t i = 0; i < ns.size(); ++i) {
        if (impl_->source(ns[i]).id != source.id) continue;
        // The position in the list is the group number; when an id is listed twice, the first one
        // is locked. The call merely queues a request, hence the flush, and its result tells that
        // the request was sent, not that the group has changed.
        const bool ok = XkbLockGroup(x, XkbUseCoreKbd, unsigned(i));
        XFlush(x);
        return ok;
    }
    return false;
}

std::vector<KeyboardSource> X11Keyboard::enabled() {
    std::vector<KeyboardSource> out;
    for (const auto& n : impl_->names()) out.push_back(impl_->source(n));
    return out;
}

void X11Keyboard::observe(std::function<void()> changed) {
    // Stored before the early return, so a second call swaps the listener while the signal stays
    // connected once.
    impl_->changed = std::move(changed);
    Display* x = impl_->dpy();
    if (!x || impl_->handler) return;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(x, &opcode, &event, &error, &major, &minor)) return;
    impl_->xkbEvent = event;
    // Asks for state events on group changes alone, so pressing Shift or Ctrl does not add
    // traffic.
    XkbSelectEventDetails(x, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    XkbSelectEvents(x, XkbUseCoreKbd, XkbNewKeyboardNotifyMask, XkbNewKeyboardNotifyMask);
    XFlush(x);
    impl_->display = GDK_DISPLAY(g_object_ref(gdk_display_get_default()));
    impl_->handler = g_signal_connect(impl_->display, "xevent", G_CALLBACK(Impl::on_xevent), impl_.get());
}

bool X11Keyboard::application_active() const {
    GListModel* windows = gtk_window_get_toplevels();
    const guint n = g_list_model_get_n_items(windows);
    bool active = false;
    for (guint i = 0; i < n && !active; ++i) {
        // The list model returns a new reference for each item, which has to be dropped on every
        // pass, including the one that finds the active window.
        auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
        active = gtk_window_is_active(w);
        g_object_unref(w);
    }
    return active;
}

}  // namespace talvora::platform
