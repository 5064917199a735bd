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

Record settle(const Layer& layer, size_t canvas) {
    auto [settings, display] = meta(layer.name);
    Record r;
    r.section = layer.section;
    r.clip = layer.clip;
    r.fill = layer.fill;
    if (auto s = number_of(settings, "s")) r.section = as_int(*s);
    if (auto c = number_of(settings, "c")) r.clip = as_int(*c) != 0;
    if (auto f = number_of(settings, "f")) r.fill = *f;
    r.fill = clamp_unit(r.fill);
    r.name = std::move(display);
    r.key = key(layer.blend);
    r.group_key = "norm";
    if (layer.mask && layer.mask->size() == canvas) r.mask = &*layer.mask;
    if (r.section == kOpenGroup || r.section == kClosedGroup) {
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

}  // namespace

Bytes layerInfo(int w, int h, std::span<const Layer> layers, bool see) {
    const size_t canvas = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    W out;
    W pixels;
    const auto count = static_cast<int64_t>(layers.size());
    out.u16(see ? -count : count);
    for (const Layer& layer : layers) {
        const Record r = settle(layer, canvas);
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
