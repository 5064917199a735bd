#include "documents/layered/psd_reader.h"

#include "documents/layered/compose.h"
#include "documents/layered/names.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace talvora::PSD {

namespace {

constexpr int kMaxRecords = 200;
constexpr int kMaxChannels = 56;
constexpr int64_t kMaxCanvasSide = 30000;

// Additional-information keys that open the file flat, with their reasons.
const std::map<std::string, std::string, std::less<>>& flat_keys() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t;
        for (const char* k : {"levl", "curv", "brit", "blnc", "blwh", "hue ", "hue2", "selc", "mixr", "grdm", "phfl",
                              "expA", "vibA", "thrs", "post", "nvrt", "CgEd", "clrL", "SoCo", "GdFl", "PtFl", "brst"}) {
            t[k] = "it has adjustment or fill layers";
        }
        for (const char* k : {"vmsk", "vsms", "vogk"}) t[k] = "it has vector masks";
        for (const char* k : {"Lr16", "Lr32", "Mt16", "Mt32"}) t[k] = "it is 16- or 32-bit";
        for (const char* k : {"lfx2", "lrFX", "lmfx"}) t[k] = "it has layer effects";
        return t;
    }();
    return table;
}

struct MaskRect {
    int64_t top = 0, left = 0, bottom = 0, right = 0;
    int def = 0;
    int flags = 0;
};

// One layer record as read.
struct Rec {
    int64_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<std::pair<int, int64_t>> chans;
    std::string blend;
    int opacity = 255;
    int clip = 0;
    int flags = 0;
    std::string name;
    int64_t section = 0;
    int fill = 255;
    std::optional<MaskRect> mask;
    int density = 255;
    double feather = 0;

    int64_t width() const { return right - left; }
    int64_t height() const { return bottom - top; }
    bool group() const { return section == kOpenGroup || section == kClosedGroup; }
    // Groups and end-of-group markers carry no pixels of their own.
    bool pixels() const { return section != kOpenGroup && section != kClosedGroup && section != kGroupEnd; }
};

// The size of the plane channel `id` of `rec` decodes to, or nothing when the channel is not decoded.
std::optional<std::pair<int64_t, int64_t>> plane_size(const Rec& rec, int id, int64_t len) {
    if (len < 2 || id < -2 || id > 2) return std::nullopt;
    if (id == -2 ? !(rec.section == 0 || rec.group()) : rec.section != 0) return std::nullopt;
    int64_t w = rec.width(), h = rec.height();
    if (id == -2 && rec.mask) w = rec.mask->right - rec.mask->left, h = rec.mask->bottom - rec.mask->top;
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::pair{w, h};
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

std::string decimal(int64_t v) { return std::to_string(v); }

Rec read_record(R& r) {
    Rec rec;
    rec.top = r.i32();
    rec.left = r.i32();
    rec.bottom = r.i32();
    rec.right = r.i32();
    const uint32_t nchan = r.u16();
    if (nchan > kMaxChannels) throw Bad("a layer has " + decimal(nchan) + " channels");
    for (uint32_t c = 0; c < nchan; ++c) {
        const int id = r.i16();
        const int64_t len = r.u32();
        rec.chans.emplace_back(id, len);
    }
    if (r.str(4) != "8BIM") throw Bad("a layer record is damaged");
    rec.blend = r.str(4);
    rec.opacity = static_cast<int>(r.u8());
    rec.clip = static_cast<int>(r.u8());
    rec.flags = static_cast<int>(r.u8());
    r.u8();
    const int64_t extra_len = r.u32();
    const int64_t extra_end = r.p + extra_len;

    const int64_t mask_len = r.u32();
    const int64_t mask_end = r.p + mask_len;
    if (mask_len >= 18) {
        MaskRect m;
        m.top = r.i32();
        m.left = r.i32();
        m.bottom = r.i32();
        m.right = r.i32();
        m.def = static_cast<int>(r.u8());
        m.flags = static_cast<int>(r.u8());
        rec.mask = m;
        if ((m.flags & 16) && r.p < mask_end) {
            const uint32_t params = r.u8();
            if ((params & 1) && r.p < mask_end) rec.density = static_cast<int>(r.u8());
            if ((params & 2) && r.p + 8 <= mask_end) {
                const double f = r.f64();
                rec.feather = std::isfinite(f) && f > 0 ? f : 0;
            }
        }
    }
    r.p = mask_end;

    const int64_t ranges_len = r.u32();
    const int64_t ranges_start = r.p;
    for (int64_t k = 0; k + 4 <= ranges_len; k += 4) {
        if (r.u32() != 0x0000FFFF) throw Bad("it uses Blend If");
    }
    r.p = ranges_start + ranges_len;

    const int64_t name_start = r.p;
    const int64_t name_len = r.u8();
    r.need(name_len);
    rec.name = r.str(name_len);
    while ((r.p - name_start) % 4 != 0) r.skip(1);

    while (extra_end >= r.p + 12) {
        const std::string sig = r.str(4);
        if (sig != "8BIM" && sig != "8B64") break;
        const std::string k = r.str(4);
        const int64_t n = r.u32();
        const int64_t start = r.p;
        if (auto it = flat_keys().find(k); it != flat_keys().end()) throw Bad(it->second);
        if (k == "luni" && n > 3) {
            const int64_t count = r.u32();
            if (count > 0 && n - 4 >= 2 * count) {
                r.need(2 * count);  // before reserving: the block's own length is not checked against the file
                std::u16string units;
                units.reserve(static_cast<size_t>(count));
                for (int64_t i = 0; i < count; ++i) units += static_cast<char16_t>(r.u16());
                while (!units.empty() && units.back() == 0) units.pop_back();
                rec.name = utf8(units);
            }
        } else if ((k == "lsct" || k == "lsdk") && n > 3) {
            const int64_t t = r.u32();
            if (n >= 12) {
                if (r.str(4) != "8BIM") throw Bad("a group is damaged");
                std::string group_key = r.str(4);
                if (t == kOpenGroup || t == kClosedGroup) rec.blend = std::move(group_key);
            }
            rec.section = t;
        } else if (k == "iOpa" && n >= 1) {
            rec.fill = static_cast<int>(r.u8());
        }
        r.p = start + n;
    }
    r.p = extra_end;
    return rec;
}

// A record's pixels on the canvas: RGBA for a pixel layer (transparent without all three colour planes)
// and its mask, made from its decoded planes.
struct Canvas {
    Bytes rgba;
    std::optional<Bytes> mask;
};

Canvas place(const Rec& rec, const std::map<int, Bytes>& planes, int W, int H) {
    Canvas out;
    const auto canvas = static_cast<size_t>(W) * static_cast<size_t>(H);
    if (rec.pixels()) {
        out.rgba.assign(canvas * 4, 0);
        const int64_t w = rec.width(), h = rec.height();
        const auto r = planes.find(0), g = planes.find(1), b = planes.find(2), a = planes.find(-1);
        if (w > 0 && h > 0 && r != planes.end() && g != planes.end() && b != planes.end()) {
            for (int64_t y = std::max<int64_t>(0, -rec.top); y < std::min<int64_t>(H - rec.top, h); ++y) {
                for (int64_t x = std::max<int64_t>(0, -rec.left); x < std::min<int64_t>(W - rec.left, w); ++x) {
                    const auto src = static_cast<size_t>(y * w + x);
                    uint8_t* px = &out.rgba[(static_cast<size_t>(rec.top + y) * W + static_cast<size_t>(rec.left + x)) * 4];
                    px[0] = r->second[src];
                    px[1] = g->second[src];
                    px[2] = b->second[src];
                    px[3] = a != planes.end() ? a->second[src] : 255;
                }
            }
        }
    }
    if (rec.mask && rec.section != kGroupEnd) {  // an end-of-group marker makes no layer
        const MaskRect& m = *rec.mask;
        Bytes mask(canvas, static_cast<uint8_t>(std::clamp(m.def, 0, 255)));
        const int64_t mw = m.right - m.left, mh = m.bottom - m.top;
        if (auto p = planes.find(-2); p != planes.end() && mw > 0 && mh > 0) {
            for (int64_t y = std::max<int64_t>(0, -m.top); y < std::min<int64_t>(H - m.top, mh); ++y) {
                for (int64_t x = std::max<int64_t>(0, -m.left); x < std::min<int64_t>(W - m.left, mw); ++x) {
                    mask[static_cast<size_t>(m.top + y) * W + static_cast<size_t>(m.left + x)] =
                        p->second[static_cast<size_t>(y * mw + x)];
                }
            }
        }
        out.mask = std::move(mask);
    }
    return out;
}

double rounded(double v, double scale) { return std::round(v * scale) / scale; }

// The layer info block from its signed count on: records, memory check, channels, and the layers built
// from them with their group structure (steps before the layers are checked against the merged picture).
// `emptied`, when given, takes the names of the pixel layers whose channel data run past the end of the
// file: they are opened empty instead of failing the whole file.
std::vector<Layer> read_layers(R& r, int W, int H, int64_t limit, bool& merged_alpha,
                               std::vector<std::string>* emptied = nullptr) {
    const int32_t count = r.i16();
    merged_alpha = count < 0;
    const int64_t records = std::abs(static_cast<int64_t>(count));
    if (records == 0) throw Bad("it has no layers");
    if (records > kMaxRecords) throw Bad("it has " + decimal(records) + " layers");

    std::vector<Rec> recs;
    recs.reserve(static_cast<size_t>(records));
    for (int64_t i = 0; i < records; ++i) recs.push_back(read_record(r));

    // Every layer gets a canvas of its own (groups a transparent one), and every mask one more byte a
    // pixel; the planes of one record are decoded at a time and must fit in the same limit.
    const int64_t canvas = static_cast<int64_t>(W) * H;
    int64_t need = 0;
    for (const Rec& rec : recs) {
        if (rec.section == kGroupEnd) continue;
        need += canvas * 4 + (rec.mask ? canvas : 0);
    }
    if (need > limit) {
        throw Bad("its layers are too big to open one by one (" + decimal(records) + " layers of " + decimal(W) +
                  " x " + decimal(H) + ")");
    }
    for (const Rec& rec : recs) {
        int64_t planes = 0;
        for (const auto& [id, len] : rec.chans) {
            if (auto size = plane_size(rec, id, len)) {
                if (size->first > (limit - planes) / size->second) {
                    throw Bad("a layer is too big to open (" + decimal(size->first) + " x " + decimal(size->second) + ")");
                }
                planes += size->first * size->second;
            }
        }
    }

    std::vector<Canvas> canvases;
    canvases.reserve(recs.size());
    std::vector<bool> cut_records;
    for (const Rec& rec : recs) {
        std::map<int, Bytes> planes;
        int64_t data = 0;
        for (const auto& [id, len] : rec.chans) data += len;
        const bool cut = emptied != nullptr && r.p + data > static_cast<int64_t>(r.b.size());
        for (const auto& [id, len] : rec.chans) {
            const int64_t start = r.p;
            if (!cut) {
                if (auto size = plane_size(rec, id, len)) planes[id] = plane(r, len, size->first, size->second);
            }
            r.p = start + len;
        }
        cut_records.push_back(cut);
        canvases.push_back(place(rec, planes, W, H));
    }

    std::vector<Layer> layers;
    layers.reserve(recs.size());
    std::vector<std::vector<int>> stack;
    for (size_t k = 0; k < recs.size(); ++k) {
        const Rec& rec = recs[k];
        if (rec.section == kGroupEnd) {
            stack.emplace_back();
            continue;
        }
        Layer layer;
        if (rec.group()) {
            auto page = rec.blend == "pass" ? std::optional<std::string>("pass") : blend(rec.blend);
            if (!page) throw Bad("a layer uses the " + trimmed(rec.blend) + " blend mode");
            layer.blend = *page;
            layer.name = rec.name.empty() ? "Group " + decimal(static_cast<int64_t>(layers.size()) + 1) : rec.name;
            layer.section = static_cast<int>(rec.section);
        } else {
            auto page = blend(rec.blend);
            if (!page) throw Bad("a layer uses the " + trimmed(rec.blend) + " blend mode");
            layer.blend = *page;
            layer.rgba = std::move(canvases[k].rgba);
            layer.name = rec.name.empty() ? "Layer " + decimal(static_cast<int64_t>(layers.size()) + 1) : rec.name;
            layer.section = kPixelLayer;
            if (cut_records[k]) emptied->push_back(layer.name);
        }
        layer.visible = (rec.flags & 2) == 0;
        layer.opacity = rec.opacity / 255.0;
        layer.clip = rec.clip != 0;
        layer.fill = rec.fill / 255.0;
        if (canvases[k].mask) {
            layer.mask = std::move(canvases[k].mask);
            layer.maskOn = (rec.mask->flags & 2) == 0;
            layer.density = rec.density / 255.0;
            layer.feather = rec.feather;
        }
        const int i = static_cast<int>(layers.size());
        layers.push_back(std::move(layer));
        if (rec.group()) {
            std::vector<int> children;
            if (!stack.empty()) {
                children = std::move(stack.back());
                stack.pop_back();
            }
            for (int c : children) layers[static_cast<size_t>(c)].parent = i;
        }
        if (!stack.empty()) stack.back().push_back(i);
    }
    if (std::none_of(layers.begin(), layers.end(), [](const Layer& l) { return l.section == kPixelLayer; })) {
        throw Bad("it has no pixel layers");
    }
    return layers;
}

// Groups get a transparent canvas; when the layers carry anything the page's fields do not (groups,
// clipping, fill, mask density or feather), every name carries its settings and groups draw normally.
void finish(std::vector<Layer>& layers, int W, int H) {
    const auto canvas = static_cast<size_t>(W) * static_cast<size_t>(H);
    bool tagged = false;
    for (Layer& l : layers) {
        if (l.section != kPixelLayer) l.rgba.assign(canvas * 4, 0);
        tagged = tagged || l.section != kPixelLayer || l.clip || l.fill < 1 || l.density < 1 || l.feather > 0;
    }
    if (!tagged) return;
    for (size_t i = 0; i < layers.size(); ++i) {
        Layer& l = layers[i];
        nlohmann::json settings = {{"i", i}};
        if (l.section != kPixelLayer) {
            settings["g"] = 1;
            settings["b"] = l.blend;
            if (l.section == kClosedGroup) settings["x"] = 1;
        }
        if (l.parent) settings["p"] = *l.parent;
        if (l.clip) settings["c"] = 1;
        if (l.fill < 1) settings["f"] = rounded(l.fill, 1000);
        if (l.mask) {
            if (l.density < 1) settings["d"] = rounded(l.density, 1000);
            if (l.feather > 0) settings["fe"] = rounded(l.feather, 10);
        }
        l.name = tag(settings) + l.name;
    }
    for (Layer& l : layers) {
        if (l.section != kPixelLayer) l.blend = "source-over";
    }
}

// How far the composite of the layers is from the merged picture, on every seventh pixel: alpha
// differences count half, colour differences by the larger alpha.
double difference(std::span<const uint8_t> composite, std::span<const uint8_t> merged) {
    double sum = 0;
    int64_t count = 0;
    const size_t n = std::min(composite.size(), merged.size());
    for (size_t i = 0; i + 3 < n; i += 28) {
        const int ac = composite[i + 3], am = merged[i + 3];
        const int m = std::max(ac, am);
        if (m == 0) continue;
        const int colour = std::abs(composite[i] - merged[i]) + std::abs(composite[i + 1] - merged[i + 1]) +
                           std::abs(composite[i + 2] - merged[i + 2]);
        sum += std::abs(ac - am) * 0.5 + (colour / 3.0) * m / 255.0;
        ++count;
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The layers checked against the merged picture at `r`: the reason they open flat, or nothing. A merged
// picture that cannot be read, or layers the compositor cannot draw, skip the check.
std::optional<std::string> inconsistency(R& r, const std::vector<Layer>& layers, int W, int H, bool merged_alpha) {
    Bytes merged;
    try {
        merged = mergedImage(r, W, H, merged_alpha);
    } catch (const Bad&) {
        return std::nullopt;
    }
    const std::optional<Bytes> drawn = composite(layers, W, H);
    if (!drawn) return std::nullopt;
    const double diff = difference(*drawn, merged);
    if (std::getenv(kDebugVariable) != nullptr) {
        std::printf("  (layers vs saved picture: %.2f)\n", diff);
        std::fflush(stdout);
    }
    if (diff <= 5) return std::nullopt;
    std::array<char, 64> number{};
    std::snprintf(number.data(), number.size(), "%.1f", diff);
    return std::string("its layers do not add up to the picture saved with them (") + number.data() + ")";
}

void check_size(int64_t w, int64_t h) {
    if (w < 1 || w > kMaxCanvasSide || h < 1 || h > kMaxCanvasSide) throw Bad("of its size");
}

}  // namespace

Bytes plane(R& r, int64_t len, int64_t w, int64_t h) {
    const int64_t start = r.p;
    if (len < 0) throw Bad(kEndsTooSoon);
    r.need(len);
    const int64_t end = start + len;
    const uint32_t compression = r.u16();
    if (compression > 3) throw Bad("a layer uses an unknown compression");
    const auto size = static_cast<size_t>(w) * static_cast<size_t>(h);
    Bytes out;
    if (compression == 0) {
        r.need(static_cast<int64_t>(size));
        out.assign(r.b.begin() + r.p, r.b.begin() + r.p + static_cast<int64_t>(size));
    } else if (compression == 1) {
        std::vector<uint32_t> counts;  // every count is read from the file, so the file bounds them
        for (int64_t j = 0; j < h; ++j) counts.push_back(r.u16());
        out.assign(size, 0);
        auto at = static_cast<size_t>(r.p);
        for (int64_t j = 0; j < h; ++j) {
            const size_t row_end = at + counts[static_cast<size_t>(j)];
            if (row_end > static_cast<size_t>(end)) throw Bad(kPixelsDamaged);
            unpack(r.b, at, row_end, out, static_cast<size_t>(j * w), static_cast<size_t>(w));
            at = row_end;
        }
    } else {
        const int64_t data = end - r.p;
        if (data < 3) throw Bad(kPixelsDamaged);
        auto inflated = inflateRaw(r.b.subspan(static_cast<size_t>(r.p + 2), static_cast<size_t>(data - 2)), size);
        if (!inflated) throw Bad("a layer's pixels could not be unpacked");
        out = std::move(*inflated);
        if (compression == 3) {
            for (int64_t y = 0; y < h; ++y) {
                uint8_t* row = out.data() + y * w;
                for (int64_t x = 1; x < w; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
            }
        }
    }
    r.p = end;
    return out;
}

Read read(std::span<const uint8_t> file, int64_t limit, std::vector<std::string>* emptied) {
    try {
        R r(file);
        if (r.str(4) != "8BPS") return Flat{"it is not a Photoshop file"};
        if (r.u16() != 1) return Flat{"it is a large-document (PSB) file"};
        r.skip(6);
        r.u16();  // channels: the merged picture reads them again
        const int64_t H = r.u32();
        const int64_t W = r.u32();
        const uint32_t depth = r.u16();
        const uint32_t mode = r.u16();
        if (depth != 8) return Flat{"it is " + decimal(depth) + "-bit"};
        if (mode == 1) return Flat{"it is greyscale"};
        if (mode == 4) return Flat{"it is CMYK"};
        if (mode != 3) return Flat{"it is not RGB"};
        check_size(W, H);

        r.skip(r.u32());  // colour mode data

        const int64_t resources_len = r.u32();
        const int64_t resources_end = r.p + resources_len;
        bool merged_present = true;
        while (resources_end >= r.p + 12) {
            if (r.str(4) != "8BIM") break;
            const uint32_t id = r.u16();
            const uint32_t name_len = r.u8();
            r.skip(name_len + (name_len % 2 == 0 ? 1 : 0));
            const int64_t size = r.u32();
            const int64_t start = r.p;
            if (id == 1057 && size >= 5) {
                r.u32();
                merged_present = r.u8() != 0;
            }
            r.p = start + size + (size % 2);
        }
        r.p = resources_end;

        const int64_t section_len = r.u32();
        if (section_len == 0) return Flat{"it has no layers"};
        const int64_t section_end = r.p + section_len;
        if (r.u32() == 0) return Flat{"it has no layers (or 16-bit ones)"};
        bool merged_alpha = false;
        std::vector<Layer> layers = read_layers(r, static_cast<int>(W), static_cast<int>(H), limit, merged_alpha, emptied);
        r.p = section_end;
        // A damaged file's merged picture, cut or missing, cannot vouch for its layers.
        const bool whole = emptied == nullptr || !damage(file);
        if (merged_present && whole) {
            if (auto why = inconsistency(r, layers, static_cast<int>(W), static_cast<int>(H), merged_alpha)) {
                return Flat{*why};
            }
        }
        finish(layers, static_cast<int>(W), static_cast<int>(H));
        return Doc{static_cast<int>(W), static_cast<int>(H), std::move(layers)};
    } catch (const Bad& bad) {
        return Flat{bad.why};
    } catch (const std::exception& e) {
        return Flat{e.what()};
    }
}

Read readLayerInfo(std::span<const uint8_t> block, int w, int h, int64_t limit) {
    try {
        check_size(w, h);
        R r(block);
        bool merged_alpha = false;
        std::vector<Layer> layers = read_layers(r, w, h, limit, merged_alpha);
        finish(layers, w, h);
        return Doc{w, h, std::move(layers)};
    } catch (const Bad& bad) {
        return Flat{bad.why};
    } catch (const std::exception& e) {
        return Flat{e.what()};
    }
}

std::optional<Damage> damage(std::span<const uint8_t> file) {
    const auto size = static_cast<int64_t>(file.size());
    if (size < 26 || std::string_view(reinterpret_cast<const char*>(file.data()), 4) != "8BPS") return std::nullopt;
    const auto be = [&](int64_t at, int n) {  // big-endian, 0 past the end
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | (at + i < size ? file[static_cast<size_t>(at + i)] : 0);
        return v;
    };
    const uint64_t version = be(4, 2);
    if (version != 1 && version != 2) return std::nullopt;
    const bool big = version == 2;
    const int64_t channels = static_cast<int64_t>(be(12, 2));
    const int64_t H = static_cast<int64_t>(be(14, 4)), W = static_cast<int64_t>(be(18, 4));
    const int64_t depth = static_cast<int64_t>(be(22, 2));

    // Each part's end in turn, as the lengths before it declare; a length beyond any file stops the walk.
    constexpr int64_t kFar = int64_t{1} << 50;
    int64_t at = 26;
    at += 4 + static_cast<int64_t>(be(at, 4));  // colour mode data
    const int64_t resources_end = at + 4 + static_cast<int64_t>(be(at, 4));
    at = std::min(resources_end, kFar);
    const int64_t layers_start = at;
    const int64_t layers_len = static_cast<int64_t>(std::min<uint64_t>(be(at, big ? 8 : 4), kFar));
    const int64_t layers_end = std::min(at + (big ? 8 : 4) + layers_len, kFar);
    at = layers_end;
    const int64_t merged_start = at;
    int64_t merged_end = at + 2;
    const uint64_t compression = be(at, 2);
    const int64_t rows = std::min(channels * H, kFar / 8);
    const int64_t row_bytes = depth == 1 ? (W + 7) / 8 : W * std::max<int64_t>(depth / 8, 1);
    if (compression == 0) {
        merged_end = std::min(at + 2 + rows * row_bytes, kFar);
    } else if (compression == 1) {
        const int count_size = big ? 4 : 2;
        merged_end = at + 2 + rows * count_size;
        // The row counts that are in the file say how long the rows are; missing counts say the rows are too.
        int64_t data = 0;
        for (int64_t k = 0; k < rows && at + 2 + (k + 1) * count_size <= size; ++k) {
            data += static_cast<int64_t>(be(at + 2 + k * count_size, count_size));
        }
        merged_end = std::min(merged_end + data, kFar);
    }
    if (merged_end <= size) return std::nullopt;

    const auto percent = [](int64_t part, int64_t whole) {
        const int64_t p = whole > 0 ? part * 100 / whole : 0;
        return decimal(std::clamp<int64_t>(p, 0, 99));
    };
    Damage d;
    d.mergedMissing = true;
    const int length_field = big ? 8 : 4;
    if (size < layers_start + length_field) {
        d.beforeLayers = d.layersCut = true;
        d.why = "the file ends too soon, before its layers";
    } else if (size < layers_end) {
        d.layersCut = true;
        d.why = "the file ends too soon, inside its layers, at " + percent(size - layers_start, layers_end - layers_start) +
                " % of their length";
    } else {
        const int64_t counts_end = compression == 1 ? merged_start + 2 + rows * (big ? 4 : 2) : merged_start + 2;
        if (size >= counts_end) {
            d.mergedPart = std::clamp(static_cast<double>(size - counts_end) / static_cast<double>(merged_end - counts_end), 0.0, 1.0);
            d.why = "the file ends too soon, inside its merged picture, at " + percent(size - counts_end, merged_end - counts_end) +
                    " % of its length";
        } else {
            d.why = "the file ends too soon, before its merged picture";
        }
    }
    return d;
}

std::optional<int64_t> openingCost(std::span<const uint8_t> file) {
    R r(file);
    int64_t cost = 0, canvas = 0;
    try {
        if (r.str(4) != "8BPS") return std::nullopt;
        const uint32_t version = r.u16();
        r.skip(6);
        const int64_t channels = r.u16();
        const int64_t H = r.u32();
        const int64_t W = r.u32();
        const int64_t depth = r.u16();
        r.u16();
        canvas = W * H;
        // The merged picture: its planes as decoded, its RGBA bitmap and the copy the page is given.
        cost = canvas * std::max<int64_t>(channels, 1) * std::max<int64_t>(depth, 8) / 8 + canvas * 8;
        if (version != 1 || depth != 8 || W < 1 || H < 1 || W > kMaxCanvasSide || H > kMaxCanvasSide) return cost;
        r.skip(r.u32());  // colour mode data
        r.skip(r.u32());  // resources
        if (r.u32() == 0 || r.u32() == 0) return cost;
    } catch (const Bad&) {
        return canvas > 0 ? std::optional<int64_t>(cost) : std::nullopt;
    }
    // The layers on the canvas, the planes of one record at a time, and the composite checked against
    // the merged picture read once more. A record that opens the file flat ends the count.
    int64_t layers = 0, largest_planes = 0;
    try {
        const int64_t records = std::abs(static_cast<int64_t>(r.i16()));
        if (records == 0 || records > kMaxRecords) return cost;
        for (int64_t i = 0; i < records; ++i) {
            const Rec rec = read_record(r);
            if (rec.section == kGroupEnd) continue;
            layers += canvas * 4 + (rec.mask ? canvas : 0);
            int64_t planes = 0;
            for (const auto& [id, len] : rec.chans)
                if (auto size = plane_size(rec, id, len)) planes += size->first * size->second;
            largest_planes = std::max(largest_planes, planes);
        }
    } catch (const Bad&) {
        return cost;
    }
    return cost + layers + largest_planes + canvas * 8;
}

std::optional<std::string> overBudget(std::span<const uint8_t> file, int64_t budget) {
    const std::optional<int64_t> cost = openingCost(file);
    if (!cost || *cost <= budget) return std::nullopt;
    auto gb = [](int64_t bytes) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%.1f GB", static_cast<double>(bytes) / 1e9);
        return std::string(text.data());
    };
    return "it would take " + gb(*cost) + " of memory to open, more than the " + gb(budget) + " allowed";
}

}  // namespace talvora::PSD
