// The desktop's header first: Xlib's macros (KeyPress, None, ...) would clash with its names.
#include "platform/linux/gtk_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace talvora::platform {

// The profile a colour manager sets on the root window (the ICC profiles in X specification).
std::optional<std::string> GtkDesktop::screen_icc_profile() const {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(d);
    const Atom atom = XInternAtom(x, "_ICC_PROFILE", True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(x, DefaultRootWindow(x), atom, 0, 16L << 20, False, AnyPropertyType, &type,
                                          &format, &items, &left, &data);
    std::optional<std::string> out;
    if (status == Success && data && format == 8 && items > 0)
        out = std::string(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return out;
}

}  // namespace talvora::platform
