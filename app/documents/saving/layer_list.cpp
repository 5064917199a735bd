#include "documents/saving/layer_list.h"

#include <cmath>

#include "documents/layered/pixels.h"
#include "documents/layered/psd_writer.h"
#include "shell/base/args.h"
#include "shell/base/base64.h"

namespace talvora::LayerList {

namespace {

// A side of 1 to 30,000 pixels, fractions truncated.
std::optional<int> side(const Dict& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    const double v = std::trunc(it->get<double>());
    if (!(v >= 1 && v <= PSD::kMaxSide)) return std::nullopt;
    return static_cast<int>(v);
}

template <class T>
T member(const Dict& object, const char* key, T fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, double>) {
        return it->is_number() ? it->get<double>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

}  // namespace

std::optional<Arrival> arrival(const Dict& args) {
    Arrival in;
    const auto w = side(args, "w"), h = side(args, "h");
    if (!w || !h) return std::nullopt;
    in.w = *w;
    in.h = *h;
    auto layers = args.find("layers");
    if (layers == args.end() || !layers->is_array() || layers->empty()) return std::nullopt;
    for (const Dict& layer : *layers)
        if (!layer.is_object()) return std::nullopt;
    in.layers = *layers;
    auto merged = Args::bytes(args, "merged");
    if (!merged) return std::nullopt;
    in.merged = std::move(*merged);
    return in;
}

double ppi(const Dict& args) {
    auto it = args.find("ppi");
    if (it != args.end() && it->is_number()) {
        const double v = it->get<double>();
        if (v > 1 && v < 10000) return v;
    }
    return 72;
}

std::variant<Converted, std::string> convert(const Arrival& in) {
    Converted out;
    for (const Dict& entry : in.layers) {
        auto it = entry.find("name");
        const std::string shown = it != entry.end() && it->is_string() ? it->get<std::string>() : "?";
        std::optional<PSD::Bytes> rgba;
        if (auto png = Args::bytes(entry, "png")) rgba = PSD::rgbaOfPicture(*png, in.w, in.h);
        if (!rgba) return "A layer could not be read (" + shown + ").";
        PSD::Layer layer;
        layer.name = member<std::string>(entry, "name", "Layer");
        layer.visible = member(entry, "visible", true);
        layer.opacity = member(entry, "opacity", 1.0);
        layer.blend = member<std::string>(entry, "blend", "source-over");
        layer.rgba = std::move(*rgba);
        if (auto maskBytes = Args::bytes(entry, "mask")) {
            if (auto mask = PSD::grey(*maskBytes, in.w, in.h)) {
                layer.mask = std::move(*mask);
                layer.maskOn = member(entry, "maskOn", true);
            }
        }
        out.layers.push_back(std::move(layer));
    }
    auto merged = PSD::rgbaOfPicture(in.merged, in.w, in.h);
    if (!merged) return std::string(kPictureUnreadable);
    out.merged = std::move(*merged);
    return out;
}

}  // namespace talvora::LayerList
