// One-page PDF files whose layers a viewer can switch on and off, written object by object: each drawn
// layer becomes an image cropped to its visible pixels with its alpha as a soft mask, its opacity and
// blend mode in a graphics state and its visibility in an optional-content group named after it. The
// page has the picture's physical size (pixels and pixels per inch).
#pragma once

#include "documents/layered/model.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvora::LayersFile {

using PSD::Bytes;

// A measure as PDF text: three decimals, then trailing zeros and a trailing point dropped (72, 0.5,
// 1.235).
std::string num(double v);
// A PDF hexadecimal text string in UTF-16BE with byte-order mark: "<FEFF" and four upper-case hex digits
// a code unit, then ">".
std::string pdfText(std::string_view utf8);
// A zlib stream: 78 9C, the DEFLATE data, the Adler-32 of `data` big-endian. Throws std::bad_alloc when
// the compressor cannot get its memory.
Bytes zlib(std::span<const uint8_t> data);

// The page's blend names and the PDF blend modes they draw with; every other name draws as "Normal".
struct PdfBlendPair {
    std::string_view page;
    std::string_view pdf;
};
inline constexpr std::array<PdfBlendPair, 15> pdfBlend{{
    {"multiply", "Multiply"},     {"screen", "Screen"},         {"overlay", "Overlay"},
    {"darken", "Darken"},         {"lighten", "Lighten"},       {"color-dodge", "ColorDodge"},
    {"color-burn", "ColorBurn"},  {"hard-light", "HardLight"},  {"soft-light", "SoftLight"},
    {"difference", "Difference"}, {"exclusion", "Exclusion"},   {"hue", "Hue"},
    {"saturation", "Saturation"}, {"color", "Color"},           {"luminosity", "Luminosity"},
}};
std::string_view pdfBlendName(std::string_view page_blend);

// The bytes of the whole file. `layers` bottom-most first, each pixel layer w × h × 4 straight RGBA
// bytes, grouped as the Photoshop writer groups them (`PSD::nesting`). A group becomes an
// optional-content group around its members' drawing, nested in the viewer's layer list, its opacity
// scaling theirs (its blend mode draws as pass-through). Layers of another size and fully transparent
// layers are left out; hidden layers and groups are drawn switched off. A mask of another size than
// w × h is not applied. `ppi` below 1 (or not a number) counts as 1.
Bytes pdf(int w, int h, std::span<const PSD::Layer> layers, double ppi, std::string_view title);

// Layered PDFs hold pictures of at most this many pixels a side (the layered saves' own limit).
inline constexpr int kMaxPdfSide = 30000;

// Writes the file atomically to `target` (its folder must exist). Nothing on success, else a sentence:
// a picture size outside 1 to 30,000 pixels a side, a mask of the wrong size, a resolution that is not
// a positive number, or the reason the file could not be written.
std::optional<std::string> savePdf(const std::filesystem::path& target, int w, int h,
                                   std::span<const PSD::Layer> layers, double ppi, std::string_view title);

}  // namespace talvora::LayersFile
