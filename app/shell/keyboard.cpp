/*
 * Text typed on the wrong layout is repaired by going from characters back to keys and forward
 * again: keymap asks a layout what its keys type, reverse turns that table round, and retype looks
 * up pieces of the text and writes the Latin text of the same keys. fix does this for the enabled
 * Arabic layouts and keeps the result that share scores highest as English. The keyboard and spell
 * checker set by use are shared state, so use has to run before start, which registers nothing
 * without a keyboard. Command handlers reply from the main queue.
 */
#include "shell/keyboard.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/main_queue.h"
#include "shell/editor.h"

namespace talvora::KeyboardX {

namespace {

platform::Keyboard* g_keyboard = nullptr;
platform::SpellChecker* g_spell = nullptr;

// The scalars of UTF-8 text; nothing when it is not UTF-8.
std::optional<std::vector<char32_t>> scalars(const std::string& text) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
    // Each pass consumes the bytes of one scalar, so the count reaches 0 exactly at the end of
    // well-formed text. Empty text skips the loop and gives an empty vector, which callers can
    // tell from nullopt.
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0 || c < 0) return std::nullopt;
        out.push_back(char32_t(c));
        p += n, left -= n;
    }
    return out;
}

// The range must lie within s, because the loop indexes without a check.
std::string utf8(const std::vector<char32_t>& s, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count; ++i) {
        utf8proc_uint8_t buf[4];
        out.append(reinterpret_cast<char*>(buf), size_t(utf8proc_encode_char(utf8proc_int32_t(s[i]), buf)));
    }
    return out;
}

bool is_letter(char32_t c) {
    switch (utf8proc_category(utf8proc_int32_t(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

// Anything but a letter ends a run, including digits, apostrophes and combining marks, and single
// letters are dropped: "don't" gives only "don".
std::vector<std::vector<char32_t>> word_scalars(const std::string& text) {
    std::vector<std::vector<char32_t>> out;
    const auto s = scalars(text).value_or(std::vector<char32_t>{});
    std::vector<char32_t> run;
    // Runs one step past the end, so that a word reaching the last scalar is stored too.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && is_letter(s[i])) {
            run.push_back(s[i]);
            continue;
        }
        if (run.size() >= 2) out.push_back(run);
        run.clear();
    }
    return out;
}

void later(std::function<void()> block) { platform::main_queue().post(std::move(block)); }

}  // namespace

void use(platform::Keyboard* keyboard, platform::SpellChecker* spell) {
    g_keyboard = keyboard;
    g_spell = spell;
}

Dict state() {
    std::optional<platform::KeyboardSource> src = g_keyboard ? g_keyboard->current() : std::nullopt;
    const std::string lang = src && !src->langs.empty() ? src->langs.front() : "";
    return {{"ok", true},
            {"name", src ? src->name : ""},
            {"id", src ? src->id : ""},
            {"lang", lang},
            {"rtl", lang == "ar" || lang == "he" || lang == "fa" || lang == "ur"}};
}

std::optional<KeyMap> keymap(const platform::KeyboardSource& source) {
    if (!source.translate) return std::nullopt;
    KeyMap map;
    for (int code = 0; code < 64; ++code) {
        for (int shift = 0; shift < 2; ++shift) {
            const std::string text = source.translate(code, shift == 1);
            auto s = scalars(text);
            if (!s || s->empty()) continue;
            size_t units = 0;
            bool printable = true;
            for (char32_t c : *s) {
                units += c > 0xFFFF ? 2 : 1;
                printable = printable && c >= 32 && c != 127;
            }
            // Two slots per key: code 12 gives index 24 plain and 25 with Shift, up to 127 for
            // code 63. Skipped keys are absent from the map, so lookups must allow for a miss.
            if (printable && units <= 4) map[code * 2 + shift] = text;
        }
    }
    return map;
}

Reverse reverse(const KeyMap& map) {
    std::vector<int> keys;
    for (const auto& [index, text] : map) keys.push_back(index);
    // Unshifted keys first, each half by code.
    std::sort(keys.begin(), keys.end(), [](int a, int b) {
        // The low bit is the Shift state: indexes 2, 3 and 4 come out as 2, 4, 3.
        return (a & 1) != (b & 1) ? (a & 1) < (b & 1) : a < b;
    });
    Reverse out;
    // emplace keeps the first entry for a text, so the sort order decides between keys that type
    // the same thing.
    for (int k : keys) out.emplace(map.at(k), k);
    return out;
}

std::string retype(const std::string& text, const Reverse& from, const KeyMap& latin) {
    auto s = scalars(text);
    if (!s) return text;
    size_t longest = 1;
    for (const auto& [piece, index] : from) longest = std::max(longest, scalars(piece).value_or(std::vector<char32_t>{}).size());
    std::string out;
    size_t at = 0;
    while (at < s->size()) {
        bool matched = false;
        // Longest piece first, because one key can type several characters: if a key types "لا"
        // and another "ل", starting with the single letter would turn one key press into two. A
        // piece whose key the Latin map lacks gives way to a shorter one.
        for (size_t len = std::min(longest, s->size() - at); len >= 1 && !matched; --len) {
            auto r = from.find(utf8(*s, at, len));
            if (r == from.end()) continue;
            auto l = latin.find(r->second);
            if (l == latin.end()) continue;
            out += l->second;
            at += len;
            matched = true;
        }
        if (!matched) out += utf8(*s, at++, 1);
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& w : word_scalars(text)) out.push_back(utf8(w, 0, w.size()));
    return out;
}

double share(const std::string& text, const std::string& lang) {
    if (!g_spell) return -1;
    const auto langs = g_spell->languages();
    std::optional<std::string> chosen;
    if (std::find(langs.begin(), langs.end(), lang) != langs.end()) chosen = lang;
    // Without an exact match the first regional one in the checker's order wins, so "en" takes
    // "en_GB" if it is listed before "en_US".
    for (size_t i = 0; i < langs.size() && !chosen; ++i)
        if (langs[i].rfind(lang + "_", 0) == 0) chosen = langs[i];
    if (!chosen) return -1;
    const auto ws = words(text);
    if (ws.empty()) return 0;
    size_t good = 0;
    for (const auto& w : ws) good += g_spell->correct(w, *chosen) ? 1 : 0;
    return double(good) / double(ws.size());
}

Dict fix(const std::string& text) {
    std::optional<platform::KeyboardSource> latinSource = g_keyboard ? g_keyboard->current_ascii() : std::nullopt;
    std::optional<KeyMap> latin = latinSource ? keymap(*latinSource) : std::nullopt;
    if (!latin) return fail(kNoEnglish);
    struct Best {
        std::string fixed;
        double en;
        std::string layout;
    };
    std::optional<Best> best;
    for (const auto& source : g_keyboard->enabled()) {
        if (std::find(source.langs.begin(), source.langs.end(), "ar") == source.langs.end()) continue;
        auto arabic = keymap(source);
        if (!arabic) continue;
        const std::string fixed = retype(text, reverse(*arabic), *latin);
        const double en = share(fixed, "en");
        // The comparison is strict, so the earlier layout wins a tie. Without an English
        // dictionary each score is -1 and the first usable Arabic layout is kept.
        if (!best || en > best->en) best = Best{fixed, en, source.name};
    }
    if (!best) return fail(kNoArabic);
    const double ar = share(text, "ar");
    const auto fixedWords = word_scalars(best->fixed);
    bool arabicLeft = false;
    for (char32_t c : scalars(best->fixed).value_or(std::vector<char32_t>{})) arabicLeft = arabicLeft || (c >= 0x600 && c <= 0x6FF);
    // Three correct words out of five reach the 0.6 limit. A missing Arabic dictionary (-1) does
    // not prevent a sure result, but a missing English one does, and so does a single word of two
    // or three letters, which could be correct by chance.
    const bool sure = !fixedWords.empty() && best->en >= 0.6 && ar < 0.5 &&
                      !(fixedWords.size() == 1 && fixedWords[0].size() < 4) && !arabicLeft;
    return {{"ok", true}, {"fixed", best->fixed}, {"en", best->en}, {"ar", ar}, {"sure", sure},
            {"layout", best->layout}};
}

const HandlerTable& handlers() {
    static const HandlerTable table = {
        {"kbd.state", [](const Dict&, Reply reply, Editor&) { later([reply] { reply(state()); }); }},
        {"kbd.latin",
         [](const Dict&, Reply reply, Editor&) {
             later([reply] {
                 auto src = g_keyboard ? g_keyboard->current_ascii() : std::nullopt;
                 const bool ok = src && g_keyboard->select(*src);
                 reply({{"ok", ok}, {"name", src ? src->name : ""}});
             });
         }},
        {"kbd.fix",
         [](const Dict& args, Reply reply, Editor&) {
             // The text is copied out because the posted block runs after the handler has
             // returned; a missing or non-string argument becomes empty text.
             std::string text;
             if (args.is_object() && args.contains("text") && args["text"].is_string()) text = args["text"];
             later([reply, text] { reply(fix(text)); });
         }},
    };
    return table;
}

void start() {
    if (!g_keyboard) return;
    g_keyboard->observe([] {
        // The pointer is tested again at each notification, since use may have replaced it with
        // null after registration.
        if (!g_keyboard || !g_keyboard->application_active()) return;
        const std::string json = toJSON(state());
        for (const auto& e : Editor::all())
            if (e) e->js("window.Yusk && Yusk.emit && Yusk.emit('keyboard', " + json + ")");
    });
}

}  // namespace talvora::KeyboardX
