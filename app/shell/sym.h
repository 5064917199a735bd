// Sym: square symbol pictures for the page (served under "/sym/").
//
// Names beginning with "yusk." are the application's own drawings ("yusk.stamp", "yusk.gradient"; any
// other "yusk." name is a transparent picture). Every other name is a desktop icon looked up in the XDG
// icon folders (the "-symbolic" variant first, Adwaita before hicolor, SVG before PNG), rendered with
// librsvg or cairo and tinted with one colour. `png` caches its result by name alone, successes only.
// Main thread only (the cache and icon index are unguarded).
#pragma once

#include <cairo.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/img.h"

namespace talvora {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
};

namespace Sym {

// PNG bytes of the symbol `name` at `px` × `px`, from the cache when it holds the name (whatever size it
// was drawn at); nothing for a name without a picture (not cached).
std::optional<std::string> png(const std::string& name, int px = 96);
// A px × px picture of the symbol, transparent where nothing is drawn; an unknown icon leaves it empty.
std::optional<Bitmap> image(const std::string& name, int px, Rgba color = {}, bool hierarchical = false);
// Draws a "yusk." symbol into `cr`, whose user space is the picture's with the origin at the lower left
// and y upwards; sets the line width and colour in `cr`.
void custom(cairo_t* cr, const std::string& name, double side, Rgba color);

// Where an icon of configured size w × h goes in a px square: its scale and lower-left corner (y up).
struct Placement {
    double scale, x, y;
};
Placement fit(double w, double h, int px, bool hierarchical);
// The icon's point size at `px`: 0.8 px (0.62 px for a hierarchical picture).
double pointSize(int px, bool hierarchical);
// The colour blended 42% towards white (the lighter colour of a hierarchical palette).
Rgba lighter(Rgba color);

// The icon file for a desktop icon name, or nothing.
std::optional<std::filesystem::path> lookup(const std::string& name);
// The icon folders searched, in order (default: $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS entry's
// icons, ~/.icons). Changing them takes effect after `reset`.
std::vector<std::filesystem::path>& iconRoots();
std::map<std::string, std::string>& cache();
// Forgets the cache and the icon index (tests).
void reset();

}  // namespace Sym

}  // namespace talvora
