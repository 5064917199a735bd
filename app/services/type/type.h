// The page's type commands, the feature table `TypeX::handlers`: a family's styles, the characters a
// font covers, character names and a search by name, glyph outlines as SVG path text, and the text read
// from a picture. Fonts and recognition are the platform's (platform/type.h); character names come from
// ICU's Unicode database. Each command runs on a thread of its own and replies there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/type.h"
#include "shell/base/reply.h"
#include "shell/bridge.h"

namespace talvora::TypeX {

inline constexpr const char* kNoFamily = "No such family";
inline constexpr const char* kNothingToOutline = "Nothing to outline";
inline constexpr const char* kNoPictureToRead = "No picture to read";

// Text recognition's memory: a picture whose header names its size (PNG, JPEG, GIF, BMP, WebP) is weighed
// before anything is decoded (other kinds once decoded). A PNG is read a band of rows at a time; any other
// kind is decoded whole only when its pixels take at most `kOcrDecodeBytes`. Either way the recogniser
// reads bands of about `kOcrBandPixels` pixels (never fewer than twice `kOcrOverlap` rows), each sharing
// `kOcrOverlap` rows with the one before so that a line cut by one band is read whole by the next.
inline constexpr int64_t kOcrDecodeBytes = int64_t(128) << 20;
inline constexpr int64_t kOcrBandPixels = int64_t(4) << 20;
inline constexpr int64_t kOcrOverlap = 256;
// The failure of a picture too large to decode for recognition.
std::string ocrTooLarge(int64_t w, int64_t h);
// The lines read from the picture's bytes in bands, in the whole picture's coordinates; else the failure.
std::variant<std::vector<platform::RecognizedLine>, std::string> recognizeInBands(
    platform::TextRecognizer& reader, std::string_view bytes, const std::vector<std::string>& langs);

// The services the commands use (none: the commands answer as if the system had no fonts).
void use(platform::Fonts* fonts, platform::TextRecognizer* recognizer);

// A JSON number, or a text that is wholly one number as strtod reads it in the POSIX locale (no leading
// blank); nothing otherwise.
std::optional<double> num(const Dict& value);
// The font manager's weight as a CSS weight.
int cssWeight(int64_t weight);
// (italic, "normal" | "condensed" | "expanded") from trait bits.
std::pair<bool, std::string> traitsOf(uint64_t traits);
// The face a font description ("font", "ps", "weight", "italic", "stretch") resolves to.
platform::FontFace font(const Dict& description);
// Visits the covered code points ascending (controls and surrogates excluded) until `visit` answers
// false or `limit` of them have been visited.
void codePoints(const platform::FontFace& face, size_t limit, const std::function<bool(uint32_t)>& visit);
// The Unicode name of a code point, else its formal alias, else the empty text.
std::string name(int64_t cp);
// The SVG path text of an outline moved by (dx, dy) with y flipped downwards.
std::string svg(const std::vector<platform::PathElement>& path, double dx, double dy);

Dict styles(const Dict& args);
Dict glyphs(const Dict& args);
Dict names(const Dict& args);
Dict search(const Dict& args);
Dict outline(const Dict& args);
Dict ocr(const Dict& args);

HandlerTable handlers();

}  // namespace talvora::TypeX
