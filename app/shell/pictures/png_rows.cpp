#include "shell/pictures/png_rows.h"

#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "shell/img.h"

namespace talvora::Img {

namespace {

uint32_t be32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}
uint16_t be16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
uint32_t le32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The IHDR of a PNG: the first chunk, right after the signature.
bool pngHeader(std::string_view b, Size& s, bool& interlaced) {
    if (Img::kind(b) != PictureKind::Png || b.size() < 33 || b.substr(12, 4) != "IHDR") return false;
    s = {be32(b, 16), be32(b, 20)};
    interlaced = uint8_t(b[28]) != 0;
    return true;
}

// The frame size of a JPEG: the first start-of-frame marker.
std::optional<Size> jpegSize(std::string_view b) {
    size_t at = 2;
    while (at + 9 < b.size()) {
        if (uint8_t(b[at]) != 0xFF) return std::nullopt;
        const uint8_t m = uint8_t(b[at + 1]);
        if (m == 0xFF) {
            ++at;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) return Size{be16(b, at + 7), be16(b, at + 5)};
        at += 2 + be16(b, at + 2);
    }
    return std::nullopt;
}

struct Reader {
    std::string_view bytes;
    size_t at = 0;
};

void readData(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->at + n > r->bytes.size()) png_error(png, "truncated");
    std::memcpy(out, r->bytes.data() + r->at, n);
    r->at += n;
}

void quiet(png_structp, png_const_charp) {}

}  // namespace

std::optional<Size> size(std::string_view b) {
    Size s;
    bool interlaced = false;
    switch (Img::kind(b)) {
        case PictureKind::Png:
            if (pngHeader(b, s, interlaced)) return s;
            return std::nullopt;
        case PictureKind::Jpeg: return jpegSize(b);
        case PictureKind::Gif:
            if (b.size() < 10) return std::nullopt;
            return Size{le16(b, 6), le16(b, 8)};
        case PictureKind::Bmp: {
            if (b.size() < 26) return std::nullopt;
            const int32_t h = static_cast<int32_t>(le32(b, 22));
            return Size{static_cast<int32_t>(le32(b, 18)), h < 0 ? -int64_t(h) : h};
        }
        case PictureKind::Webp: {
            int w = 0, h = 0;
            if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h)) return std::nullopt;
            return Size{w, h};
        }
        default: return std::nullopt;
    }
}

bool pngStreams(std::string_view bytes) {
    Size s;
    bool interlaced = true;
    return pngHeader(bytes, s, interlaced) && !interlaced;
}

bool pngBands(std::string_view bytes, int rows,
              const std::function<bool(int64_t y0, int rows, std::span<const uint8_t> rgba)>& band) {
    Size s;
    bool interlaced = true;
    if (rows <= 0 || !pngHeader(bytes, s, interlaced) || interlaced || s.w <= 0 || s.h <= 0 ||
        s.w * s.h > Img::kMaxPixels)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet, quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    Reader reader{bytes};
    // Kept outside the jump's reach: freed on every way out.
    std::vector<uint8_t> buffer;
    volatile bool whole = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, readData);
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_read_info(png, info);
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        png_read_update_info(png, info);
        const size_t stride = static_cast<size_t>(s.w) * 4;
        if (png_get_rowbytes(png, info) == stride) {
            const int per = static_cast<int>(std::min<int64_t>(rows, s.h));
            buffer.resize(stride * static_cast<size_t>(per));
            bool go = true;
            for (int64_t y0 = 0; go && y0 < s.h; y0 += per) {
                const int n = static_cast<int>(std::min<int64_t>(per, s.h - y0));
                for (int r = 0; r < n; ++r) png_read_row(png, buffer.data() + stride * static_cast<size_t>(r), nullptr);
                go = band(y0, n, std::span<const uint8_t>(buffer.data(), stride * static_cast<size_t>(n)));
            }
            whole = true;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return whole;
}

}  // namespace talvora::Img
