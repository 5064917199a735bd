#include "shell/page_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/main_queue.h"
#include "platform/services.h"
#include "shell/app_delegate.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/bridge.h"
#include "shell/native_menu.h"

namespace talvora::PageCommands {

namespace fs = std::filesystem;
using platform::main_queue;

namespace {

const Dict kOk = Dict{{"ok", true}};
constexpr const char* kNoPrefs = "{}";

ReadFile readText(const fs::path& p, size_t cap) { return read_regular_file(p, {cap}); }

std::string textArg(const Dict& args, const char* key, const std::string& fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Decodes one UTF-8 code point at `i`; U+FFFD (one byte consumed) for a malformed sequence.
char32_t nextCodePoint(const std::string& s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= n; ++k) {
        if (i + static_cast<size_t>(k) >= s.size() || (b(i + static_cast<size_t>(k)) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (b(i + static_cast<size_t>(k)) & 0x3F);
    }
    i += static_cast<size_t>(n) + 1;
    return cp;
}

bool letterOrDigit(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return utf8 && c != 0xFFFD && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// ---- commands

void about(Editor&, const Dict&, const Reply& reply) {
    reply(kOk);
    main_queue().post([] {
        if (AppDelegate::shared && AppDelegate::shared->hooks.about) AppDelegate::shared->hooks.about();
    });
}

void tabCycle(Editor&, const Dict& args, const Reply& reply) {
    int d = 1;
    if (auto it = args.find("d"); it != args.end() && it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        d = static_cast<int>(std::clamp<int64_t>(v, -1000000, 1000000));
    }
    reply(kOk);
    main_queue().post([d] {
        if (AppDelegate::shared) AppDelegate::shared->cyclePicture(d);
    });
}


void prefsLoad(Editor& editor, const Dict&, const Reply& reply) {
    const fs::path file = prefsFile();
    const ReadFile read = readText(file, kMaxPrefsBytes);
    std::optional<std::string> text = read.bytes;
    if (read.failure == ReadFile::Failure::NotRegular || read.failure == ReadFile::Failure::Unreadable)
        Log::w("settings: " + read_failure_sentence(file, read, kMaxPrefsBytes));
    if (read.failure == ReadFile::Failure::TooLarge || (text && parse_json(*text).is_discarded())) {
        // Not read as settings: the defaults take its place, and the damaged text is kept beside it, once,
        // with a word to the user (the next start finds no damaged file to report again).
        const fs::path kept = set_aside_path(file, ".damaged-");
        std::error_code ec;
        fs::rename(file, kept, ec);
        Log::w("settings: " + file.string() + " is damaged" +
               (ec ? " and could not be set aside (" + ec.message() + ")" : " - kept as " + kept.string()));
        platform::Alert alert;
        alert.message = "Your settings could not be read";
        alert.informative = ec ? "TALVORA uses its default settings for now. The damaged file " + file.string() +
                                     " could not be set aside (" + ec.message() + ")."
                               : "TALVORA uses its default settings. The damaged file is kept as " + kept.string() + ".";
        alert.buttons = {{"OK", ""}};
        if (editor.window)
            platform::desktop().show_sheet(*editor.window, alert, [](int) {});
        else
            platform::desktop().show_alert(alert);
        text.reset();
    }
    reply(Dict{{"ok", true}, {"json", text.value_or(kNoPrefs)}});
}

void prefsSave(Editor&, const Dict& args, const Reply& reply) {
    std::error_code ec;
    fs::create_directories(globals().supportDir, ec);
    write_atomically(prefsFile(), textArg(args, "json", kNoPrefs));  // failures are silent
    reply(kOk);
}

// A library too large to load is moved aside (the page would otherwise save its empty list over it),
// with a word to the user.
void setAsideLibrary(Editor& editor, const fs::path& file) {
    const fs::path kept = set_aside_path(file, ".too-large-");
    std::error_code ec;
    fs::rename(file, kept, ec);
    Log::w("library: " + file.string() + " is larger than " + size_words(kMaxLibraryBytes) +
           (ec ? " and could not be set aside (" + ec.message() + ")" : " - kept as " + kept.string()));
    platform::Alert alert;
    alert.message = "A library is too large to be read";
    alert.informative = "TALVORA reads libraries of up to " + size_words(kMaxLibraryBytes) + ". " +
                        (ec ? "The file " + file.string() + " could not be set aside (" + ec.message() +
                                  "); it is left as it is."
                            : "The file is kept as " + kept.string() + ".");
    alert.buttons = {{"OK", ""}};
    if (editor.window)
        platform::desktop().show_sheet(*editor.window, alert, [](int) {});
    else
        platform::desktop().show_alert(alert);
}

void library(Editor& editor, const Dict& args, const Reply& reply) {
    const std::optional<std::string> name = libraryName(textArg(args, "name", ""));
    if (!name) return reply(Dict{{"ok", false}});
    const fs::path file = globals().supportDir / ("lib-" + *name + ".json");
    if (args.value("cmd", std::string()) == "lib.load") {
        const ReadFile read = readText(file, kMaxLibraryBytes);
        if (read.failure == ReadFile::Failure::TooLarge) setAsideLibrary(editor, file);
        else if (read.failure != ReadFile::Failure::None && read.failure != ReadFile::Failure::Missing)
            Log::w("library: " + read_failure_sentence(file, read, kMaxLibraryBytes));
        return reply(Dict{{"ok", true}, {"json", read.bytes.value_or("")}});
    }
    const std::string json = textArg(args, "json", "[]");
    if (json.size() > kMaxLibraryBytes)
        return reply(Dict{{"ok", false},
                          {"error", "The library is larger than " + size_words(kMaxLibraryBytes) +
                                        ", so it was not kept; the copy on disk is unchanged."}});
    std::error_code ec;
    fs::create_directories(globals().supportDir, ec);
    if (auto error = write_atomically(file, json))
        return reply(Dict{{"ok", false}, {"error", *error}});
    reply(kOk);
}

void fonts(Editor&, const Dict&, const Reply& reply) {
    auto listWeb = webFonts();
    std::thread([reply, listWeb] {
        platform::FontLists lists = platform::services().fonts();
        const Dict web = listWeb ? listWeb(lists.families) : Dict::array();
        const std::string line = "fonts: " + std::to_string(lists.families.size()) + " families, " +
                                 std::to_string(lists.arabic.size()) + " with Arabic, " + std::to_string(web.size()) +
                                 " handed over as web fonts";
        main_queue().post([line] { Log::w(line); });
        reply(Dict{{"ok", true}, {"fonts", lists.families}, {"arabic", lists.arabic}, {"web", web}});
    }).detach();
}

void menuSet(Editor& e, const Dict& args, const Reply& reply) {
    reply(kOk);
    std::weak_ptr<Editor> weak = e.shared_from_this();
    main_queue().post([weak, args] {
        if (auto ed = weak.lock()) NativeMenu::set(*ed, args);
    });
}

void fullscreen(Editor& e, const Dict& args, const Reply& reply) {
    bool on = true;
    if (auto it = args.find("on"); it != args.end() && it->is_boolean()) on = it->get<bool>();
    reply(kOk);
    std::weak_ptr<Editor> weak = e.shared_from_this();
    main_queue().post([weak, on] {
        auto ed = weak.lock();
        if (ed && ed->window->is_fullscreen() != on) ed->window->set_fullscreen(on);
    });
}

// Writes `bytes` to `path` without following a symbolic link in its last component; errors ignored.
void writeNoFollow(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void devWrite(Editor&, const Dict& args, const Reply& reply) {
    const std::optional<fs::path> path = insideFolders(textArg(args, "path", ""), tempFolders());
    if (!path) return reply(Dict{{"ok", false}});
    std::string b64 = textArg(args, "b64", "");
    if (const size_t comma = b64.rfind(','); comma != std::string::npos) b64 = b64.substr(comma + 1);
    const std::optional<std::string> bytes = base64Decode(b64);
    if (!bytes) return reply(Dict{{"ok", false}});
    writeNoFollow(*path, *bytes);
    reply(kOk);
}

void devSnap(Editor& e, const Dict& args, const Reply& reply) {
    const std::optional<fs::path> path = insideFolders(textArg(args, "path", ""), {"/tmp"});
    if (!path || !e.web) return reply(Dict{{"ok", false}});
    std::optional<platform::Rect> rect;
    if (auto it = args.find("rect"); it != args.end() && it->is_array() && it->size() == 4 &&
                                      std::all_of(it->begin(), it->end(), [](const Dict& v) { return v.is_number(); }))
        rect = platform::Rect{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(),
                              (*it)[3].get<double>()};
    const fs::path target = *path;
    platform::services().snapshot(*e.web, rect, [reply, target](std::optional<std::string> png, std::string error) {
        if (!png) return reply(fail(error.empty() ? "no picture" : error));
        writeNoFollow(target, *png);
        reply(kOk);
    });
}

void colorPick(Editor&, const Dict&, const Reply& reply) {
    platform::services().pick_color([reply](std::optional<platform::Rgb> c) {
        if (!c || !std::isfinite(c->r) || !std::isfinite(c->g) || !std::isfinite(c->b))
            return reply(Dict{{"ok", false}, {"msg", ""}});
        const auto byte = [](double v) { return static_cast<int>(std::clamp(std::round(v * 255.0), 0.0, 255.0)); };
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", byte(c->r), byte(c->g), byte(c->b));
        reply(Dict{{"ok", true}, {"hex", hex}});
    });
}

void jobClear(Editor& e, const Dict&, const Reply& reply) {
    e.clearJob();
    reply(kOk);
}

}  // namespace

std::optional<std::string> libraryName(const std::string& name) {
    std::string out;
    size_t kept = 0;
    for (size_t i = 0; i < name.size() && kept < 40;) {
        const size_t start = i;
        const char32_t c = nextCodePoint(name, i);
        if (c == U'-' || c == U'_' || letterOrDigit(c)) {
            out.append(name, start, i - start);
            ++kept;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<fs::path> insideFolders(const std::string& path, const std::vector<fs::path>& roots) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    // A link in the last place counts by what it points to, even when that does not exist.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
        if (hops == 40) return std::nullopt;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) return std::nullopt;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec || resolved.empty()) return std::nullopt;
    for (const fs::path& root : roots) {
        std::error_code e2;
        const fs::path r = fs::weakly_canonical(root, e2);
        if (e2 || r.empty()) continue;
        auto a = resolved.begin(), b = r.begin();
        for (; a != resolved.end() && b != r.end() && *a == *b; ++a, ++b) {
        }
        // Strictly inside: every component of the root matches and something follows.
        if (b == r.end() || (std::next(b) == r.end() && b->empty())) {
            if (a != resolved.end() && !a->empty()) return resolved;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> tempFolders() {
    std::vector<fs::path> out;
    if (const char* t = std::getenv("TMPDIR"); t && *t) out.emplace_back(t);
    out.emplace_back("/tmp");
    return out;
}

std::function<Dict(const std::vector<std::string>&)>& webFonts() {
    static std::function<Dict(const std::vector<std::string>&)> hook;
    return hook;
}

void install() {
    Bridge::define("about", about);
    Bridge::define("tab.cycle", tabCycle);
    Bridge::define("prefs.load", prefsLoad);
    Bridge::define("prefs.save", prefsSave);
    Bridge::define("lib.load", library);
    Bridge::define("lib.save", library);
    Bridge::define("fonts", fonts);
    Bridge::define("menu.set", menuSet);
    Bridge::define("window.fullscreen", fullscreen);
    Bridge::define("dev.write", devWrite);
    Bridge::define("dev.snap", devSnap);
    Bridge::define("color.pick", colorPick);
    Bridge::define("job.clear", jobClear);
}

}  // namespace talvora::PageCommands
