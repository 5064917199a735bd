// Fonts through fontconfig and HarfBuzz, text recognition through Tesseract.
//
// A family's members are the faces fontconfig lists under that name (any of a face's family names), once
// per PostScript name, ordered by weight, slant, width and style name. Fontconfig weights map to the font
// manager's scale through their OpenType weight (100 → 2, 200 → 3, 300 → 4, 400 → 5, 500 → 6, 600 → 8,
// 700 → 9, 800 → 10, 900 → 11, above → 12); a slant other than roman is italic, a width below normal
// condensed and above it expanded. Lines are set with HarfBuzz, character by character in the line's
// face where it covers the character, else in the first face fontconfig's fallback order offers for it;
// without ligatures the "liga" and "clig" features are off (required ligatures stay).
// Recognition reads with Tesseract's installed language data: eng, ara, fra, deu, spa, ita and por
// stand for en-US, ar-SA, fr-FR, de-DE, es-ES, it-IT and pt-BR.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/type.h"

namespace tesseract {
class TessBaseAPI;
}

namespace talvora::platform {

class SystemFonts final : public Fonts {
public:
    std::optional<std::vector<FontMember>> members(const std::string& family) override;
    FontFace byPostScript(const std::string& ps) override;
    FontFace byFamily(const std::string& family) override;
    std::vector<uint32_t> coverage(const FontFace& face) override;
    LineLayout layout(const std::string& text, const FontFace& face, double size, bool ligatures, double kern) override;
    std::optional<std::vector<PathElement>> outline(const FontFace& face, uint32_t glyph, double size) override;
};

class TesseractRecognizer final : public TextRecognizer {
public:
    // `tessdata`: the folder of the language data (empty: Tesseract's own default).
    explicit TesseractRecognizer(std::filesystem::path tessdata = {});
    std::optional<std::vector<std::string>> supportedLanguages() override;
    RecognitionResult recognize(int w, int h, std::span<const uint8_t> rgba, const std::vector<std::string>& languages) override;
    void finished() override;
    ~TesseractRecognizer() override;

private:
    std::filesystem::path tessdata_;
    // The engine with its language data loaded, kept from one band of a picture to the next.
    std::mutex mutex_;
    std::unique_ptr<tesseract::TessBaseAPI> api_;
    std::string codes_;
};

}  // namespace talvora::platform
