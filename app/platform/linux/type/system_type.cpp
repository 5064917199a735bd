#include "platform/linux/type/system_type.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <fontconfig/fontconfig.h>
#include <harfbuzz/hb.h>
#include <tesseract/baseapi.h>

namespace talvora::platform {

namespace {

std::mutex g_fcMutex;  // fontconfig's configuration is not safe to use from several threads at once

std::string fcString(FcPattern* p, const char* object) {
    FcChar8* v = nullptr;
    return FcPatternGetString(p, object, 0, &v) == FcResultMatch && v ? std::string(reinterpret_cast<char*>(v)) : "";
}

int fcInt(FcPattern* p, const char* object, int fallback) {
    int v = 0;
    return FcPatternGetInteger(p, object, 0, &v) == FcResultMatch ? v : fallback;
}

double fcDouble(FcPattern* p, const char* object, double fallback) {
    double v = 0;
    if (FcPatternGetDouble(p, object, 0, &v) == FcResultMatch) return v;
    int i = 0;
    return FcPatternGetInteger(p, object, 0, &i) == FcResultMatch ? i : fallback;
}

int managerWeight(double fcWeight) {
    const double css = FcWeightToOpenTypeDouble(fcWeight);
    static constexpr std::pair<double, int> steps[] = {{150, 2}, {250, 3}, {350, 4}, {450, 5}, {550, 6},
                                                       {650, 8}, {750, 9}, {850, 10}, {925, 11}};
    for (const auto& [below, w] : steps)
        if (css < below) return w;
    return 12;
}

FontFace faceOf(FcPattern* p) { return {fcString(p, FC_POSTSCRIPT_NAME), fcString(p, FC_FILE), fcInt(p, FC_INDEX, 0)}; }

FontFace matched(FcPattern* pattern) {
    std::lock_guard lock(g_fcMutex);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return {};
    FontFace f = faceOf(match);
    FcPatternDestroy(match);
    return f;
}

// The face's character set, from the file itself.
FcCharSet* charsetOf(const FontFace& face) {
    std::lock_guard lock(g_fcMutex);
    int count = 0;
    FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(face.file.c_str()), face.index, nullptr, &count);
    if (!p) return nullptr;
    FcCharSet* cs = nullptr;
    FcCharSet* copy = FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch ? FcCharSetCopy(cs) : nullptr;
    FcPatternDestroy(p);
    return copy;
}

// HarfBuzz fonts by file and face index, made once and kept (they are immutable and thread-safe).
hb_font_t* hbFont(const FontFace& face) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, hb_font_t*> fonts;
    std::lock_guard lock(mutex);
    auto& slot = fonts[{face.file, face.index}];
    if (!slot) {
        hb_blob_t* blob = hb_blob_create_from_file(face.file.c_str());
        hb_face_t* f = hb_face_create(blob, unsigned(face.index));
        hb_blob_destroy(blob);
        slot = hb_font_create(f);
        const int upem = int(hb_face_get_upem(f));
        hb_font_set_scale(slot, upem, upem);
        hb_face_destroy(f);
        hb_font_make_immutable(slot);
    }
    return slot;
}

// Code points of UTF-8 text with their byte offsets; nothing when the text is not UTF-8.
std::optional<std::vector<std::pair<uint32_t, size_t>>> decodeUtf8(const std::string& s) {
    std::vector<std::pair<uint32_t, size_t>> out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + size_t(n) > s.size()) return std::nullopt;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            const uint8_t t = uint8_t(s[i + size_t(k)]);
            if ((t >> 6) != 2) return std::nullopt;
            cp = cp << 6 | (t & 0x3F);
        }
        static constexpr uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.emplace_back(cp, i);
        i += size_t(n);
    }
    return out;
}

struct DrawContext {
    std::vector<PathElement> path;
    double scale;
    size_t contour = 0;  // where the open contour's move is
};

hb_draw_funcs_t* drawFuncs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
                auto* c = static_cast<DrawContext*>(d);
                c->contour = c->path.size();
                c->path.push_back({PathElement::Move, {x * c->scale, y * c->scale}});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
                auto* c = static_cast<DrawContext*>(d);
                c->path.push_back({PathElement::Line, {x * c->scale, y * c->scale}});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
                auto* c = static_cast<DrawContext*>(d);
                const double s = c->scale;
                c->path.push_back({PathElement::Quad, {cx * s, cy * s, x * s, y * s}});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x, float y, void*) {
                auto* c = static_cast<DrawContext*>(d);
                const double s = c->scale;
                c->path.push_back({PathElement::Cubic, {c1x * s, c1y * s, c2x * s, c2y * s, x * s, y * s}});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) {
                // a closing line back to the contour's start is implied by the close itself
                auto* c = static_cast<DrawContext*>(d);
                if (c->path.size() > c->contour + 1) {
                    const PathElement& last = c->path.back();
                    const PathElement& start = c->path[c->contour];
                    if (last.kind == PathElement::Line && last.pts[0] == start.pts[0] && last.pts[1] == start.pts[1])
                        c->path.pop_back();
                }
                c->path.push_back({PathElement::Close, {}});
            },
            nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

const std::pair<const char*, const char*> kTessLanguages[] = {
    {"eng", "en-US"}, {"ara", "ar-SA"}, {"fra", "fr-FR"}, {"deu", "de-DE"},
    {"spa", "es-ES"}, {"ita", "it-IT"}, {"por", "pt-BR"},
};

}  // namespace

std::optional<std::vector<FontMember>> SystemFonts::members(const std::string& family) {
    if (family.empty()) return std::nullopt;
    std::vector<std::tuple<int, bool, int, std::string, FontMember>> found;
    {
        std::lock_guard lock(g_fcMutex);
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcObjectSet* objects = FcObjectSetBuild(FC_POSTSCRIPT_NAME, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
        FcFontSet* set = FcFontList(nullptr, pattern, objects);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        std::set<std::string> seen;
        for (int i = 0; set && i < set->nfont; ++i) {
            FcPattern* p = set->fonts[i];
            FontMember m{fcString(p, FC_POSTSCRIPT_NAME), fcString(p, FC_STYLE), managerWeight(fcDouble(p, FC_WEIGHT, FC_WEIGHT_REGULAR)), 0};
            if (m.ps.empty() || !seen.insert(m.ps).second) continue;
            const bool italic = fcInt(p, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN;
            const int width = int(fcDouble(p, FC_WIDTH, FC_WIDTH_NORMAL));
            m.traits = (italic ? 0x01u : 0u) | (width > FC_WIDTH_NORMAL ? 0x20u : 0u) | (width < FC_WIDTH_NORMAL ? 0x40u : 0u);
            found.emplace_back(m.weight, italic, width, m.style, m);
        }
        if (set) FcFontSetDestroy(set);
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
    });
    std::vector<FontMember> out;
    for (auto& f : found) out.push_back(std::move(std::get<4>(f)));
    return out;
}

FontFace SystemFonts::byPostScript(const std::string& ps) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(ps.c_str()));
    return matched(p);
}

FontFace SystemFonts::byFamily(const std::string& family) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    return matched(p);
}

std::vector<uint32_t> SystemFonts::coverage(const FontFace& face) {
    std::vector<uint32_t> out;
    FcCharSet* cs = charsetOf(face);
    if (!cs) return out;
    FcChar32 map[FC_CHARSET_MAP_SIZE];
    FcChar32 next = 0;
    for (FcChar32 base = FcCharSetFirstPage(cs, map, &next); base != FC_CHARSET_DONE; base = FcCharSetNextPage(cs, map, &next))
        for (int word = 0; word < FC_CHARSET_MAP_SIZE; ++word)
            for (int bit = 0; bit < 32; ++bit)
                if (map[word] & (1u << bit)) out.push_back(base + FcChar32(word * 32 + bit));
    FcCharSetDestroy(cs);
    return out;
}

LineLayout SystemFonts::layout(const std::string& text, const FontFace& face, double size, bool ligatures, double kern) {
    LineLayout line;
    const auto cps = decodeUtf8(text);
    if (!cps || cps->empty() || face.file.empty()) return line;
    // the face of every character: the line's own where it covers it, else the first fallback that does
    FcCharSet* own = charsetOf(face);
    std::vector<std::pair<FontFace, FcCharSet*>> fallbacks;
    bool fallbacksRead = false;
    auto faceFor = [&](uint32_t cp) -> FontFace {
        if (!own || FcCharSetHasChar(own, cp) || cp < 32) return face;
        if (!fallbacksRead) {
            fallbacksRead = true;
            std::lock_guard lock(g_fcMutex);
            FcPattern* p = FcPatternCreate();
            FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
            FcConfigSubstitute(nullptr, p, FcMatchPattern);
            FcDefaultSubstitute(p);
            FcResult r;
            if (FcFontSet* set = FcFontSort(nullptr, p, FcFalse, nullptr, &r)) {
                for (int i = 0; i < set->nfont; ++i) {
                    FcCharSet* cs = nullptr;
                    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch)
                        fallbacks.emplace_back(faceOf(set->fonts[i]), FcCharSetCopy(cs));
                }
                FcFontSetDestroy(set);
            }
            FcPatternDestroy(p);
        }
        for (const auto& [f, cs] : fallbacks)
            if (FcCharSetHasChar(cs, cp)) return f;
        return face;
    };
    std::vector<std::pair<FontFace, std::pair<size_t, size_t>>> runs;  // face, byte range
    for (size_t i = 0; i < cps->size(); ++i) {
        const FontFace f = faceFor((*cps)[i].first);
        const size_t from = (*cps)[i].second, to = i + 1 < cps->size() ? (*cps)[i + 1].second : text.size();
        if (!runs.empty() && runs.back().first.file == f.file && runs.back().first.index == f.index)
            runs.back().second.second = to;
        else
            runs.push_back({f, {from, to}});
    }
    if (own) FcCharSetDestroy(own);
    for (auto& [f, cs] : fallbacks) FcCharSetDestroy(cs);

    hb_feature_t off[2];
    hb_feature_from_string("liga=0", -1, &off[0]);
    hb_feature_from_string("clig=0", -1, &off[1]);
    double pen = 0;
    for (const auto& [f, range] : runs) {
        hb_font_t* font = hbFont(f);
        const double scale = size / hb_face_get_upem(hb_font_get_face(font));
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), int(text.size()), unsigned(range.first), int(range.second - range.first));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, ligatures ? nullptr : off, ligatures ? 0 : 2);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
        GlyphRun run{f, {}};
        for (unsigned i = 0; i < n; ++i) {
            run.glyphs.push_back({info[i].codepoint, pen + pos[i].x_offset * scale, pos[i].y_offset * scale});
            pen += pos[i].x_advance * scale + kern;
        }
        hb_buffer_destroy(buffer);
        line.runs.push_back(std::move(run));
    }
    line.width = pen;
    return line;
}

std::optional<std::vector<PathElement>> SystemFonts::outline(const FontFace& face, uint32_t glyph, double size) {
    if (face.file.empty()) return std::nullopt;
    hb_font_t* font = hbFont(face);
    DrawContext c{{}, size / hb_face_get_upem(hb_font_get_face(font))};
    hb_font_get_glyph_shape(font, glyph, drawFuncs(), &c);
    if (c.path.empty()) return std::nullopt;
    return std::move(c.path);
}

TesseractRecognizer::TesseractRecognizer(std::filesystem::path tessdata) : tessdata_(std::move(tessdata)) {}

TesseractRecognizer::~TesseractRecognizer() = default;

void TesseractRecognizer::finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    api_.reset();
}

std::optional<std::vector<std::string>> TesseractRecognizer::supportedLanguages() {
    tesseract::TessBaseAPI api;
    if (api.Init(tessdata_.empty() ? nullptr : tessdata_.c_str(), "eng") != 0) return std::nullopt;
    std::vector<std::string> installed;
    api.GetAvailableLanguagesAsVector(&installed);
    std::vector<std::string> out;
    for (const auto& [code, tag] : kTessLanguages)
        if (std::find(installed.begin(), installed.end(), code) != installed.end()) out.push_back(tag);
    return out;
}

RecognitionResult TesseractRecognizer::recognize(int w, int h, std::span<const uint8_t> rgba, const std::vector<std::string>& languages) {
    if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4) return {{}, "The picture has no pixels."};
    std::string codes;
    for (const auto& tag : languages)
        for (const auto& [code, t] : kTessLanguages)
            if (tag == t) {
                if (!codes.empty()) codes += '+';
                codes += code;
            }
    if (codes.empty()) codes = "eng";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!api_ || codes_ != codes) {
        api_.reset();
        auto fresh = std::make_unique<tesseract::TessBaseAPI>();
        if (fresh->Init(tessdata_.empty() ? nullptr : tessdata_.c_str(), codes.c_str()) != 0)
            return {{}, "Text recognition could not load its language data (" + codes + ")."};
        fresh->SetVariable("debug_file", "/dev/null");
        fresh->SetVariable("user_defined_dpi", "300");
        api_ = std::move(fresh);
        codes_ = codes;
    }
    tesseract::TessBaseAPI& api = *api_;
    api.SetImage(rgba.data(), w, h, 4, w * 4);
    // The picture's pixels are forgotten whatever the outcome.
    struct Clear {
        tesseract::TessBaseAPI& api;
        ~Clear() { api.Clear(); }
    } clear{api};
    if (api.Recognize(nullptr) != 0) return {{}, "Text recognition failed on this picture."};
    RecognitionResult result;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return result;
    do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        std::string s(text.get());
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        if (s.empty()) continue;
        int l = 0, t = 0, r = 0, b = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
        RecognizedLine line;
        line.text = std::move(s);
        line.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0, 0.0, 1.0);
        const double x0 = double(l) / w, y0 = double(t) / h, x1 = double(r) / w, y1 = double(b) / h;
        line.x = x0, line.y = y0, line.w = x1 - x0, line.h = y1 - y0;
        const double q[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        std::copy(q, q + 8, line.quad);
        result.lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return result;
}

}  // namespace talvora::platform
