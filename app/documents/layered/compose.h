// Compositing a layered picture into one: the sixteen blend modes of the format on 8-bit premultiplied
// bitmaps, layer and fill opacity, masks with their density, hidden layers, clipping groups, and groups
// drawn straight into their parent (pass-through) or through a buffer of their own. Also the merged
// picture a Photoshop file stores after its layers, which is matted over white where it is not opaque.
#pragma once

#include "documents/layered/bytes.h"
#include "documents/layered/model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvora::PSD {

// The blend modes as the PDF imaging model defines them (separable ones on each colour, the last four
// on hue, saturation and luminosity of the whole colour).
enum class Blend : uint8_t {
    normal,
    multiply,
    screen,
    overlay,
    darken,
    lighten,
    colorDodge,
    colorBurn,
    softLight,
    hardLight,
    difference,
    exclusion,
    hue,
    saturation,
    color,
    luminosity,
};

// The mode a page blend name draws with; nothing for a name without one (such as "pass"), which draws
// with the normal mode.
std::optional<Blend> blendMode(std::string_view page_blend);

// How one straight RGBA picture is drawn into a premultiplied canvas.
struct Paint {
    double alpha = 1;                 // constant opacity, clamped to 0 to 1
    Blend mode = Blend::normal;
    std::span<const uint8_t> mask;    // w × h bytes scaling the picture's alpha (m × a / 255); empty: none
    double density = 1;               // the mask hides (255 − m) × density; 1 and above: the mask as it is
    std::span<const uint8_t> clip;    // w × h bytes scaling the alpha after the mask; empty: none
};

// Draws `straight` (RGBA, as many pixels as the canvas) into `canvas` (premultiplied RGBA), source
// over destination with the mode's blend: αr = αs + αb − αs·αb and
// αr·Cr = (1 − αb)·αs·Cs + (1 − αs)·αb·Cb + αs·αb·B(Cb, Cs), rounded to the nearest byte. The source
// first becomes 8-bit premultiplied at its alpha after mask and clip ((v × a + 127) / 255), as a bitmap
// holds it; the constant alpha then scales it. Pixels whose drawn alpha is 0 leave the canvas unchanged.
// A mask or clip shorter than the canvas is not applied.
void paint(std::span<uint8_t> canvas, std::span<const uint8_t> straight, const Paint& how);

// The most bytes the buffers of one composite may take at once (canvas, group buffers, clip bases).
inline constexpr size_t kCompositeLimit = 1'200'000'000;

// Why `composite` cannot draw these layers (a lower-case clause), or nothing when it can: a canvas side
// outside 1 to 30,000, a pixel layer whose pixels are neither empty nor w × h × 4 bytes, a mask of
// another size than w × h, groups nested more than 1,000 deep, or buffers that would pass `limit`.
std::optional<std::string> compositeProblem(std::span<const Layer> layers, int w, int h,
                                            size_t limit = kCompositeLimit);

// The layers (bottom-most first, groups found through `parent`) drawn into one straight RGBA picture of
// w × h × 4 bytes; nothing when `compositeProblem` has a reason. A pixel layer with empty pixels draws
// nothing; a group's own pixels and fill opacity are not used; the mask feather is not applied.
std::optional<Bytes> composite(std::span<const Layer> layers, int w, int h, size_t limit = kCompositeLimit);

// Photoshop's merged picture: `r` positioned after the layer and mask information section, the channel
// count taken from the file header, `alpha` whether the first extra channel is the merged transparency.
// Straight RGBA (w × h × 4) with the white matte taken out. Throws Bad.
Bytes mergedImage(R& r, int w, int h, bool alpha);

// Takes the white matte out of a straight RGBA buffer in place: a pixel of alpha a below 255 gets each
// colour v as (v × 255 − 255 × (255 − a)) / a, truncated and clamped to 0 to 255; alpha 0 gives black.
void unmatteWhite(std::span<uint8_t> rgba);

// Mattes every pixel of a straight RGBA buffer whose alpha a is below 255 over white, in place: each
// colour v becomes (v × a + 255 × (255 − a) + 127) / 255. Alpha is kept.
void matteOverWhite(std::span<uint8_t> rgba);

inline constexpr const char* kSavedPictureDamaged = "the saved picture is damaged";
inline constexpr const char* kSavedPictureCompression = "the saved picture is compressed in a way not read here";
inline constexpr const char* kSavedPictureChannels = "the saved picture has too few channels";

}  // namespace talvora::PSD
