// The application's picture toolkit: decode picture bytes to a bitmap, encode bitmaps as PNG, JPEG, WebP or TIFF,
// read the resolution a picture stores, render a PDF's first page, and prepare any picture file for the
// page. Every function stands alone, keeps no state, may run on any thread, and reports failure only by
// returning nothing (0 for `ppi`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvora {

// 8-bit RGBA pixels, straight (not premultiplied) alpha, rows top to bottom.
struct Bitmap {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgba;
};

enum class ImageType { PNG, JPEG, WEBP, TIFF };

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
// File bytes of the bitmap; `quality` (0–1) applies to JPEG only. WebP is lossless; TIFF is RGBA with
// unassociated alpha, Deflate-compressed.
std::optional<std::string> encode(const Bitmap& image, ImageType type, double quality = 1.0);
std::optional<std::string> png(const Bitmap& image);
// An 8-bit grey PNG of `w` × `h` bytes, one a pixel.
std::optional<std::string> greyPng(int w, int h, std::string_view grey);
// Horizontal pixels per inch stored in the picture when strictly between 1 and 100,000, else 0.
double ppi(std::string_view bytes);
// Page 1 of a PDF, scaled so that its longer side is `side` pixels; transparent where the page draws nothing.
// Drawn as `pdfPage` draws it, with the default limits.
std::optional<Bitmap> renderPDF(std::string_view bytes, double side);

// How long and how large the drawing of a PDF page may get, and when it is called off.
struct PdfLimits {
    int64_t deadlineMs = 20000;
    int64_t memoryBytes = int64_t(2) << 30;  // on top of what the program has when it starts the drawing
    std::function<bool()> cancelled;          // asked about ten times a second; may be empty
};
// Page 1 of a PDF drawn in a child process of its own, which is stopped when the deadline passes, the
// drawing is cancelled or it needs more memory than allowed; the bitmap, or the sentence that says why
// there is none.
std::variant<Bitmap, std::string> pdfPage(std::string_view bytes, double side, const PdfLimits& limits = {});
// Bytes the page can show and their media type: PNG, JPEG and GIF pass through untouched (by extension,
// case ignored); PDF and Illustrator files are rendered at 3000 pixels; anything else is decoded and
// re-encoded as PNG.
std::optional<std::pair<std::string, std::string>> forWeb(std::string_view bytes, std::string_view ext);

}  // namespace Img

}  // namespace talvora
