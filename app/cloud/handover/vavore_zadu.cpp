/*
 * Hands pictures and a prompt to a web app through a folder and the clipboard, then collects what
 * the browser saves. start() fills the folder, opens the address and arms a timer; a tick runs
 * poll(), which lists Downloads and passes a settled file to deliver(), which tells an editor's
 * page about it. One HandOver record carries the owner, the time window, the sizes seen and the
 * files taken between these calls; it has no lock, so they must share a thread. A tick acts only
 * while its number is the record's current one, which is how stop() ends the chain.
 */
#include "cloud/handover/vavore_zadu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "cloud/openai.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/main_queue.h"
#include "shell/app_delegate.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/bridge.h"
#include "shell/img.h"

namespace talvora::VavoreZadu {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The state of the one hand-over. `sizes` starts afresh with each start, while `done` survives
// start() and stop() and is emptied only by reset().
struct HandOver {
    std::optional<fs::path> devDownloads;  // the developer hook's folder, for the rest of the process
    // Weak, so that a watch that may run for an hour and a half does not keep a closed editor
    // alive.
    std::weak_ptr<Editor> owner;
    // `since` is the earliest creation time that is taken; `last` is the moment the watch limit is
    // counted from. poll() dereferences both, so firstUse() has to run before that.
    std::optional<system_clock::time_point> since, last;  // none until first use
    uint64_t timer = 0;                                   // the running timer's number; 0: none
    std::map<std::string, uint64_t> sizes;
    std::set<std::string> done;
};

HandOver& handOver() {
    static HandOver s;
    return s;
}

system_clock::time_point zaduNow() {
    const Clock& c = clock();
    return c ? c() : system_clock::now();
}

std::string zaduLower(std::string s) {
    // std::tolower is defined for unsigned char values and EOF only; a UTF-8 byte held in a signed
    // char would be negative.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool begins(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The folder a developer test names, when it lies inside a temporary folder once links are resolved.
std::optional<fs::path> devFolder(const std::string& dir) {
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    std::error_code ec;
    // Resolves the links in the part of the path that exists and tidies the rest, so the folder
    // need not exist yet and "/tmp/../etc" is judged as "/etc".
    const fs::path wanted = fs::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> roots = {"/tmp"};
    if (const char* t = std::getenv("TMPDIR"); t && *t == '/') roots.push_back(t);
    for (const std::string& root : roots) {
        // The roots are resolved too. On macOS "/tmp" is itself a link to "/private/tmp", and an
        // unresolved root would never match the resolved folder.
        const fs::path r = fs::weakly_canonical(root, ec);
        if (ec || r.empty()) continue;
        // The comparison goes by whole path components, so "/tmpfoo" does not count as inside
        // "/tmp". The root itself is refused as well, because at least one component must follow
        // it.
        const auto [end, at] = std::mismatch(r.begin(), r.end(), wanted.begin(), wanted.end());
        if (end == r.end() && at != wanted.end()) return wanted;
    }
    return std::nullopt;
}

Dict cannotWrite(const std::string& why) { return fail(kCannotWrite + why + kCannotWriteEnd); }

// The file name a picture from the page is written under: "/" and ":" become "-"; names that would be
// hidden, empty or not a plain name give nothing.
std::optional<std::string> pictureName(const std::string& name) {
    std::string out = Editor::fileSafe(name);
    // The leading dot rules out "." and ".." along with hidden names, which emptyFolder() would
    // leave behind at the next start. The limit of 255 counts bytes, not characters.
    if (out.empty() || out.front() == '.' || out.size() > 255 || out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Removes what an earlier hand-over left in the folder (hidden entries stay); failures are ignored.
void emptyFolder(const fs::path& dir) {
    // With an error code the iterator reports trouble instead of throwing, and the loop then ends
    // with whatever has been removed so far.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);  // a link goes, not what it points at
    }
}

// The bytes of the regular file at `path` (links not followed) when it holds at most `limit` bytes.
std::optional<std::string> readRegular(const fs::path& path, uint64_t limit) {
    // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps a
    // named pipe from blocking the thread. The type and size are then asked of the open
    // descriptor, so they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= limit) {
        std::string bytes;
        // One byte more than the size shows whether the file is still growing. For 100 bytes the
        // buffer holds 101: the end of the file is met at 100 and the bytes are returned, but if
        // the 101st arrives the buffer is full and the result stays empty.
        bytes.resize(size_t(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // A signal may interrupt a read without harm to the data, so it is repeated; another
            // error leaves the result empty.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) out = bytes.substr(0, got);
                break;
            }
            got += size_t(n);
            if (got == bytes.size()) break;  // it grew past its size: not complete yet
        }
    }
    ::close(fd);
    return out;
}

// The first `n` characters of UTF-8 text; an empty text when it is not UTF-8.
std::string firstCharacters(const std::string& text, size_t n) {
    // `cut` is the byte where character n + 1 begins. In "añb" with n = 2 the "ñ" takes two bytes,
    // so "b" sets it to 3. The scan goes on after that, because a bad byte anywhere in the text
    // must give an empty result.
    size_t at = 0, count = 0, cut = std::string::npos;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // The lead byte tells the length: 0xC3 shifted right by 5 is 6, hence two bytes. A
        // continuation byte in this place matches none of the patterns and gives 0, which refuses
        // the text.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || at + len > text.size()) return "";
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return "";
        if (count == n && cut == std::string::npos) cut = at;
        at += len;
        ++count;
    }
    // Overlong forms and surrogates are left to the JSON writer, which refuses them ("{}").
    return cut == std::string::npos ? text : text.substr(0, cut);
}

enum class Kind { None, Picture, Note };

// Judges by name alone, in lower case: "GEN-1.PNG" is a picture, "vavore-zadu-limit (1).txt" a
// note and "gen.txt" neither. The contents are looked at later, in deliver().
Kind kindOf(const std::string& fileName) {
    const std::string name = zaduLower(fileName);
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    static const std::set<std::string> images = {"png", "jpg", "jpeg", "webp", "heic"};
    if (images.count(ext) && (begins(name, "ossel-vavore-zadu") || begins(name, "gen"))) return Kind::Picture;
    if (ext == "txt" && begins(name, "vavore-zadu-limit")) return Kind::Note;
    return Kind::None;
}

std::string extOf(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? "" : zaduLower(fileName.substr(dot + 1));
}

// An extension proves nothing about the contents, so the bytes decide. The formats listed here go
// beyond the extensions that kindOf() accepts.
bool isPicture(const std::string& bytes) {
    switch (Img::kind(bytes)) {
        case PictureKind::Png:
        case PictureKind::Jpeg:
        case PictureKind::Webp:
        case PictureKind::Heic:
        case PictureKind::Gif:
        case PictureKind::Bmp:
        case PictureKind::Tiff:
            return true;
        default:
            return false;
    }
}

void deliver(const platform::FolderEntry& entry, Kind kind) {
    HandOver& s = handOver();
    // Marked before it is read, so that a file that turns out to be unreadable or no picture is
    // not tried again at each tick. Renewing `last` gives the watch its full time again.
    s.done.insert(entry.path.string());
    s.last = zaduNow();
    // The pointer alone is not enough: something else may still hold an editor whose window is
    // gone, hence the search in the open list.
    std::shared_ptr<Editor> editor = s.owner.lock();
    // An editor whose window has closed has left the list; it receives nothing.
    const auto& open = Editor::all();
    if (editor && std::find(open.begin(), open.end(), editor) == open.end()) editor.reset();
    if (!editor) editor = AppDelegate::front();
    if (!editor) return;
    if (kind == Kind::Note) {
        // A note that cannot be read, is too large or is not UTF-8 becomes an empty text; the page
        // still learns that the limit was reached. Unlike a picture, the note is then deleted from
        // Downloads.
        const std::string text = firstCharacters(readRegular(entry.path, kMaxNoteBytes).value_or(""), kNoteCharacters);
        std::error_code ignored;
        fs::remove(entry.path, ignored);
        Log::w("Vavore Zadu: the free limit was reached");
        // The "Yusk.SN &&" part makes the call do nothing on a page where that object is not set.
        // toJSON writes the text as a quoted value, so quotes inside the note stay part of it.
        editor->js("Yusk.SN && Yusk.SN.limit(" + toJSON(Dict{{"text", text}}) + ")");
        return;
    }
    auto bytes = readRegular(entry.path, kMaxPictureBytes);
    if (!bytes) return;
    if (!isPicture(*bytes)) {
        Log::w("Vavore Zadu: " + entry.name + " is not a picture");
        return;
    }
    // Taken now, because the log gives the size of the download while the bytes may be replaced
    // below and are moved away at the end.
    const size_t byteCount = bytes->size();
    const std::string ext = extOf(entry.name);
    std::string type = ext == "png" ? "image/png" : ext == "webp" ? "image/webp" : "image/jpeg";
    if (ext == "heic") {
        // The conversion yields new bytes together with their type; the two have to be replaced as
        // a pair, or the page would get a blob labelled wrongly.
        if (auto web = Img::forWeb(*bytes, "heic")) {
            *bytes = std::move(web->first);
            type = web->second;
        }
    }
    Log::w("Vavore Zadu: result " + entry.name + " (" + std::to_string(byteCount / 1024) + " KB)");
    editor->window->make_key_and_order_front();
    platform::desktop().activate();
    const std::string url = editor->blob(std::move(*bytes), type);
    editor->js("Yusk.SN && Yusk.SN.result(" + toJSON(Dict{{"url", url}, {"name", entry.name}}) + ")");
}

// Posts a single delayed tick that posts its successor, so the chain ends as soon as one tick
// declines to go on. If watch 1 is stopped and watch 2 started within an interval, the waiting
// tick of 1 finds number 2 and ends; without the number two chains would run side by side.
void arm(uint64_t number) {
    platform::main_queue().post_after(kInterval, [number] {
        if (handOver().timer != number) return;
        poll();
        // Asked again because poll() may have called stop() when the watch limit ran out.
        if (handOver().timer == number) arm(number);
    });
}

void firstUse() {
    HandOver& s = handOver();
    // When poll() runs before any start, the window opens at this moment, so files already in
    // Downloads are not taken.
    if (!s.since) s.since = s.last = zaduNow();
}

}  // namespace

std::string& defaultURL() {
    static std::string url = "https://gemini.google.com/app";
    return url;
}

Clock& clock() {
    static Clock c;
    return c;
}

fs::path downloads() {
    const HandOver& s = handOver();
    return s.devDownloads ? *s.devDownloads : platform::folder_watch().downloads();
}

fs::path folder() { return downloads() / kFolderName; }

Dict start(Editor& editor, const Dict& files, const std::string& prompt, const std::optional<std::string>& url,
           const std::optional<std::string>& devDir) {
    HandOver& s = handOver();
    firstUse();
    // Stays true when devFolder() refuses the folder; the clipboard is then still left alone, and
    // the folder in use does not change.
    const bool devTest = devDir && is_dev_build();
    if (devTest)
        if (auto dir = devFolder(*devDir)) s.devDownloads = *dir;

    const fs::path dir = folder();
    std::error_code ec;
    // A folder that already exists is no error here. symlink_status, used next, looks at the entry
    // itself, so a link to a folder is seen as a link.
    fs::create_directories(dir, ec);
    // The hand-over folder must be a folder of its own: a link could send the clean-up elsewhere.
    if (!ec && fs::symlink_status(dir, ec).type() != fs::file_type::directory && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return cannotWrite(error_sentence(ec.value()));
    emptyFolder(dir);

    // Anything but a list counts as no pictures; the prompt and the address are still handed over.
    const size_t given = files.is_array() ? files.size() : 0;
    for (size_t i = 0; i < given; ++i) {
        const Dict& f = files[i];
        if (!f.is_object()) continue;
        const auto name = Args::text(f, "name");
        const auto bytes = Args::bytes(f, "b64");
        if (!name || !bytes) continue;
        const auto safe = pictureName(*name);
        if (!safe) continue;
        // The first failed write ends the start before the clipboard, the browser or the watch is
        // touched, so a watch already running goes on with its old owner and window.
        if (auto why = write_atomically(dir / *safe, *bytes)) return cannotWrite(*why);
    }

    if (!prompt.empty() && !devTest) platform::clipboard().set({{"text/plain;charset=utf-8", prompt}});
    Dict opened = Dict{{"ok", true}};
    if (url) opened = OpenAI::openInBrowser(*url, "Vavore Zadu: web app");

    const auto now = zaduNow();
    s.owner = editor.weak_from_this();
    // A start at 12:00:10 accepts files created from 12:00:07 on.
    s.since = now - kEarlier;
    s.last = now;
    s.sizes.clear();
    // With a timer already running, a new start only changes the owner and the window. Arming
    // again would double the ticks.
    if (s.timer == 0) {
        static uint64_t timers = 0;  // numbers stay unique across resets, so a stale tick never matches
        s.timer = ++timers;
        arm(s.timer);
    }
    Log::w("Vavore Zadu: " + std::to_string(given) + " picture(s) handed over" +
           (prompt.empty() ? "" : ", prompt on the clipboard"));
    Dict reply = Dict{{"ok", true}, {"folder", dir.string()}};
    // the hand-over itself went through; the page shows the address when no browser took it
    if (!opened.value("ok", false)) {
        reply["note"] = opened.value("msg", "");
        reply["url"] = opened.value("url", "");
    }
    return reply;
}

void poll() {
    HandOver& s = handOver();
    firstUse();
    const auto now = zaduNow();
    // Counted from the last start or delivery, not from the last tick. stop() sets the number to
    // 0, which arm() notices when this returns.
    if (now - *s.last > kWatchLimit) return stop();
    const auto listing = platform::folder_watch().list(downloads());
    // A listing that fails is passed over; the watch stays on and the next tick tries again.
    if (!listing) return;
    for (const platform::FolderEntry& e : *listing) {
        const std::string path = e.path.string();
        if (s.done.count(path)) continue;
        // A file whose creation time is unknown cannot be placed in the window, so it is skipped
        // like an older one.
        if (!e.regular || !e.created || *e.created < *s.since) continue;
        // A file still at 0 bytes could show the same size twice before its contents arrive, and
        // would then be taken empty.
        if (e.size < 1) continue;
        const Kind kind = kindOf(e.name);
        if (kind == Kind::None) continue;
        if (e.size > (kind == Kind::Note ? kMaxNoteBytes : kMaxPictureBytes)) continue;
        // A file is taken when two successive sightings agree on its size. With 40000 bytes at the
        // first tick, 90000 at the second and 90000 at the third, it is delivered at the third;
        // the second tick is the earliest possible.
        auto seen = s.sizes.find(path);
        if (seen == s.sizes.end() || seen->second != e.size) {
            s.sizes[path] = e.size;
            continue;
        }
        deliver(e, kind);
    }
}

// A tick already posted is not withdrawn; it finds the number changed and does nothing. The list
// of files taken is kept, so a later start does not deliver them again.
void stop() {
    HandOver& s = handOver();
    s.timer = 0;
    s.owner.reset();
}

bool watching() { return handOver().timer != 0; }

std::optional<std::string> addressOf(const Dict& args) {
    // Only a real boolean false keeps the browser closed; a missing "open" or one of another type
    // lets the address be opened.
    auto open = args.find("open");
    if (open != args.end() && open->is_boolean() && !open->get<bool>()) return std::nullopt;
    if (const auto url = Args::filled(args, "url")) {
        // Only web addresses go to the browser; anything else from the page opens nothing.
        const std::string lower = zaduLower(*url);
        // The lengths 8 and 7 are those of the two prefixes, so at least one character must
        // follow. The check uses the lower-case copy, but the address is returned as the page
        // wrote it.
        const bool web = (begins(lower, "https://") && url->size() > 8) || (begins(lower, "http://") && url->size() > 7);
        const bool plain = url->find_first_of(" \t\r\n\\\"<>") == std::string::npos;
        return web && plain ? url : std::nullopt;
    }
    return defaultURL();
}

void install() {
    Bridge::define("sn.start", [](Editor& editor, const Dict& args, const Reply& reply) {
        const auto files = args.find("files");
        reply(start(editor, files != args.end() ? *files : Dict(), Args::text(args, "prompt").value_or(""),
                    addressOf(args), Args::filled(args, "devDir")));
    });
    Bridge::define("sn.stop", [](Editor&, const Dict&, const Reply& reply) {
        stop();
        reply(Dict{{"ok", true}});
    });
    Bridge::define("sn.folder", [](Editor&, const Dict&, const Reply& reply) {
        platform::files().reveal(folder());
        reply(Dict{{"ok", true}});
    });
}

// Forgets the files taken and the developer folder too. A waiting tick then finds number 0 and
// ends.
void reset() {
    handOver() = HandOver{};
    clock() = nullptr;
}

}  // namespace talvora::VavoreZadu
