/*
 * Finds installed fonts and makes them available to the page in two ways. The listing path asks
 * fontconfig for each family's members, reduces their weight, slant and width to CSS terms and
 * keeps the families the page cannot fully reach. The data path goes from the cache to `sfnt`,
 * which locates the file by PostScript name, opens it with FreeType and has `assemble` write the
 * tables into a new single-font file. Only the data path touches the cache; the listing path
 * shares nothing with it but the fontconfig set-up.
 */
#include "shell/web_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <mutex>
#include <set>

namespace talvora::WebFont {

namespace {

void put32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24)), out.push_back(char(v >> 16)), out.push_back(char(v >> 8)), out.push_back(char(v));
}
// Needs four bytes from `at` on; the caller checks the size. The casts to uint8_t matter because a
// signed char of 0x80 or more would otherwise spread its sign bit over the higher bytes.
uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}
void put16(std::string& out, uint32_t v) { out.push_back(char(v >> 8)), out.push_back(char(v)); }

FcConfig* config() {
    static std::once_flag once;
    // Callers may arrive on different threads, so fontconfig is initialised exactly once. The
    // fontconfig calls below pass a null configuration, which means the current one.
    std::call_once(once, [] { FcInit(); });
    return nullptr;  // the current configuration
}

// The file and face index of the font with exactly this PostScript name.
std::optional<std::pair<std::string, int>> locate(const std::string& postscript) {
    config();
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscript.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_POSTSCRIPT_NAME, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    std::optional<std::pair<std::string, int>> out;
    for (int i = 0; set && i < set->nfont && !out; ++i) {
        FcChar8* ps = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(set->fonts[i], FC_POSTSCRIPT_NAME, 0, &ps) != FcResultMatch || !ps) continue;
        // Compared byte for byte, so that a looser match by fontconfig is not taken for the
        // requested font.
        if (postscript != reinterpret_cast<const char*>(ps)) continue;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        // The strings belong to the font set, so the path is copied before the set is destroyed.
        // The index stays 0 when the pattern has none.
        out.emplace(reinterpret_cast<const char*>(file), index);
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    return out;
}

}  // namespace

int css(int weight) {
    static const int table[] = {100, 100, 100, 200, 300, 400, 500, 500, 600, 700, 800, 900};
    if (weight >= 0 && weight < 12) return table[weight];
    // Off the table, a negative weight counts as regular (400) and 12 or more as the heaviest
    // (900).
    return weight < 12 ? 400 : 900;
}

// Each named weight is the inclusive upper end of its step, except book, which already belongs to
// regular. A value between two names therefore takes the heavier step: 150, between medium (100)
// and demibold (180), gives 8, which `css` turns into 600.
int scaleOf(int w) {
    // fontconfig's named weights onto the 0–15 scale, each range up to the midpoint of the next.
    if (w <= FC_WEIGHT_THIN) return 1;
    if (w <= FC_WEIGHT_EXTRALIGHT) return 3;
    if (w <= FC_WEIGHT_LIGHT) return 4;
    if (w < FC_WEIGHT_BOOK) return 4;
    if (w <= FC_WEIGHT_REGULAR) return 5;
    if (w <= FC_WEIGHT_MEDIUM) return 6;
    if (w <= FC_WEIGHT_DEMIBOLD) return 8;
    if (w <= FC_WEIGHT_BOLD) return 9;
    if (w <= FC_WEIGHT_EXTRABOLD) return 10;
    if (w <= FC_WEIGHT_BLACK) return 11;
    return 12;
}

std::string style(unsigned traits) { return traits & kItalic ? "italic" : "normal"; }
// Condensed wins if both bits are set, though `members` sets at most one of them.
std::string stretch(unsigned traits) {
    if (traits & kCondensed) return "condensed";
    if (traits & kExpanded) return "expanded";
    return "normal";
}

std::optional<std::vector<Member>> members(const std::string& family) {
    config();
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FILE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    std::optional<std::vector<Member>> out;
    if (set && set->nfont > 0) {
        out.emplace();
        std::set<std::string> seen;
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* f = set->fonts[i];
            FcChar8* ps = nullptr;
            FcChar8* file = nullptr;
            // These defaults remain when a font lacks the property, because a failed
            // FcPatternGetInteger leaves its argument alone.
            int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
            if (FcPatternGetString(f, FC_POSTSCRIPT_NAME, 0, &ps) != FcResultMatch || !ps || !*ps) continue;
            // The same PostScript name can turn up more than once; the first entry is kept, so the
            // page gets one entry per name.
            if (!seen.insert(reinterpret_cast<const char*>(ps)).second) continue;
            FcPatternGetInteger(f, FC_WEIGHT, 0, &weight);
            FcPatternGetInteger(f, FC_SLANT, 0, &slant);
            FcPatternGetInteger(f, FC_WIDTH, 0, &width);
            Member m;
            m.postscript = reinterpret_cast<const char*>(ps);
            m.weight = scaleOf(weight);
            // Any slant other than roman counts as italic, oblique included.
            m.traits = (slant != FC_SLANT_ROMAN ? kItalic : 0) | (width < FC_WIDTH_NORMAL ? kCondensed : 0) |
                       (width > FC_WIDTH_NORMAL ? kExpanded : 0);
            if (FcPatternGetString(f, FC_FILE, 0, &file) == FcResultMatch && file)
                m.file = reinterpret_cast<const char*>(file);
            out->push_back(std::move(m));
        }
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    return out;
}

Dict list(const std::vector<std::string>& families,
          const std::function<std::optional<std::vector<Member>>(const std::string&)>& membersOf) {
    Dict out = Dict::array();
    for (const auto& family : families) {
        auto ms = membersOf(family);
        if (!ms) continue;
        // One member outside the visible folder is enough to list the family, and then all its
        // named members go in, the visible ones too.
        bool hidden = false;
        Dict entries = Dict::array();
        for (const auto& m : *ms) {
            if (m.postscript.empty()) continue;
            // A prefix test: "/usr/share/fonts-extra/a.ttf" is outside because the folder ends in
            // a slash. An empty path counts as outside as well.
            if (m.file.rfind(visible, 0) != 0) hidden = true;
            entries.push_back(Dict::array({m.postscript, css(m.weight), style(m.traits), stretch(m.traits)}));
        }
        if (hidden && !entries.empty()) out.push_back(Dict::array({family, std::move(entries)}));
    }
    return out;
}

Dict list(const std::vector<std::string>& families) { return list(families, members); }

// Bytes 00 01 00 00 02 form the words 0x00010000 and 0x02000000, so the sum is 0x02010000.
uint32_t sum(const std::string& bytes) {
    uint32_t total = 0;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = (word << 8) | (i + k < bytes.size() ? uint8_t(bytes[i + k]) : 0u);
        total += word;
    }
    return total;
}

std::optional<std::string> assemble(std::vector<uint32_t> tags,
                                    const std::function<std::optional<std::string>(uint32_t)>& table) {
    if (tags.empty()) return std::nullopt;
    // The table directory must be in ascending tag order, and each tag may appear once.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    const bool cff = std::find(tags.begin(), tags.end(), 0x43464620u) != tags.end() ||
                     std::find(tags.begin(), tags.end(), 0x43464632u) != tags.end();
    std::vector<std::pair<uint32_t, std::string>> copied;
    uint64_t total = 0;
    for (uint32_t tag : tags) {
        // The header holds the table count in 16 bits.
        if (copied.size() == 0xFFFF) break;
        if (auto bytes = table(tag)) {
            // Each table costs its size rounded up to four bytes plus a 16-byte directory record:
            // 5 bytes of data count as 8 + 16 = 24. The sum is 64-bit so that the limit test below
            // cannot wrap.
            total += (bytes->size() + 3) / 4 * 4 + 16;
            copied.emplace_back(tag, std::move(*bytes));
        }
    }
    // Offsets are 32-bit: a font that would not fit is not built.
    if (copied.empty() || total + 12 > 0xFFFFFFFFull) return std::nullopt;
    const uint32_t n = uint32_t(copied.size());
    // Finds the largest power of two not above n for the header's search fields. With 10 tables e
    // becomes 3, range 16 * 8 = 128 and the last field 160 - 128 = 32.
    uint32_t e = 0;
    while ((2u << e) <= n) ++e;
    const uint32_t range = 16u << e;
    std::string out;
    out.reserve(size_t(total) + 12);
    put32(out, cff ? 0x4F54544Fu : 0x00010000u);
    put16(out, n), put16(out, range), put16(out, e), put16(out, n * 16 - range);
    // Table data starts after the 12-byte header and the directory, at byte 172 for 10 tables. The
    // offsets advance by padded sizes and must match the padding written in the second loop.
    uint32_t offset = 12 + 16 * n;
    for (const auto& [tag, bytes] : copied) {
        // The head table is summed with its checkSumAdjustment (bytes 8 to 11) taken as zero.
        uint32_t check = sum(bytes);
        // Bytes 8 to 11 form one whole word of the sum, so subtracting it modulo 2^32 equals
        // summing with zeros there.
        if (tag == 0x68656164u && bytes.size() >= 12) check -= be32(bytes, 8);
        put32(out, tag), put32(out, check), put32(out, offset), put32(out, uint32_t(bytes.size()));
        offset += uint32_t((bytes.size() + 3) / 4 * 4);
    }
    for (const auto& [tag, bytes] : copied) {
        out += bytes;
        // The outer remainder keeps an aligned table from gaining four extra bytes: size 5 gets 3
        // zeros, size 8 none.
        out.append((4 - bytes.size() % 4) % 4, '\0');
    }
    return out;
}

std::optional<std::string> sfnt(const std::string& postscript) {
    auto where = locate(postscript);
    if (!where) return std::nullopt;
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return std::nullopt;
    std::optional<std::string> out;
    FT_Face face = nullptr;
    if (!FT_New_Face(lib, where->first.c_str(), where->second, &face)) {
        const char* ps = FT_Get_Postscript_Name(face);
        // The opened face must carry the requested name itself and be in sfnt format, since other
        // formats have no tables to copy.
        if (FT_IS_SFNT(face) && ps && postscript == ps) {
            std::vector<uint32_t> tags;
            FT_ULong count = 0;
            // With a null tag pointer, FreeType returns the number of tables in the last argument.
            // If this fails, the tag list stays empty and `assemble` returns nothing.
            if (!FT_Sfnt_Table_Info(face, 0, nullptr, &count)) {
                for (FT_UInt i = 0; i < count; ++i) {
                    FT_ULong tag = 0, length = 0;
                    if (!FT_Sfnt_Table_Info(face, i, &tag, &length)) tags.push_back(uint32_t(tag));
                }
            }
            out = assemble(tags, [face](uint32_t tag) -> std::optional<std::string> {
                FT_ULong length = 0;
                // The first call, without a buffer, only asks for the table's length; the second
                // fills the string. The reader uses the open face, so `assemble` has to finish
                // before FT_Done_Face.
                if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length)) return std::nullopt;
                std::string bytes(length, '\0');
                if (length && FT_Load_Sfnt_Table(face, tag, 0, reinterpret_cast<FT_Byte*>(bytes.data()), &length))
                    return std::nullopt;
                return bytes;
            });
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

std::map<std::string, std::string>& cache() {
    static std::map<std::string, std::string> c;
    return c;
}

std::optional<std::string> data(const std::string& postscript) {
    if (auto it = cache().find(postscript); it != cache().end()) return it->second;
    auto bytes = sfnt(postscript);
    // A failed build is not stored, so the next request for that name tries again.
    if (bytes) cache()[postscript] = *bytes;
    return bytes;
}

}  // namespace talvora::WebFont
