// The application's picture toolkit: decode picture bytes to a bitmap, encode bitmaps as PNG or JPEG,
// read the resolution a picture stores, render a PDF's first page, and prepare any picture file for the
// page. Every function stands alone, keeps no state, may run on any thread, and reports failure only by
// returning nothing (0 for `ppi`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora {

// 8-bit RGBA pixels, straight (not premultiplied) alpha, rows top to bottom.
struct Bitmap {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgba;
};

enum class ImageType { PNG, JPEG };

// A file's kind, told by its first bytes.
enum class PictureKind { Png, Jpeg, Gif, Bmp, Webp, Tiff, Heic, Pdf, Psd, Unknown };

namespace Img {

// The kind the bytes' signature names (Unknown for none of those above).
PictureKind kind(std::string_view bytes);

// Pictures larger than this many pixels are not decoded.
inline constexpr int64_t kMaxPixels = int64_t(1) << 28;

// The first picture of the bytes: PNG, JPEG, GIF, BMP, TIFF, WebP, HEIC, Photoshop (composite), PDF (page 1
// at 3000 pixels on its longer side).
std::optional<Bitmap> cg(std::string_view bytes);
// File bytes of the bitmap; `quality` (0–1) applies to JPEG only.
std::optional<std::string> encode(const Bitmap& image, ImageType type, double quality = 1.0);
std::optional<std::string> png(const Bitmap& image);
// An 8-bit grey PNG of `w` × `h` bytes, one a pixel.
std::optional<std::string> greyPng(int w, int h, std::string_view grey);
// Horizontal pixels per inch stored in the picture when strictly between 1 and 100,000, else 0.
double ppi(std::string_view bytes);
// Page 1 of a PDF, scaled so that its longer side is `side` pixels; transparent where the page draws nothing.
std::optional<Bitmap> renderPDF(std::string_view bytes, double side);
// Bytes the page can show and their media type: PNG, JPEG and GIF pass through untouched (by extension,
// case ignored); PDF and Illustrator files are rendered at 3000 pixels; anything else is decoded and
// re-encoded as PNG.
std::optional<std::pair<std::string, std::string>> forWeb(std::string_view bytes, std::string_view ext);

}  // namespace Img

}  // namespace talvora
