/*
 * Converts between decoded pictures, PNG bytes and the model's canvas-sized buffers, and measures
 * where a layer or mask has content. Picture bytes are decoded by Img::cg and brought to size by
 * rgba; grey then reduces that RGBA to one byte a pixel, while pngOfGrey widens grey to opaque
 * RGBA for png. The layer box and the mask box share one scan that takes a test on the pixel
 * index.
 */
#include "documents/layered/pixels.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>

namespace talvora::PSD {

Bytes rgba(const Bitmap& picture, int w, int h) {
    const size_t wanted = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)) * 4;
    const size_t have = static_cast<size_t>(std::max(picture.w, 0)) * static_cast<size_t>(std::max(picture.h, 0)) * 4;
    if (picture.w == w && picture.h == h && picture.rgba.size() >= wanted) {
        return Bytes(picture.rgba.begin(), picture.rgba.begin() + static_cast<ptrdiff_t>(wanted));
    }
    Bytes out(wanted, 0);
    // An empty source, or one with fewer bytes than its size claims, gives a fully transparent
    // picture, and the copy below never reads past its end.
    if (picture.w <= 0 || picture.h <= 0 || picture.rgba.size() < have) return out;
    for (int y = 0; y < h; ++y) {
        // Samples at the centre of each target row: from 4 rows to 2, y = 0 gives 1 × 4 / 4 = 1
        // and y = 1 gives 3 × 4 / 4 = 3. The result stays below picture.h.
        const int sy = static_cast<int>((int64_t(2 * y + 1) * picture.h) / (int64_t(2) * h));
        for (int x = 0; x < w; ++x) {
            const int sx = static_cast<int>((int64_t(2 * x + 1) * picture.w) / (int64_t(2) * w));
            std::memcpy(&out[(size_t(y) * w + x) * 4], &picture.rgba[(size_t(sy) * picture.w + sx) * 4], 4);
        }
    }
    return out;
}

std::optional<Bytes> rgbaOfPicture(std::string_view bytes, int w, int h) {
    auto picture = Img::cg(bytes);
    if (!picture) return std::nullopt;
    return rgba(*picture, w, h);
}

std::optional<std::string> png(std::span<const uint8_t> buffer, int w, int h) {
    const size_t n = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)) * 4;
    if (w <= 0 || h <= 0 || buffer.size() < n) return std::nullopt;
    Bitmap picture{w, h, std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n))};
    return Img::png(picture);
}

std::optional<std::string> pngOfGrey(std::span<const uint8_t> grey_bytes, int w, int h) {
    const size_t n = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    if (grey_bytes.size() < n) return std::nullopt;
    Bytes buffer(n * 4);
    for (size_t i = 0; i < n; ++i) {
        buffer[i * 4] = buffer[i * 4 + 1] = buffer[i * 4 + 2] = grey_bytes[i];
        buffer[i * 4 + 3] = 255;
    }
    return png(buffer, w, h);
}

std::optional<Bytes> grey(std::string_view bytes, int w, int h) {
    auto buffer = rgbaOfPicture(bytes, w, h);
    if (!buffer) return std::nullopt;
    const size_t n = buffer->size() / 4;
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &(*buffer)[i * 4];
        const unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u;
        // The luma is rounded but this product is cut off: alpha 128 with luma 200 gives 25600 /
        // 255 = 100. A transparent pixel therefore hides, whatever its colour.
        out[i] = static_cast<uint8_t>(p[3] * luma / 255u);
    }
    return out;
}

void unpremultiply(std::span<uint8_t> buffer) {
    for (size_t i = 0; i + 3 < buffer.size(); i += 4) {
        const unsigned a = buffer[i + 3];
        if (a == 255) continue;
        for (size_t c = 0; c < 3; ++c) {
            // Rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. The
            // minimum catches a colour larger than its alpha, which would pass 255.
            buffer[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (buffer[i + c] * 255u + a / 2) / a));
        }
    }
}

namespace {

// The box of the pixels for which `differs` holds, over a w × h grid.
template <typename Differs>
std::optional<Box> box_where(int w, int h, Differs differs) {
    if (w <= 0 || h <= 0) return std::nullopt;
    // Starts inside out, so the first hit sets all four sides; right still at -1 after the scan
    // means no pixel passed.
    Box box{w, h, -1, -1};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!differs(size_t(y) * w + x)) continue;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x + 1);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    if (box.right < 0) return std::nullopt;
    return box;
}

}  // namespace

std::optional<Box> bounds(std::span<const uint8_t> buffer, int w, int h) {
    return box_where(w, h, [&](size_t i) { return buffer[i * 4 + 3] != 0; });
}

std::pair<uint8_t, std::optional<Box>> maskBox(std::span<const uint8_t> mask, int w, int h) {
    const size_t n = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    size_t zeros = 0;
    size_t full = 0;
    for (size_t i = 0; i < n; ++i) {
        zeros += mask[i] == 0;
        full += mask[i] == 255;
    }
    // In-between greys count for neither side, so a mask with no 0 and no 255 also defaults to
    // 255, and its box then covers everything.
    const uint8_t fallback = full >= zeros ? 255 : 0;
    return {fallback, box_where(w, h, [&](size_t i) { return mask[i] != fallback; })};
}

bool hasAlpha(std::span<const uint8_t> rgba) {
    for (size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return true;
    }
    return false;
}

const std::string& srgbICC() {
    static const std::string profile = [] {
        std::string out;
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (!srgb) return out;
        cmsUInt32Number size = 0;
        // The first call, with no buffer, only asks for the size; the second writes the profile
        // into the string.
        if (cmsSaveProfileToMem(srgb, nullptr, &size) && size > 0) {
            out.resize(size);
            if (!cmsSaveProfileToMem(srgb, out.data(), &size)) out.clear();
            else out.resize(size);
        }
        cmsCloseProfile(srgb);
        return out;
    }();
    return profile;
}

}  // namespace talvora::PSD
