#include "documents/layered/psd_writer.h"

#include "documents/layered/bytes.h"
#include "documents/layered/compose.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "shell/base/atomic_file.h"

#include <algorithm>
#include <cmath>

namespace talvora::PSD {

namespace {

constexpr std::string_view kGroupEndName = "</Layer group>";

// 0 to 1 as a byte, halves away from zero.
int unit_byte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    return static_cast<int>(std::lround(std::min(v, 1.0) * 255.0));
}

double clamp_unit(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// A JSON number (or boolean, as 0 or 1) of the name's settings.
std::optional<double> number_of(const nlohmann::json& settings, const char* k) {
    auto it = settings.find(k);
    if (it == settings.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

int as_int(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// The short Pascal name: printable ASCII kept, everything else "_", at most 255 bytes, padded to 4.
void short_name(W& out, std::string_view name) {
    std::string bytes;
    for (char16_t unit : utf16(name)) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // second half of a pair: one scalar, one byte
        bytes += unit >= 32 && unit <= 127 ? static_cast<char>(unit) : '_';
        if (bytes.size() == 255) break;
    }
    if (bytes.empty()) bytes = "Layer";
    out.u8(static_cast<int64_t>(bytes.size()));
    out.str(bytes);
    for (size_t n = 1 + bytes.size(); n % 4 != 0; ++n) out.u8(0);
}

void block(W& out, std::string_view k, const Bytes& data) {
    out.str("8BIM");
    out.str(k);
    out.u32(static_cast<int64_t>(data.size()));
    out.bytes(data);
}

struct Record {
    int section = kPixelLayer;
    bool clip = false;
    double fill = 1;
    std::string name;
    std::string key;
    std::string group_key;  // the key inside "lsct"
    const Bytes* mask = nullptr;
};

Record settle(const Layer& layer, size_t canvas, int section) {
    auto [settings, display] = meta(layer.name);
    Record r;
    r.section = layer.section;
    r.clip = layer.clip;
    r.fill = layer.fill;
    if (auto s = number_of(settings, "s")) r.section = as_int(*s);
    if (section >= 0) r.section = section;
    if (auto c = number_of(settings, "c")) r.clip = as_int(*c) != 0;
    if (auto f = number_of(settings, "f")) r.fill = *f;
    r.fill = clamp_unit(r.fill);
    r.name = std::move(display);
    r.key = key(layer.blend);
    r.group_key = "norm";
    if (layer.mask && layer.mask->size() == canvas) r.mask = &*layer.mask;
    if (r.section == kOpenGroup || r.section == kClosedGroup) {
        if (layer.blend == "pass") r.key = "pass";
        auto b = settings.find("b");
        if (b != settings.end() && b->is_string()) {
            const auto& text = b->get_ref<const std::string&>();
            r.key = text == "pass" ? std::string("pass") : key(text);
        }
        r.group_key = r.key;
    } else if (r.section == kGroupEnd) {
        r.name = kGroupEndName;
        r.mask = nullptr;
        r.clip = false;
    }
    return r;
}

// One record to write: the layer it comes from and its section (-1: as the layer says).
struct Placed {
    const Layer* layer = nullptr;
    int section = -1;
};

const Layer& end_marker() {
    static const Layer marker{.name = std::string(kGroupEndName), .section = kGroupEnd};
    return marker;
}

}  // namespace

std::vector<std::pair<size_t, int>> nesting(std::span<const Layer> layers) {
    const size_t n = layers.size();
    std::vector<std::pair<size_t, int>> out;
    std::vector<char> group(n, 0), closed(n, 0);
    std::vector<int> parent(n, -1);
    bool records_given = false, tagged = false, linked = false;
    for (size_t i = 0; i < n; ++i) {
        const Layer& l = layers[i];
        const auto settings = meta(l.name).first;
        if (number_of(settings, "s")) records_given = true;
        if (l.section == kGroupEnd) records_given = true;
        const auto g = number_of(settings, "g");
        tagged = tagged || (g && *g == 1);
        group[i] = l.section == kOpenGroup || l.section == kClosedGroup || (g && *g == 1);
        const auto x = number_of(settings, "x");
        closed[i] = l.section == kClosedGroup || (x && *x == 1);
        if (l.parent) parent[i] = *l.parent;
        else if (auto p = settings.find("p"); p != settings.end() && p->is_number_integer()) parent[i] = p->get<int>();
        linked = linked || parent[i] >= 0;
    }
    if (records_given || !(tagged || linked) || std::none_of(group.begin(), group.end(), [](char g) { return g != 0; })) {
        for (size_t i = 0; i < n; ++i) out.emplace_back(i, -1);
        return out;
    }
    // A parent that is no group makes a top-level layer; so does one whose chain leads back to the layer
    // (only the layer closing the loop is cut loose).
    for (size_t i = 0; i < n; ++i) {
        const int p = parent[i];
        if (p < 0 || static_cast<size_t>(p) >= n || !group[static_cast<size_t>(p)]) parent[i] = -1;
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<char> seen(n, 0);
        for (int q = parent[i]; q >= 0; q = parent[static_cast<size_t>(q)]) {
            if (static_cast<size_t>(q) == i) {
                parent[i] = -1;
                break;
            }
            if (seen[static_cast<size_t>(q)]) break;
            seen[static_cast<size_t>(q)] = 1;
        }
    }
    std::vector<std::vector<size_t>> children(n);
    for (size_t i = 0; i < n; ++i)
        if (parent[i] >= 0) children[static_cast<size_t>(parent[i])].push_back(i);
    // Bottom-most first: a group's end marker, its members, then the group's own record.
    auto emit = [&](auto& self, size_t i) -> void {
        if (!group[i]) {
            out.emplace_back(i, kPixelLayer);
            return;
        }
        out.emplace_back(n, kGroupEnd);
        for (size_t c : children[i]) self(self, c);
        out.emplace_back(i, closed[i] ? kClosedGroup : kOpenGroup);
    };
    for (size_t i = 0; i < n; ++i)
        if (parent[i] < 0) emit(emit, i);
    return out;
}

Bytes layerInfo(int w, int h, std::span<const Layer> layers, bool see) {
    const size_t canvas = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    std::vector<Placed> placed;
    for (auto [i, section] : nesting(layers))
        placed.push_back(Placed{i < layers.size() ? &layers[i] : &end_marker(), section});
    W out;
    W pixels;
    const auto count = static_cast<int64_t>(placed.size());
    out.u16(see ? -count : count);
    for (const auto& [from, section] : placed) {
        const Layer& layer = *from;
        const Record r = settle(layer, canvas, section);
        std::optional<Box> box;
        if (r.section == kPixelLayer && layer.rgba.size() == canvas * 4) box = bounds(layer.rgba, w, h);

        const Box rect = box.value_or(Box{});
        out.u32(rect.top);
        out.u32(rect.left);
        out.u32(rect.bottom);
        out.u32(rect.right);
        out.u16(r.mask ? 5 : 4);
        static constexpr int kIds[4] = {-1, 0, 1, 2};
        static constexpr int kOffsets[4] = {3, 0, 1, 2};
        for (int i = 0; i < 4; ++i) {
            const size_t before = pixels.d.size();
            if (box) channel(layer.rgba, w, 4, kOffsets[i], *box, pixels);
            else pixels.u16(0);
            out.u16(kIds[i]);
            out.u32(static_cast<int64_t>(pixels.d.size() - before));
        }
        uint8_t mask_default = 255;
        Box mask_box{0, 0, std::max(w, 0), std::max(h, 0)};
        if (r.mask) {
            auto [fallback, differs] = maskBox(*r.mask, w, h);
            mask_default = fallback;
            if (differs) mask_box = *differs;
            const size_t before = pixels.d.size();
            channel(*r.mask, w, 1, 0, mask_box, pixels);
            out.u16(-2);
            out.u32(static_cast<int64_t>(pixels.d.size() - before));
        }
        out.str("8BIM");
        out.str(r.key);
        out.u8(unit_byte(layer.opacity));
        out.u8(r.clip ? 1 : 0);
        int flags = 8;
        if (!layer.visible && r.section != kGroupEnd) flags |= 2;
        if (r.section != kPixelLayer) flags |= 16;
        out.u8(flags);
        out.u8(0);

        W extra;
        if (r.mask) {
            extra.u32(20);
            extra.u32(mask_box.top);
            extra.u32(mask_box.left);
            extra.u32(mask_box.bottom);
            extra.u32(mask_box.right);
            extra.u8(mask_default);
            extra.u8(layer.maskOn ? 0 : 2);
            extra.u16(0);
        } else {
            extra.u32(0);
        }
        extra.u32(40);
        for (int i = 0; i < 10; ++i) extra.u32(0x0000FFFF);
        short_name(extra, r.name);
        W unicode;
        unicode.ustr(r.name);
        block(extra, "luni", unicode.d);
        if (r.section != kPixelLayer) {
            W section;
            section.u32(r.section);
            section.str("8BIM");
            section.str(r.group_key);
            block(extra, "lsct", section.d);
        } else if (r.fill < 1) {
            block(extra, "iOpa", Bytes{static_cast<uint8_t>(unit_byte(r.fill)), 0, 0, 0});
        }
        out.u32(static_cast<int64_t>(extra.d.size()));
        out.bytes(extra.d);
    }
    out.bytes(pixels.d);
    if (out.d.size() % 2 != 0) out.u8(0);
    return std::move(out.d);
}

void header(W& out, int w, int h, int channels) {
    out.str("8BPS");
    out.u16(1);
    for (int i = 0; i < 6; ++i) out.u8(0);
    out.u16(channels);
    out.u32(h);
    out.u32(w);
    out.u16(8);
    out.u16(3);
    out.u32(0);  // no colour mode data
}

Bytes write(int w, int h, std::span<const Layer> layers, std::span<const uint8_t> merged, double ppi) {
    const size_t canvas = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    const bool see = hasAlpha(merged.first(canvas * 4));
    const int channels = see ? 4 : 3;

    W out;
    out.d.reserve(canvas * 3 * (layers.size() + 1) / 2 + 65536);
    header(out, w, h, channels);

    W resources;
    auto resource = [&resources](int id, const Bytes& data) {
        resources.str("8BIM");
        resources.u16(id);
        resources.u16(0);
        resources.u32(static_cast<int64_t>(data.size()));
        resources.bytes(data);
        if (data.size() % 2 != 0) resources.u8(0);
    };
    W resolution;
    const int64_t fixed = std::llround(ppi * 65536.0);
    for (int i = 0; i < 2; ++i) {
        resolution.u32(fixed);
        resolution.u16(1);
        resolution.u16(1);
    }
    resource(1005, resolution.d);
    if (const std::string& icc = srgbICC(); !icc.empty()) resource(1039, Bytes(icc.begin(), icc.end()));
    W version;
    version.u32(1);
    version.u8(1);
    version.ustr("TALVORA");
    version.ustr("Adobe Photoshop");
    version.u32(1);
    resource(1057, version.d);
    out.u32(static_cast<int64_t>(resources.d.size()));
    out.bytes(resources.d);

    const Bytes info = layerInfo(w, h, layers, see);
    out.u32(static_cast<int64_t>(info.size()) + 8);
    out.u32(static_cast<int64_t>(info.size()));
    out.bytes(info);
    out.u32(0);  // no global layer mask

    Bytes matted(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(canvas * 4));
    if (see) matteOverWhite(matted);
    std::vector<int> counts;
    Bytes rows;
    for (int c = 0; c < channels; ++c) rle(matted, w, 4, c, 0, 0, w, h, counts, rows);
    out.u16(1);
    for (int n : counts) out.u16(n);
    out.bytes(rows);
    return std::move(out.d);
}

std::optional<std::string> checkPictures(int w, int h, std::span<const Layer> layers, std::span<const uint8_t> merged) {
    const size_t canvas = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    if (merged.size() < canvas * 4) return "The flattened picture does not match the canvas size.";
    for (const Layer& layer : layers) {
        if (layer.mask && layer.mask->size() != canvas) return "A layer mask does not match the canvas size.";
    }
    return std::nullopt;
}

std::optional<std::string> save(const std::filesystem::path& target, int w, int h, std::span<const Layer> layers,
                                std::span<const uint8_t> merged, double ppi) {
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
        return "A Photoshop file holds pictures of 1 to 30,000 pixels a side.";
    }
    if (auto wrong = checkPictures(w, h, layers, merged)) return wrong;
    if (!(ppi > 0 && ppi < 65536)) return "The resolution must lie between 0 and 65,536 pixels per inch.";
    const Bytes file = write(w, h, layers, merged, ppi);
    return write_atomically(target, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

}  // namespace talvora::PSD
