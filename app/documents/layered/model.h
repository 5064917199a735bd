// The one in-memory model every layered file format passes through: a picture of w × h pixels holding
// a stack of canvas-sized straight RGBA layers with their names, visibility, opacity, blend modes,
// optional grey masks and group structure. Plain values; nothing here touches files or windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvora::PSD {

using Bytes = std::vector<uint8_t>;

// Group section of a layer record.
enum Section : int { kPixelLayer = 0, kOpenGroup = 1, kClosedGroup = 2, kGroupEnd = 3 };

// One layer. `rgba` holds w × h × 4 straight bytes, rows from the top (empty or all zeros for a group or
// an end-of-group marker); `mask` w × h bytes, 255 shows and 0 hides.
struct Layer {
    std::string name;
    bool visible = true;
    double opacity = 1;
    std::string blend = "source-over";
    Bytes rgba;
    std::optional<Bytes> mask;
    bool maskOn = true;
    int section = kPixelLayer;
    bool clip = false;
    double fill = 1;
    std::optional<int> parent;  // index of the group that directly holds this layer
    double density = 1;
    double feather = 0;
};

// A layered picture; `layers` from the bottom-most up (the order of a Photoshop file's records).
struct Doc {
    int w = 0;
    int h = 0;
    std::vector<Layer> layers;
};

// The outcome of reading a Photoshop file: its layers, or the reason it opens as one flat picture.
struct Flat {
    std::string why;
};
using Read = std::variant<Doc, Flat>;

// Why a layered file cannot be read (a lower-case clause without a full stop).
struct Bad : std::runtime_error {
    explicit Bad(std::string why_) : std::runtime_error(why_), why(std::move(why_)) {}
    std::string why;
};

// A rectangle of pixels; right and bottom exclusive.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Box&) const = default;
};

// The page's blend names and their Photoshop keys (four characters each), in the format's order.
struct BlendPair {
    std::string_view page;
    std::string_view key;
};
inline constexpr std::array<BlendPair, 16> keys{{
    {"source-over", "norm"}, {"multiply", "mul "},   {"screen", "scrn"},     {"overlay", "over"},
    {"soft-light", "sLit"},  {"hard-light", "hLit"}, {"darken", "dark"},     {"lighten", "lite"},
    {"color-dodge", "div "}, {"color-burn", "idiv"}, {"difference", "diff"}, {"exclusion", "smud"},
    {"hue", "hue "},         {"saturation", "sat "}, {"color", "colr"},      {"luminosity", "lum "},
}};

// The key of a page blend name; "norm" for a name not in the table.
std::string key(std::string_view page_blend);
// The page blend name of a key; nothing for a key not in the table (such as "pass").
std::optional<std::string> blend(std::string_view key);

}  // namespace talvora::PSD
