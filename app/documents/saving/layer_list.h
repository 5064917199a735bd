// The page's layer list as the layered saves receive it: the document size, one object per layer with its
// pixels as an encoded picture (Base64), and the flattened picture. `arrival` is the cheap check made on
// the main thread when a save arrives; `convert` decodes every picture at the document size and runs on
// the save's work thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "documents/layered/model.h"
#include "shell/base/reply.h"

namespace talvora::LayerList {

inline constexpr const char* kNothingToSave = "nothing to save";
inline constexpr const char* kPictureUnreadable = "The picture could not be read.";

// What passed the arrival check: the size, the layer objects and the merged picture's bytes.
struct Arrival {
    int w = 0;
    int h = 0;
    Dict layers;         // a non-empty array of objects
    std::string merged;  // the decoded bytes of "merged"
};

// Nothing when "w" or "h" is not a number of 1 to 30,000 (fractions truncated), "layers" is not a
// non-empty array of objects or "merged" is not a Base64 text.
std::optional<Arrival> arrival(const Dict& args);

// "ppi" when it is a number above 1 and below 10,000, else 72.
double ppi(const Dict& args);

// The layers in the page's order and the merged picture, straight RGBA at w × h.
struct Converted {
    std::vector<PSD::Layer> layers;
    PSD::Bytes merged;
};
// The conversion, or the failure sentence: "A layer could not be read (<name>)." for a layer whose
// picture is missing or unreadable, "The picture could not be read." for the merged picture.
std::variant<Converted, std::string> convert(const Arrival& in);

}  // namespace talvora::LayerList
