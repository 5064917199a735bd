/*
 * Decodes the merged picture of a Photoshop file into straight 8-bit RGBA. decode takes the
 * sections in file order (header, colour table, image resources, layer section, pixel planes) and
 * keeps from the earlier ones what the pixels need: palette, CMYK profile and whether there is
 * transparency. The planes are first brought to bytes in one planar buffer, and only then are
 * pixels put together by colour mode. What it rejects is thrown as Bad, which flatPicture turns
 * into nothing.
 */
#include "documents/layered/psd_flat.h"

#include "documents/layered/bytes.h"
#include "documents/layered/compose.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

namespace talvora::PSD {
namespace {

enum Mode { kBitmap = 0, kGrey = 1, kIndexed = 2, kRgb = 3, kCmyk = 4, kDuotone = 8 };

int colourChannels(uint32_t mode) {
    switch (mode) {
    case kBitmap:
    case kGrey:
    case kIndexed:
    case kDuotone: return 1;
    case kRgb: return 3;
    case kCmyk: return 4;
    // Zero marks a mode that decode refuses.
    default: return 0;
    }
}

// A length field of the file's width: 4 bytes, 8 in a large-document file.
int64_t length(R& r, bool large) {
    if (!large) return r.u32();
    const int64_t high = r.u32();
    const int64_t low = r.u32();
    // The limit also keeps the result below 2^47, so the shift cannot reach the sign bit.
    if (high > 0x7FFF) throw Bad(kEndsTooSoon);  // far beyond any file held in memory
    return high << 32 | low;
}

// The sRGB curve of a linear value, as a byte.
uint8_t srgbByte(float linear) {
    // Written as a negated test so that NaN, which fails every comparison, also becomes 0. Values
    // from 1 up are clamped, and 0.5 gives 188.
    if (!(linear > 0)) return 0;
    if (linear >= 1) return 255;
    const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(v * 255));
}

// One row of samples (`depth` bits each, big-endian) as `w` bytes.
void toBytes(const uint8_t* row, int depth, int w, uint8_t* out) {
    for (int x = 0; x < w; ++x) {
        switch (depth) {
        // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
        case 1: out[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255; break;  // 1 is black
        case 8: out[x] = row[x]; break;
        case 16: {
            const unsigned v = unsigned(row[2 * x]) << 8 | row[2 * x + 1];
            // Scales 0–65535 to 0–255 with rounding: 32768 gives 8388607 / 65535 = 128.
            out[x] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
            break;
        }
        default: {
            const uint8_t* p = row + 4 * x;
            const uint32_t bits = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            out[x] = srgbByte(std::bit_cast<float>(bits));
        }
        }
    }
}

// The file's ICC profile (image resource 1039) inside the resources [from, to), or an empty span.
// Resources past a foreign signature or a damaged one are not read.
std::span<const uint8_t> iccProfile(std::span<const uint8_t> file, int64_t from, int64_t to) {
    try {
        R r(file, from);
        // The smallest resource takes 12 bytes: signature 4, id 2, empty padded name 2, size 4.
        while (r.p + 12 <= to) {
            if (r.str(4) != "8BIM") break;
            const uint32_t id = r.u16();
            const uint32_t nameLength = r.u8();
            // The length byte and the name together are padded to an even count: length 0 skips 1
            // more byte, length 3 skips just the 3. The data below is padded to even as well.
            r.skip(nameLength + (nameLength % 2 == 0 ? 1 : 0));
            const int64_t size = r.u32();
            if (size > to - r.p) break;
            // A view into `file`, not a copy, so it lasts only as long as the file's bytes.
            if (id == 1039) return file.subspan(static_cast<size_t>(r.p), static_cast<size_t>(size));
            r.skip(size + size % 2);
        }
    } catch (const Bad&) {
    }
    return {};
}

// CMYK planes (stored inverted: 255 is no ink) through the CMYK profile into sRGB; false when the
// profile is not a usable CMYK profile.
bool cmykThroughProfile(std::span<const uint8_t> icc, const std::vector<uint8_t>& plane, size_t canvas, Bitmap& out) {
    using Profile = std::unique_ptr<void, decltype(&cmsCloseProfile)>;
    const Profile in(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())), cmsCloseProfile);
    if (!in || cmsGetColorSpace(in.get()) != cmsSigCmykData) return false;
    const Profile srgb(cmsCreate_sRGBProfile(), cmsCloseProfile);
    // The _REV format reads 255 as no ink, matching the stored planes. The transform leaves the
    // fourth output byte alone; decode fills in alpha afterwards.
    std::unique_ptr<void, decltype(&cmsDeleteTransform)> to(
        cmsCreateTransform(in.get(), TYPE_CMYK_8_REV, srgb.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL, 0),
        cmsDeleteTransform);
    if (!to) return false;
    std::vector<uint8_t> ink(canvas * 4);
    // From planar to interleaved: with 6 pixels, plane 2 of pixel 4 moves from index 16 to index
    // 18.
    for (size_t i = 0; i < canvas; ++i)
        for (size_t c = 0; c < 4; ++c) ink[i * 4 + c] = plane[c * canvas + i];
    cmsDoTransform(to.get(), ink.data(), out.rgba.data(), static_cast<cmsUInt32Number>(canvas));
    return true;
}

Bitmap decode(std::span<const uint8_t> file, int64_t maxPixels) {
    R r(file);
    if (r.str(4) != "8BPS") throw Bad("not a Photoshop file");
    const uint32_t version = r.u16();
    if (version != 1 && version != 2) throw Bad("unknown version");
    const bool large = version == 2;
    r.skip(6);
    const int channels = static_cast<int>(r.u16());
    const int64_t h = r.u32(), w = r.u32();
    const uint32_t depth = r.u16(), mode = r.u16();
    const int base = colourChannels(mode);
    const int64_t side = large ? 300000 : 30000;
    // The side limits must be tested before w * h: two unchecked 32-bit sizes could overflow the
    // signed product, while 300000 × 300000 fits easily. One-bit samples go with bitmap mode and
    // with no other.
    if (base == 0 || channels < base || channels > 56 || w < 1 || h < 1 || w > side || h > side ||
        w * h > maxPixels || (depth != 1 && depth != 8 && depth != 16 && depth != 32) ||
        (depth == 1) != (mode == kBitmap)) {
        throw Bad("not a merged picture read here");
    }
    std::array<uint8_t, 768> palette{};
    const int64_t colourData = r.u32();
    if (mode == kIndexed) {
        if (colourData < 768) throw Bad("no colour table");
        r.need(768);
        std::copy_n(file.begin() + r.p, 768, palette.begin());
    }
    r.skip(colourData);
    const int64_t resources = r.u32();
    r.need(resources);
    // Only CMYK uses the embedded profile; the other modes keep their sample values as they are.
    const auto icc = mode == kCmyk ? iccProfile(file, r.p, r.p + resources) : std::span<const uint8_t>();
    r.skip(resources);

    // The layer count's sign tells whether the first extra channel is the merged transparency.
    const int64_t section = length(r, large);
    const int64_t sectionEnd = r.p + section;
    bool alpha = false;
    if (section > 0) {
        const int64_t info = length(r, large);
        // The count takes two bytes, so a shorter layer info has none to read and the picture
        // counts as opaque.
        if (info >= 2) alpha = r.i16() < 0;
    }
    // Continues from the section's stated length, since only the count was read from it.
    r.p = sectionEnd;
    r.need(0);

    const uint32_t compression = r.u16();
    if (compression > 1) throw Bad("compressed in a way not read here");
    // Further channels are not decoded: an RGB file with 5 channels gives 4 planes when the count
    // is negative, otherwise 3.
    const int planes = base + (alpha && channels > base ? 1 : 0);
    // One-bit rows are filled up to whole bytes: a width of 10 takes 2.
    const size_t rowBytes = depth == 1 ? size_t(w + 7) / 8 : size_t(w) * (depth / 8);
    std::vector<int64_t> counts;
    if (compression == 1) {
        // The table lists the row lengths of all channels, even those not decoded, and the packed
        // rows start only after it. So it is read whole, in entries of 4 bytes in a large file and
        // 2 otherwise.
        r.need(int64_t(channels) * h * (large ? 4 : 2));
        counts.resize(size_t(channels) * size_t(h));
        for (auto& c : counts) c = large ? int64_t(r.u32()) : int64_t(r.u16());
    } else {
        // Raw rows are taken by pointer below with no further test, so their whole size is asked
        // for here.
        r.need(int64_t(rowBytes) * h * planes);
    }
    const size_t canvas = size_t(w) * size_t(h);
    std::vector<uint8_t> plane(canvas * size_t(planes));
    Bytes row(rowBytes);
    size_t at = static_cast<size_t>(r.p);
    for (int c = 0; c < planes; ++c) {
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t* src = nullptr;
            if (compression == 0) {
                src = file.data() + at;
                at += rowBytes;
            } else {
                const auto len = static_cast<size_t>(counts[size_t(c) * size_t(h) + size_t(y)]);
                if (len > file.size() - at) throw Bad(kEndsTooSoon);
                // Cleared for each row, so that bytes the unpacking does not write are 0 and not
                // left over from the row before.
                std::fill(row.begin(), row.end(), 0);
                unpack(file, at, at + len, row, 0, row.size());
                // Moves by the stated length, not by what was unpacked, so a damaged row does not
                // shift the ones after it.
                at += len;
                src = row.data();
            }
            toBytes(src, static_cast<int>(depth), static_cast<int>(w), &plane[size_t(c) * canvas + size_t(y) * size_t(w)]);
        }
    }

    Bitmap out{static_cast<int>(w), static_cast<int>(h), std::vector<uint8_t>(canvas * 4)};
    // On success the colours are already in `out`, and the loop below adds only alpha; a missing
    // or unusable profile leaves them to the plain formula.
    const bool managed = mode == kCmyk && !icc.empty() && cmykThroughProfile(icc, plane, canvas, out);
    for (size_t i = 0; i < canvas; ++i) {
        uint8_t* p = &out.rgba[i * 4];
        const auto at_plane = [&](int c) { return plane[size_t(c) * canvas + i]; };
        const uint8_t v = at_plane(0);
        if (mode == kRgb) {
            p[0] = v, p[1] = at_plane(1), p[2] = at_plane(2);
        } else if (mode == kCmyk) {
            if (!managed) {  // stored inverted: 255 is no ink
                const unsigned k = at_plane(3);
                // With inverted ink, colour × black / 255 is the light left: 200 with 128 gives
                // 25727 / 255 = 100.
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((at_plane(c) * k + 127) / 255);
            }
        } else if (mode == kIndexed) {
            // The table holds 256 reds, then 256 greens, then 256 blues: entry 5 is at 5, 261 and
            // 517.
            p[0] = palette[v], p[1] = palette[256 + v], p[2] = palette[512 + v];
        } else {
            // Grey and bitmap, and also duotone, whose single plane is shown as plain grey.
            p[0] = p[1] = p[2] = v;
        }
        p[3] = planes > base ? at_plane(base) : 255;
    }
    // Must follow the loop, as it works from the finished colours and alpha together.
    unmatteWhite(out.rgba);
    return out;
}

}  // namespace

std::optional<Bitmap> flatPicture(std::span<const uint8_t> file, int64_t maxPixels) {
    try {
        return decode(file, maxPixels);
    } catch (const Bad&) {
        return std::nullopt;
    }
}

}  // namespace talvora::PSD
