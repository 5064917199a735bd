#include "services/type/type.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shell/base/base64.h"
#include "shell/img.h"
#include "shell/pictures/png_rows.h"

namespace talvora::TypeX {

namespace {

std::atomic<platform::Fonts*> g_fonts{nullptr};
std::atomic<platform::TextRecognizer*> g_recognizer{nullptr};

constexpr const char* kNoFonts = "The system's fonts are not available.";
constexpr size_t kWalkLimit = 200'000;
constexpr size_t kSearchLimit = 800;
constexpr size_t kNamesLimit = 5'000;

std::string textOr(const Dict& args, const char* key, std::string fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool boolOr(const Dict& args, const char* key, bool fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<double> numAt(const Dict& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? std::nullopt : num(*it);
}

// Truncation toward zero, clamped into the range of a signed 64-bit integer (NaN gives `fallback`).
int64_t truncated(double v, int64_t fallback) {
    if (std::isnan(v)) return fallback;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

bool excluded(uint32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF; }

void appendPoint(std::string& out, double x, double y) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 3);
    *r.ptr++ = ' ';
    r = std::to_chars(r.ptr, buf + sizeof buf, y, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

template <typename F>
Handler onThread(F command) {
    return [command](const Dict& args, Reply reply, Editor&) {
        std::thread([args, reply = std::move(reply), command] { reply(command(args)); }).detach();
    };
}

}  // namespace

void use(platform::Fonts* fonts, platform::TextRecognizer* recognizer) {
    g_fonts = fonts;
    g_recognizer = recognizer;
}

std::optional<double> num(const Dict& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty() || std::isspace(uint8_t(s[0])) || std::iscntrl(uint8_t(s[0]))) return std::nullopt;
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double v = strtod_l(s.c_str(), &end, posix);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

int cssWeight(int64_t w) {
    if (w >= 12) return 900;
    if (w < 0) return 400;
    static constexpr int table[12] = {100, 100, 100, 200, 300, 400, 500, 500, 600, 700, 800, 900};
    return table[w];
}

std::pair<bool, std::string> traitsOf(uint64_t traits) {
    const bool italic = traits & 0x01;
    if (traits & 0x40) return {italic, "condensed"};
    if (traits & 0x20) return {italic, "expanded"};
    return {italic, "normal"};
}

platform::FontFace font(const Dict& d) {
    platform::Fonts& fonts = *g_fonts.load();
    const std::string family = textOr(d, "font", "Helvetica Neue");
    // beyond a billion every member scores in the same order, and no sum below can overflow
    const int64_t weight = std::clamp<int64_t>(truncated(numAt(d, "weight").value_or(400), 400), -1'000'000'000, 1'000'000'000);
    const bool italic = boolOr(d, "italic", false);
    const std::string stretch = textOr(d, "stretch", "normal");
    const std::string ps = textOr(d, "ps", "");
    if (!ps.empty()) {
        platform::FontFace f = fonts.byPostScript(ps);
        if (f.ps == ps) return f;
    }
    const auto members = fonts.members(family);
    if (!members) return fonts.byFamily(family);
    const platform::FontMember* best = nullptr;
    int64_t bestScore = 0;
    for (const auto& m : *members) {
        const auto [mItalic, mStretch] = traitsOf(m.traits);
        int64_t score = std::abs(int64_t(cssWeight(m.weight)) - weight);
        if (mItalic != italic) score += 1000;
        if (mStretch != stretch) score += 500;
        if (!best || score < bestScore) best = &m, bestScore = score;
    }
    return best ? fonts.byPostScript(best->ps) : fonts.byFamily(family);
}

void codePoints(const platform::FontFace& face, size_t limit, const std::function<bool(uint32_t)>& visit) {
    size_t visited = 0;
    for (uint32_t cp : g_fonts.load()->coverage(face)) {
        if (excluded(cp)) continue;
        if (visited == limit) return;
        ++visited;
        if (!visit(cp)) return;
    }
}

std::string name(int64_t cp) {
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "";
    char buf[256];
    for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = u_charName(UChar32(cp), choice, buf, sizeof buf, &err);
        if (U_SUCCESS(err) && n > 0) return std::string(buf, size_t(n));
    }
    return "";
}

std::string svg(const std::vector<platform::PathElement>& path, double dx, double dy) {
    // the affine transform (1, 0, 0, −1, dx, −dy) applied term by term, as a path transform does, so that
    // zeros keep the sign that arithmetic gives them
    const double a = 1, b = 0, c = 0, d = -1, tx = dx, ty = -dy;
    std::string out;
    auto point = [&](const platform::PathElement& e, int i) {
        const double x = e.pts[2 * i], y = e.pts[2 * i + 1];
        appendPoint(out, a * x + c * y + tx, b * x + d * y + ty);
    };
    for (const auto& e : path) switch (e.kind) {
            case platform::PathElement::Move: out += 'M', point(e, 0); break;
            case platform::PathElement::Line: out += 'L', point(e, 0); break;
            case platform::PathElement::Quad: out += 'Q', point(e, 0), out += ' ', point(e, 1); break;
            case platform::PathElement::Cubic:
                out += 'C', point(e, 0), out += ' ', point(e, 1), out += ' ', point(e, 2);
                break;
            case platform::PathElement::Close: out += 'Z'; break;
        }
    return out;
}

Dict styles(const Dict& args) {
    if (!g_fonts) return fail(kNoFonts);
    const auto members = g_fonts.load()->members(textOr(args, "font", ""));
    if (!members) return fail(kNoFamily);
    Dict list = Dict::array();
    for (const auto& m : *members) {
        const auto [italic, stretch] = traitsOf(m.traits);
        list.push_back({{"ps", m.ps}, {"name", m.style}, {"weight", cssWeight(m.weight)}, {"italic", italic}, {"stretch", stretch}});
    }
    return {{"ok", true}, {"styles", list}};
}

Dict glyphs(const Dict& args) {
    if (!g_fonts) return fail(kNoFonts);
    const platform::FontFace face = font(args);
    Dict ranges = Dict::array();
    int64_t first = -1, last = -1, count = 0;
    codePoints(face, kWalkLimit, [&](uint32_t cp) {
        if (first >= 0 && cp == last + 1) {
            last = cp;
        } else {
            if (first >= 0) ranges.push_back(Dict::array({first, last}));
            first = last = cp;
        }
        ++count;
        return true;
    });
    if (first >= 0) ranges.push_back(Dict::array({first, last}));
    return {{"ok", true}, {"ranges", ranges}, {"count", count}, {"ps", face.ps}};
}

Dict names(const Dict& args) {
    Dict out = Dict::array();
    const auto it = args.find("cps");
    if (it != args.end() && it->is_array())
        for (size_t i = 0; i < std::min(it->size(), kNamesLimit); ++i)
            if (const auto v = num((*it)[i])) out.push_back(name(truncated(*v, -1)));
    return {{"ok", true}, {"names", out}};
}

Dict search(const Dict& args) {
    std::string upper;
    icu::UnicodeString::fromUTF8(textOr(args, "q", "")).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    std::vector<std::string> words;
    for (size_t at = 0; at <= upper.size();) {
        const size_t next = std::min(upper.find(' ', at), upper.size());
        if (next > at) words.push_back(upper.substr(at, next - at));
        at = next + 1;
    }
    Dict found = Dict::array();
    if (words.empty()) return {{"ok", true}, {"cps", found}};
    if (!g_fonts) return fail(kNoFonts);
    codePoints(font(args), kWalkLimit, [&](uint32_t cp) {
        const std::string n = name(cp);
        if (!n.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) { return n.find(w) != std::string::npos; }))
            found.push_back(cp);
        return found.size() < kSearchLimit;
    });
    return {{"ok", true}, {"cps", found}};
}

Dict outline(const Dict& args) {
    const auto items = args.find("items");
    if (items == args.end() || !items->is_array() ||
        !std::all_of(items->begin(), items->end(), [](const Dict& i) { return i.is_object(); }))
        return fail(kNothingToOutline);
    if (!g_fonts) return fail(kNoFonts);
    platform::Fonts& fonts = *g_fonts.load();
    Dict paths = Dict::array(), adv = Dict::array();
    for (const Dict& item : *items) {
        double size = numAt(item, "size").value_or(12);
        if (std::isnan(size) || size < 0.5) size = 0.5;
        const std::string text = textOr(item, "s", "");
        const double kern = numAt(item, "kern").value_or(0);
        Dict glyphPaths = Dict::array();
        const platform::LineLayout line =
            fonts.layout(text, font(item), size, boolOr(item, "liga", true), std::isfinite(kern) ? kern : 0);
        for (const auto& run : line.runs)
            for (const auto& g : run.glyphs)
                if (auto path = fonts.outline(run.font, g.glyph, size)) glyphPaths.push_back(svg(*path, g.x, g.y));
        paths.push_back(glyphPaths);
        adv.push_back(line.width);
    }
    return {{"ok", true}, {"paths", paths}, {"adv", adv}};
}

std::string ocrTooLarge(int64_t w, int64_t h) {
    return "The picture is too large to read text in (" + std::to_string(w) + " × " + std::to_string(h) +
           " pixels); read a part of it.";
}

namespace {

// The lines of one band of rows, moved into the whole picture's coordinates (`h` its height); only the
// lines whose top lies before `keepBefore` (absolute rows) are kept: the next band reads the others whole.
void keepLines(const platform::RecognitionResult& r, int64_t y0, int rows, int64_t h, int64_t keepBefore,
               std::vector<platform::RecognizedLine>& out) {
    for (platform::RecognizedLine line : r.lines) {
        const auto absolute = [&](double y) { return (static_cast<double>(y0) + y * rows) / static_cast<double>(h); };
        if (static_cast<double>(y0) + line.y * rows >= static_cast<double>(keepBefore)) continue;
        const double top = absolute(line.y), bottom = absolute(line.y + line.h);
        line.y = top;
        line.h = bottom - top;
        for (int k = 1; k < 8; k += 2) line.quad[k] = absolute(line.quad[k]);
        out.push_back(std::move(line));
    }
}

}  // namespace

std::variant<std::vector<platform::RecognizedLine>, std::string> recognizeInBands(
    platform::TextRecognizer& reader, std::string_view bytes, const std::vector<std::string>& langs) {
    const std::optional<Img::Size> size = Img::size(bytes);
    if (size && (size->w <= 0 || size->h <= 0 || size->w * size->h > Img::kMaxPixels))
        return std::string(kNoPictureToRead);
    const bool streams = Img::pngStreams(bytes);
    // What is decoded at once: the whole picture when it is small, else one band (a PNG only).
    if (!size || (!streams && size->w * size->h * 4 > kOcrDecodeBytes)) {
        if (size) return ocrTooLarge(size->w, size->h);
        std::optional<Bitmap> picture = Img::cg(bytes);
        if (!picture) return std::string(kNoPictureToRead);
        if (int64_t(picture->w) * picture->h * 4 > kOcrDecodeBytes) return ocrTooLarge(picture->w, picture->h);
        const auto r = reader.recognize(picture->w, picture->h, picture->rgba, langs);
        if (r.error) return *r.error;
        return r.lines;
    }
    const int64_t w = size->w, h = size->h;
    const int64_t band = std::min(std::max(kOcrBandPixels / w, kOcrOverlap * 2), h);
    std::vector<platform::RecognizedLine> lines;
    std::optional<std::string> failure;
    if (!streams) {
        std::optional<Bitmap> picture = Img::cg(bytes);
        if (!picture) return std::string(kNoPictureToRead);
        for (int64_t y0 = 0; y0 < h && !failure; y0 += band - kOcrOverlap) {
            const int rows = static_cast<int>(std::min(band, h - y0));
            const auto pixels = std::span<const uint8_t>(picture->rgba)
                                    .subspan(static_cast<size_t>(y0 * w * 4), static_cast<size_t>(rows * w * 4));
            const auto r = reader.recognize(static_cast<int>(w), rows, pixels, langs);
            if (r.error) failure = r.error;
            const bool last = y0 + rows >= h;
            keepLines(r, y0, rows, h, last ? h : y0 + band - kOcrOverlap, lines);
            if (last) break;
        }
    } else {
        // Bands of `band` rows or a few more, each read with the last `kOcrOverlap` rows of the one before.
        std::vector<uint8_t> window;
        int64_t windowTop = 0;
        const size_t stride = static_cast<size_t>(w) * 4;
        // Read `kOcrOverlap` rows at a time; a band is read once it has `band` rows (or the picture ends).
        const bool read = Img::pngBands(bytes, kOcrOverlap, [&](int64_t y0, int rows, std::span<const uint8_t> rgba) {
            window.insert(window.end(), rgba.begin(), rgba.end());
            const int64_t have = static_cast<int64_t>(window.size() / stride);
            const bool last = y0 + rows >= h;
            if (have < band && !last) return true;
            const auto r = reader.recognize(static_cast<int>(w), static_cast<int>(have), window, langs);
            if (r.error) {
                failure = r.error;
                return false;
            }
            const int64_t next = windowTop + have - kOcrOverlap;
            keepLines(r, windowTop, static_cast<int>(have), h, last ? h : next, lines);
            // The overlap stays for the next band.
            if (!last) {
                window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(stride * kOcrOverlap));
                windowTop = next;
            }
            return true;
        });
        if (!read && !failure) return std::string(kNoPictureToRead);
    }
    if (failure) return *failure;
    return lines;
}

Dict ocr(const Dict& args) {
    const auto it = args.find("png");
    std::optional<std::string> bytes;
    if (it != args.end() && it->is_string()) bytes = base64Decode(it->get_ref<const std::string&>());
    if (!bytes || !g_recognizer || Img::kind(*bytes) == PictureKind::Unknown) return fail(kNoPictureToRead);
    platform::TextRecognizer& reader = *g_recognizer.load();
    std::vector<std::string> langs = {"en-US"};
    if (const auto supported = reader.supportedLanguages())
        for (const char* l : {"ar-SA", "fr-FR", "de-DE", "es-ES", "it-IT", "pt-BR"})
            if (std::find(supported->begin(), supported->end(), l) != supported->end()) langs.push_back(l);
    auto result = recognizeInBands(reader, *bytes, langs);
    reader.finished();
    bytes.reset();
    if (auto* error = std::get_if<std::string>(&result)) {
        if (*error == kNoPictureToRead) return fail(kNoPictureToRead);
        return Dict{{"ok", false}, {"msg", *error}};
    }
    Dict items = Dict::array();
    for (const auto& line : std::get<std::vector<platform::RecognizedLine>>(result)) {
        const auto& q = line.quad;
        items.push_back({{"text", line.text},
                         {"conf", line.confidence},
                         {"box", Dict::array({line.x, line.y, line.w, line.h})},
                         {"quad", Dict::array({Dict::array({q[0], q[1]}), Dict::array({q[2], q[3]}),
                                               Dict::array({q[4], q[5]}), Dict::array({q[6], q[7]})})}});
    }
    return {{"ok", true}, {"items", items}, {"langs", langs}};
}

HandlerTable handlers() {
    return {{"type.outline", onThread(outline)}, {"type.styles", onThread(styles)}, {"type.glyphs", onThread(glyphs)},
            {"type.names", onThread(names)},     {"type.search", onThread(search)}, {"type.ocr", onThread(ocr)}};
}

}  // namespace talvora::TypeX
