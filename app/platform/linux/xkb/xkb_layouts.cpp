/*
 * Turns layout names into keyboard sources and checks spelling with Hunspell. For a layout,
 * parse_layouts() pairs names with variants, and xkb_source() joins the registry's description and
 * languages with a compiled keymap, wrapped in a translate function that types_ascii() can probe.
 * The registry is read once per process, while each xkb_source() call compiles anew, so callers
 * that ask often should keep the result. The spell checker indexes dictionary files when
 * constructed and loads a dictionary at the first word checked in its language.
 */
#include "platform/linux/xkb/xkb_layouts.h"

#include <hunspell/hunspell.hxx>
#include <iconv.h>
#include <xkbcommon/xkbcommon.h>
#include <xkbcommon/xkbregistry.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace talvora::platform {

namespace {

// Keeps empty fields, because positions matter to parse_layouts(): "," gives two empty strings and
// "" gives one.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        const size_t comma = s.find(',', at);
        out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

struct Described {
    std::string description;
    std::vector<std::string> langs;
};

// The rule set's layouts by id ("ara", "us(intl)"), read once.
const std::map<std::string, Described>& registry() {
    static std::map<std::string, Described> layouts;
    static std::once_flag once;
    // A failure to create the context or parse the rules leaves the map empty for the life of the
    // process; layouts then still compile but have no name or languages.
    std::call_once(once, [] {
        rxkb_context* ctx = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
        if (!ctx) return;
        if (rxkb_context_parse_default_ruleset(ctx)) {
            for (rxkb_layout* l = rxkb_layout_first(ctx); l; l = rxkb_layout_next(l)) {
                std::string id = rxkb_layout_get_name(l);
                // The id takes the same form as in xkb_source(), "us(intl)" or plain "us", since
                // that is the key looked up there.
                if (const char* v = rxkb_layout_get_variant(l); v && *v) id += std::string("(") + v + ")";
                Described d;
                if (const char* desc = rxkb_layout_get_description(l)) d.description = desc;
                for (rxkb_iso639_code* c = rxkb_layout_get_iso639_first(l); c; c = rxkb_iso639_code_next(c))
                    d.langs.push_back(two_letter(rxkb_iso639_code_get_code(c)));
                layouts.emplace(id, std::move(d));
            }
        }
        rxkb_context_unref(ctx);
    });
    return layouts;
}

// Owns one reference to each xkbcommon object. Members may still be null when compile() gives up
// halfway, so the destructor tests each one. A copy would release them twice, so it is passed
// around by shared_ptr.
struct Compiled {
    xkb_context* ctx = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* plain = nullptr;
    xkb_state* shifted = nullptr;
    ~Compiled() {
        if (plain) xkb_state_unref(plain);
        if (shifted) xkb_state_unref(shifted);
        if (keymap) xkb_keymap_unref(keymap);
        if (ctx) xkb_context_unref(ctx);
    }
};

// Builds two fixed states, one without modifiers and one with Shift held, so a lookup picks a
// state instead of changing one. Null is returned when any step fails, and the shared_ptr frees
// what was already made.
std::shared_ptr<Compiled> compile(const LayoutName& name) {
    auto c = std::make_shared<Compiled>();
    c->ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!c->ctx) return nullptr;
    xkb_rule_names names{"evdev", "pc105", name.layout.c_str(), name.variant.c_str(), nullptr};
    c->keymap = xkb_keymap_new_from_names(c->ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!c->keymap) return nullptr;
    c->plain = xkb_state_new(c->keymap);
    c->shifted = xkb_state_new(c->keymap);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(c->keymap, XKB_MOD_NAME_SHIFT);
    if (!c->plain || !c->shifted || shift == XKB_MOD_INVALID) return nullptr;
    // The mask wants a bit, not an index: index 0 becomes 1. Shift is set as held down, with
    // nothing latched or locked and the first layout active, the one compiled here.
    xkb_state_update_mask(c->shifted, 1u << shift, 0, 0, 0, 0, 0);
    return c;
}

}  // namespace

std::string two_letter(const std::string& code) {
    // Some languages have two three-letter codes in ISO 639-2, such as "deu" and "ger", and both
    // are listed so that either gives "de".
    static const std::map<std::string, std::string> table = {
        {"ara", "ar"}, {"heb", "he"}, {"fas", "fa"}, {"per", "fa"}, {"urd", "ur"}, {"eng", "en"},
        {"fra", "fr"}, {"fre", "fr"}, {"deu", "de"}, {"ger", "de"}, {"spa", "es"}, {"ita", "it"},
        {"por", "pt"}, {"rus", "ru"}, {"ukr", "uk"}, {"tur", "tr"}, {"ell", "el"}, {"gre", "el"},
        {"pol", "pl"}, {"nld", "nl"}, {"dut", "nl"}, {"swe", "sv"}, {"nor", "no"}, {"nob", "nb"},
        {"dan", "da"}, {"fin", "fi"}, {"ces", "cs"}, {"cze", "cs"}, {"hun", "hu"}, {"ron", "ro"},
        {"rum", "ro"}, {"bul", "bg"}, {"hin", "hi"}, {"ben", "bn"}, {"jpn", "ja"}, {"kor", "ko"},
        {"zho", "zh"}, {"chi", "zh"}, {"tha", "th"}, {"vie", "vi"}, {"kur", "ku"}, {"pus", "ps"},
        {"snd", "sd"}, {"uig", "ug"}, {"yid", "yi"}, {"srp", "sr"}, {"hrv", "hr"}, {"slk", "sk"},
        {"slv", "sl"}, {"est", "et"}, {"lav", "lv"}, {"lit", "lt"}, {"cat", "ca"}, {"kat", "ka"},
        {"hye", "hy"}, {"aze", "az"}, {"kaz", "kk"}, {"ind", "id"}, {"msa", "ms"}, {"tam", "ta"},
    };
    auto it = table.find(code);
    return it == table.end() ? code : it->second;
}

std::vector<LayoutName> parse_layouts(const std::string& layouts, const std::string& variants) {
    std::vector<LayoutName> out;
    if (layouts.empty()) return out;
    const auto ls = split(layouts), vs = split(variants);
    // Variants are matched by position, and a short variant list leaves the rest plain. "de,us"
    // with ",intl" gives de and us(intl). An empty layout is skipped together with its variant, so
    // later pairs stay aligned.
    for (size_t i = 0; i < ls.size(); ++i) {
        if (ls[i].empty()) continue;
        out.push_back({ls[i], i < vs.size() ? vs[i] : ""});
    }
    return out;
}

KeyboardSource xkb_source(const LayoutName& name) {
    KeyboardSource s;
    s.id = name.variant.empty() ? name.layout : name.layout + "(" + name.variant + ")";
    const auto& reg = registry();
    if (auto it = reg.find(s.id); it != reg.end()) {
        s.name = it->second.description;
        s.langs = it->second.langs;
    }
    if (s.langs.empty()) {
        // A variant without languages of its own speaks those of its layout.
        if (auto it = reg.find(name.layout); it != reg.end()) s.langs = it->second.langs;
    }
    if (auto c = compile(name)) {
        // The lambda holds the shared_ptr by value, so the keymap lives as long as any copy of the
        // source. When compile() fails, translate stays empty and has to be tested before it is
        // called.
        s.translate = [c](int code, bool shift) -> std::string {
            if (code < 0 || code > 255) return "";
            char buf[64];
            // Codes are Linux evdev codes, and XKB keycodes lie 8 higher: 30, the A key on a US
            // keyboard, is looked up as 38. The result is the full length needed, even when the
            // text did not fit, so 64 or more is dropped as truncated; 0 means that the key types
            // no text.
            const int n = xkb_state_key_get_utf8(shift ? c->shifted : c->plain, xkb_keycode_t(code + 8), buf,
                                                 sizeof buf);
            return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
        };
    }
    return s;
}

bool types_ascii(const KeyboardSource& source) {
    if (!source.translate) return false;
    int letters = 0;
    // Walks the three letter rows: codes 16 to 25, 30 to 38 and 44 to 50, 26 keys in all. One
    // non-ASCII byte rejects the layout, while punctuation merely does not count. The limit of 20
    // leaves room for letters placed elsewhere: US Dvorak has 22 on these keys.
    for (int first : {16, 30, 44})
        for (int code = first; code < first + (first == 16 ? 10 : first == 30 ? 9 : 7); ++code) {
            const std::string t = source.translate(code, false);
            for (unsigned char ch : t)
                if (ch >= 128) return false;
            if (t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) ++letters;
        }
    return letters >= 20;
}

// --- Hunspell ---------------------------------------------------------------------------------------

struct HunspellChecker::Dict {
    Hunspell speller;
    iconv_t to = iconv_t(-1);  // UTF-8 to the dictionary's encoding, when it is another
    Dict(const std::string& aff, const std::string& dic) : speller(aff.c_str(), dic.c_str()) {
        std::string enc = speller.get_dict_encoding();
        // Upper-cased so that the comparison below also accepts "utf-8".
        for (auto& ch : enc) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (enc != "UTF-8" && enc != "UTF8") to = iconv_open(enc.c_str(), "UTF-8");
    }
    ~Dict() {
        if (to != iconv_t(-1)) iconv_close(to);
    }
    bool check(const std::string& word) {
        if (to == iconv_t(-1)) return speller.spell(word);
        // Room for four output bytes per input byte plus 8 for shift sequences, so a two-byte word
        // gets 16.
        std::string in = word, out(word.size() * 4 + 8, '\0');
        char* ip = in.data();
        char* op = out.data();
        size_t il = in.size(), ol = out.size();
        // Puts the converter back in its initial state, since it is reused for each word and an
        // earlier failed conversion may have left it midway.
        iconv(to, nullptr, nullptr, nullptr, nullptr);
        if (iconv(to, &ip, &il, &op, &ol) == size_t(-1)) return false;  // not writable in its encoding
        // ol now holds the unused room. "é" is 2 bytes in UTF-8 and 1 in ISO-8859-1, so 15 of 16
        // bytes are left and the text is cut to 1.
        out.resize(out.size() - ol);
        return speller.spell(out);
    }
};

HunspellChecker::HunspellChecker(std::vector<std::string> dirs) {
    namespace fs = std::filesystem;
    // The default directories apply only when the caller names none. Their order is their
    // priority, because the first dictionary found for a language is kept.
    if (dirs.empty()) {
        if (const char* p = std::getenv("DICPATH"); p && *p) {
            std::string list = p;
            // DICPATH separates directories by colons; they become commas so that split() can be
            // used.
            std::replace(list.begin(), list.end(), ':', ',');
            dirs = split(list);
        }
        if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.local/share/hunspell");
        for (const char* d : {"/usr/local/share/hunspell", "/usr/share/hunspell", "/usr/share/myspell"}) dirs.push_back(d);
    }
    for (const auto& d : dirs) {
        std::error_code ec;
        // A directory that is missing or cannot be read sets ec, which ends its loop without
        // throwing, and the search goes on with the next.
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".dic") continue;
            fs::path aff = it->path();
            aff.replace_extension(".aff");
            if (!fs::is_regular_file(aff, ec)) continue;
            // The file name without its extension is the language key, so "en_US.dic" is listed as
            // "en_US". emplace leaves an existing entry alone.
            files_.emplace(it->path().stem().string(), std::pair{aff.string(), it->path().string()});
        }
    }
}

HunspellChecker::~HunspellChecker() = default;

std::vector<std::string> HunspellChecker::languages() {
    std::vector<std::string> out;
    for (const auto& [lang, f] : files_) out.push_back(lang);
    return out;
}

// An unlisted language gives false, the same answer as a misspelt word; languages() tells which
// keys are known.
bool HunspellChecker::correct(const std::string& word, const std::string& language) {
    auto f = files_.find(language);
    if (f == files_.end()) return false;
    // Creates an empty slot that is filled at once and kept for the checker's lifetime, so the
    // cost of loading falls on the first word. The lookup in files_ comes first so that unknown
    // languages leave no slot behind.
    auto& d = open_[language];
    if (!d) d = std::make_unique<Dict>(f->second.first, f->second.second);
    return d->check(word);
}

}  // namespace talvora::platform
