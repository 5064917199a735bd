// The system's fonts and text recognition: the members of a font family, fonts by PostScript or family
// name, the code points a font covers, a line of text laid out with font fallback, ligatures and
// kerning, glyph outlines, and the lines of text read from a picture. Every call stands alone and may run
// on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvora::platform {

// One face of a family: PostScript name, style name, the font manager's weight (0 to 15; 5 regular,
// 9 bold) and trait bits (0x01 italic, 0x20 expanded, 0x40 condensed).
struct FontMember {
    std::string ps;
    std::string style;
    int weight = 5;
    uint32_t traits = 0;
};

// A font the platform created: which face it is.
struct FontFace {
    std::string ps;
    std::string file;
    int index = 0;
};

struct PlacedGlyph {
    uint32_t glyph = 0;
    double x = 0;  // points from the line's origin, y upwards
    double y = 0;
};

struct GlyphRun {
    FontFace font;  // the face the run is set in (a fallback where the line's font lacks characters)
    std::vector<PlacedGlyph> glyphs;
};

struct LineLayout {
    std::vector<GlyphRun> runs;
    double width = 0;  // typographic width in points
};

struct PathElement {
    enum Kind { Move, Line, Quad, Cubic, Close } kind;
    double pts[6] = {};  // x, y pairs in points, y upwards, relative to the glyph's origin
};

class Fonts {
public:
    virtual ~Fonts() = default;
    // The faces of a family; nothing for a family the system does not have.
    virtual std::optional<std::vector<FontMember>> members(const std::string& family) = 0;
    // The face a PostScript name creates (another face where the system substitutes one).
    virtual FontFace byPostScript(const std::string& ps) = 0;
    // The face a family name creates (the system's default where it has no such family).
    virtual FontFace byFamily(const std::string& family) = 0;
    // The code points the face covers, ascending.
    virtual std::vector<uint32_t> coverage(const FontFace& face) = 0;
    // `text` (UTF-8) set in one line at `size` points; `ligatures` false keeps only the required ones;
    // `kern` points added after every character.
    virtual LineLayout layout(const std::string& text, const FontFace& face, double size, bool ligatures, double kern) = 0;
    // The glyph's outline at `size` points; nothing when it has none.
    virtual std::optional<std::vector<PathElement>> outline(const FontFace& face, uint32_t glyph, double size) = 0;
};

// One line of text read from a picture, in coordinates normalised to the picture, y from the top.
struct RecognizedLine {
    std::string text;
    double confidence = 0;  // 0 to 1
    double x = 0, y = 0, w = 0, h = 0;
    double quad[8] = {};  // top left, top right, bottom right, bottom left as x, y pairs
};

struct RecognitionResult {
    std::vector<RecognizedLine> lines;
    std::optional<std::string> error;  // the recogniser's description of its failure
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The languages it can read (BCP 47 tags such as "en-US"); nothing when it cannot say.
    virtual std::optional<std::vector<std::string>> supportedLanguages() = 0;
    // Reads 8-bit RGBA pixels, rows top to bottom.
    virtual RecognitionResult recognize(int w, int h, std::span<const uint8_t> rgba,
                                        const std::vector<std::string>& languages) = 0;
    // The bands of one picture have been read: what the recogniser kept loaded between them may go.
    virtual void finished() {}
};

}  // namespace talvora::platform
