#include "services/sync/sync.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/main_queue.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/serial_queue.h"
#include "shell/bridge.h"
#include "shell/editor.h"

namespace talvora::Sync {

namespace {

using namespace std::chrono_literals;

struct State {
    std::mutex mutex;
    Sources sources;
    std::optional<std::string> device;
    std::optional<std::vector<fs::path>> bases;
    bool watching = false;
};

State& state() {
    static State s;
    return s;
}

std::atomic<uint64_t> g_watchGeneration{0};
// The stamps of the last check; read and written on `q` only.
std::optional<std::map<std::string, std::string>> g_seen;

std::string sentence(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return error_sentence(ec.value());
    std::string s = ec.message();
    if (!s.empty() && s.back() != '.') s += '.';
    return s;
}

bool validUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// The whole file as bytes: a regular file (not a link: a shared place could point one anywhere) of at
// most `cap` bytes, opened without waiting.
ReadFile readFile(const fs::path& file, size_t cap = kMaxSnapshot) {
    return read_regular_file(file, {cap, false});
}

std::optional<std::string> readBytes(const fs::path& file) { return readFile(file).bytes; }

// Other computers' snapshots of one shared place read within the pull's bounds; what is passed over
// goes into `refused` as phrases.
class Budget {
public:
    explicit Budget(std::vector<std::string>& refused) : refused_(refused) {}

    struct Taken {
        std::optional<std::string> text;
        bool bounded = false;  // a bound stopped it (said in `refused`)
    };

    // The snapshot's text, or nothing; `place` names the shared place in the phrases.
    Taken take(const fs::path& file, const std::string& place) {
        if (read_ >= kMaxSnapshots) {
            ++passed_;
            place_ = place;
            return {std::nullopt, true};
        }
        ++read_;
        const std::string name = file.stem().string();
        const size_t left = kMaxPullBytes - used_;
        const ReadFile r = readFile(file, std::min(kMaxSnapshot, left));
        if (r.failure == ReadFile::Failure::TooLarge) {
            struct stat st {};
            const bool large = ::lstat(file.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxSnapshot;
            refused_.push_back(large ? name + " (" + place + ") is larger than " + size_words(kMaxSnapshot) +
                                           " and was not read"
                                     : name + " (" + place + ") was not read: one check reads at most " +
                                           size_words(kMaxPullBytes) + " of presets");
            return {std::nullopt, true};
        }
        if (!r.bytes || !validUTF8(*r.bytes)) return {};
        used_ += r.bytes->size();
        return {r.bytes, false};
    }

    // Says how many snapshots of the place were passed over by count; the next place counts anew.
    void endPlace() {
        if (passed_)
            refused_.push_back(std::to_string(passed_) + (passed_ == 1 ? " more snapshot in " : " more snapshots in ") +
                               place_ + " not read (at most " + std::to_string(kMaxSnapshots) + " are read)");
        passed_ = 0;
        read_ = 0;
    }

private:
    std::vector<std::string>& refused_;
    size_t used_ = 0, read_ = 0, passed_ = 0;
    std::string place_;
};

std::string joined(const std::vector<std::string>& phrases) {
    std::string out;
    for (const std::string& p : phrases) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// The folder's entries sorted by name; an unreadable folder sets `ec`.
std::vector<fs::path> listing(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::path> out;
    ec.clear();
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    if (ec) out.clear();
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> listing(const fs::path& folder) {
    std::error_code ec;
    return listing(folder, ec);
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool isLink(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// Writes this computer's snapshot to the disk, unless the disk's folders are links that would lead the
// write somewhere else.
Written writeToDisk(std::string_view data) {
    if (isLink(usbRoot()) || isLink(usbDir())) return {kDiskLink, false};
    return write(data, usbDir() / mine(), true);
}

bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string stampOf(const fs::path& file) {
    struct stat st {};
    char text[64];
    if (::stat(file.c_str(), &st) == 0)
        std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                      static_cast<long>(st.st_mtim.tv_nsec));
    else
        std::snprintf(text, sizeof text, "%s", "-62135769600");  // the distant past
    std::string s = text;
    if (cloudOnlyTest()(file)) s += " cloud";
    return s;
}

// Flushes a folder's entries (a rename in it) to the device.
std::optional<std::string> flushFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_sentence(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) return error_sentence(err);  // EINVAL: the file system cannot flush folders
    return std::nullopt;
}

// Reads the file once in the background so that a cloud drive fetches it.
void fetchLater(const fs::path& file) {
    std::thread([file] { (void)readBytes(file); }).detach();
}

// Runs `work` on `q` and answers its result, or nothing when `limit` passes first (the work still runs
// to its end; its result is then dropped).
template <class T>
std::optional<T> timed(std::chrono::milliseconds limit, std::function<T()> work) {
    struct Box {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    q().async([box, work = std::move(work)] {
        T result = work();
        {
            std::lock_guard<std::mutex> lock(box->mutex);
            box->value = std::move(result);
        }
        box->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(box->mutex);
    box->cv.wait_for(lock, limit, [&] { return box->value.has_value(); });
    return box->value;
}

void signalPages(const Editor* except) {
    for (const std::shared_ptr<Editor>& e : std::vector<std::shared_ptr<Editor>>(Editor::all()))
        if (e.get() != except) e->js(kSignal);
}

// Configured sync folder of the onedrive client ("sync_dir" in ~/.config/onedrive/config).
std::optional<fs::path> configuredOneDrive() {
    const fs::path home = globals().home;
    std::istringstream in(read_regular_bytes(home / ".config" / "onedrive" / "config", 1u << 20).value_or(""));
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        const size_t key = line.find_first_not_of(" \t");
        if (key == std::string::npos || line[key] == '#' || line.compare(key, 8, "sync_dir") != 0) continue;
        size_t at = line.find_first_not_of(" \t", key + 8);
        if (at == std::string::npos || line[at] != '=') continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line[at] != '"') continue;
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos) continue;
        std::string value = line.substr(at + 1, end - at - 1);
        if (value == "~" || value.rfind("~/", 0) == 0) value = (home / value.substr(value.size() > 1 ? 2 : 1)).string();
        if (!value.empty() && value.front() == '/') found = fs::path(value).lexically_normal();
    }
    return found;
}

}  // namespace

std::string noUSB() { return std::string("the ") + kVolume + " USB is not plugged in"; }

std::string unreadable(const std::string& fileName) {
    return "the presets file " + fileName + " on it could not be read";
}

void use(const Sources& sources) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sources = sources;
}

std::vector<fs::path>& mountBases() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.bases) {
        std::vector<fs::path> bases;
        std::string user;
        if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) user = pw->pw_name;
        if (user.empty())
            if (const char* u = std::getenv("USER"); u) user = u;
        if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
            bases.push_back(fs::path("/media") / user);
            bases.push_back(fs::path("/run/media") / user);
        }
        // The folder the model packs are installed from lives on the same disk.
        const fs::path shared = globals().modelOnUSB.parent_path().parent_path().parent_path();
        if (std::find(bases.begin(), bases.end(), shared) == bases.end()) bases.push_back(shared);
        s.bases = std::move(bases);
    }
    return *s.bases;
}

std::function<bool(const fs::path&)>& cloudOnlyTest() {
    static std::function<bool(const fs::path&)> test = [](const fs::path&) { return false; };
    return test;
}

std::chrono::milliseconds& oneDriveWait() {
    static std::chrono::milliseconds wait = 6000ms;
    return wait;
}

void reset() {
    q().drain();
    usbQ().drain();
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().device.reset();
        state().watching = false;
    }
    ++g_watchGeneration;
    q().sync([] { g_seen.reset(); });
}

std::string deviceId(const std::string& name, const std::string& uuid) {
    std::string normal = name;
    if (utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()))) {
        normal = reinterpret_cast<const char*>(nfc);
        std::free(nfc);
    }
    std::string kept;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(normal.size());
    // A file name holds at most 255 bytes: the name part stays well below that.
    while (left > 0 && kept.size() < 200) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            kept += '-';
            n = 1;
        } else {
            const auto cat = utf8proc_category(cp);
            const bool keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                              (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cp == ' ' ||
                              cp == '-' || cp == '_';
            if (keep)
                kept.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            else
                kept += '-';
        }
        p += n;
        left -= n;
    }
    const size_t first = kept.find_first_not_of(' ');
    kept = first == std::string::npos ? std::string() : kept.substr(first, kept.find_last_not_of(' ') - first + 1);
    if (kept.empty()) kept = "Mac";
    std::string tail;
    for (char c : uuid)
        if (c != '-' && tail.size() < 6) tail += c;
    // Only letters and digits of a UUID may reach a file name.
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        tail.clear();
    return tail.empty() ? kept : kept + "-" + tail;
}

const std::string& device() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.device) {
        const platform::Identity* id = s.sources.identity;
        s.device = deviceId(id ? id->computer_name() : std::string(), id ? id->machine_uuid() : std::string());
    }
    return *s.device;
}

std::string mine() { return device() + ".json"; }

bool isOther(const fs::path& file) {
    const std::string name = file.filename().string();
    return file.extension() == ".json" && !name.empty() && name.front() != '.' && name != mine();
}

std::optional<fs::path> oneDrive() {
    if (auto configured = configuredOneDrive(); configured && isFolder(*configured)) return configured;
    std::optional<fs::path> best;
    for (const fs::path& entry : listing(globals().home)) {
        const std::string name = entry.filename().string();
        if (name.rfind("OneDrive", 0) != 0 || name.find("SharedLibraries") != std::string::npos || !isFolder(entry))
            continue;
        if (!best || name.size() < best->filename().string().size()) best = entry;
    }
    return best;
}

std::optional<fs::path> dir() {
    auto root = oneDrive();
    if (!root) return std::nullopt;
    return *root / kFolder;
}

fs::path usbRoot() {
    const std::vector<fs::path> bases = mountBases();
    for (const fs::path& base : bases)
        if (present(base / kVolume / kApp)) return base / kVolume / kApp;
    return (bases.empty() ? fs::path("/media") : bases.front()) / kVolume / kApp;
}

fs::path usbDir() { return usbRoot() / "Presets"; }
bool usbHere() { return present(usbRoot()); }
fs::path localDir() { return globals().supportDir; }
fs::path localFile() { return localDir() / kLocalFile; }
fs::path pendingFile() { return localDir() / kPendingFile; }
bool usbPending() { return present(pendingFile()); }

Written write(std::string_view data, const fs::path& target, bool flush) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return {sentence(ec), false};
    if (!cloudOnlyTest()(target)) {
        struct stat st {};
        // Same size first, so that a different file is never read whole.
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size())
            if (auto old = readBytes(target); old && *old == data) return {"ok", false};
    }
    if (auto error = write_atomically(target, data)) return {*error, false};
    if (auto error = flushFolder(target.parent_path()); error && flush) return {*error, true};
    return {"ok", true};
}

namespace {

// The places that are not set up on this computer (no disk plugged in, no OneDrive folder): not failures.
Dict absentPlaces(const std::string& usb, const std::string& onedrive) {
    Dict absent = Dict::array();
    if (usb == noUSB()) absent.push_back("usb");
    if (onedrive == kNoFolder) absent.push_back("onedrive");
    return absent;
}

}  // namespace

Dict push(const std::string& bytes) {
    // What the other computers would not read is not written either.
    if (bytes.size() > kMaxSnapshot)
        return Dict{{"ok", false},
                    {"msg", "The presets are larger than " + size_words(kMaxSnapshot) + ", so they were not synced."},
                    {"changed", false},
                    {"device", device()}};
    const Written local = write(bytes, localFile(), false);
    const Written usb = usbHere() ? writeToDisk(bytes) : Written{noUSB(), false};
    std::error_code ec;
    // The disk gets the local copy when it comes back, so a local copy that missed this push must not
    // be taken: it could be older than what the disk holds.
    if (usb.status == "ok" || local.status != "ok") {
        fs::remove(pendingFile(), ec);
    } else if (!present(pendingFile())) {
        fs::create_directories(localDir(), ec);
        (void)write_atomically(pendingFile(), "");
    }
    const std::string name = mine();
    const Written cloud = timed<Written>(oneDriveWait(), [bytes, name] {
                              auto d = dir();
                              if (!d) return Written{kNoFolder, false};
                              return write(bytes, *d / name, false);
                          }).value_or(Written{kSlow, false});
    Dict reply{{"ok", usb.status == "ok" || cloud.status == "ok"},
               {"usb", usb.status},
               {"onedrive", cloud.status},
               {"usbPending", usbPending()},
               {"changed", local.wrote || usb.wrote || cloud.wrote},
               {"device", device()},
               {"absent", absentPlaces(usb.status, cloud.status)}};
    // This computer's own copy is what a pending disk copy takes later: its failure is said.
    if (local.status != "ok") reply["local"] = local.status;
    return reply;
}

Dict pull() {
    Dict files = Dict::array();
    std::vector<std::string> refused;
    const ReadFile own = readFile(localFile());
    if (own.bytes && validUTF8(*own.bytes))
        files.push_back(Dict{{"name", "this Mac"}, {"via", "this Mac"}, {"json", *own.bytes}});
    else if (own.failure == ReadFile::Failure::TooLarge)
        refused.push_back("this computer's copy is larger than " + size_words(kMaxSnapshot) + " and was not read");
    // Shared by both places; the OneDrive half runs on `q` while this thread waits for it.
    auto budget = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    auto shared = std::make_shared<Budget>(budget->second);
    std::string usb = noUSB();
    if (usbHere()) {
        usb = "ok";
        std::lock_guard<std::mutex> lock(budget->first);
        for (const fs::path& file : listing(usbDir())) {
            if (!isOther(file)) continue;
            const Budget::Taken taken = shared->take(file, "USB");
            if (taken.bounded) continue;
            const Dict parsed = taken.text ? parse_json(*taken.text) : Dict();
            if (parsed.is_object() && parsed.contains("app") && parsed["app"] == kApp)
                files.push_back(Dict{{"name", file.stem().string()}, {"via", "USB"}, {"json", *taken.text}});
            else
                usb = unreadable(file.filename().string());
        }
        shared->endPlace();
    }
    using Found = std::pair<Dict, std::string>;
    const Found cloud = timed<Found>(oneDriveWait(), [budget, shared] {
                            std::lock_guard<std::mutex> lock(budget->first);
                            auto root = oneDrive();
                            if (!root) return Found{Dict::array(), kNoFolder};
                            const fs::path d = *root / kFolder;
                            if (!present(d)) return Found{Dict::array(), "ok"};
                            std::error_code ec;
                            const std::vector<fs::path> entries = listing(d, ec);
                            if (ec) return Found{Dict::array(), sentence(ec)};
                            Found found{Dict::array(), "ok"};
                            for (const fs::path& file : entries) {
                                if (!isOther(file)) continue;
                                if (cloudOnlyTest()(file)) {
                                    fetchLater(file);
                                    continue;
                                }
                                if (auto taken = shared->take(file, "OneDrive"); taken.text)
                                    found.first.push_back(Dict{
                                        {"name", file.stem().string()}, {"via", "OneDrive"}, {"json", *taken.text}});
                            }
                            shared->endPlace();
                            return found;
                        }).value_or(Found{Dict::array(), kSlow});
    for (const Dict& f : cloud.first) files.push_back(f);
    {
        // A OneDrive half that is still running adds nothing more to this reply.
        std::unique_lock<std::mutex> lock(budget->first, std::try_to_lock);
        if (lock.owns_lock()) refused.insert(refused.end(), budget->second.begin(), budget->second.end());
    }
    Dict reply{{"ok", usb == "ok" || cloud.second == "ok"},
               {"files", files},
               {"usb", usb},
               {"onedrive", cloud.second},
               {"usbPending", usbPending()},
               {"device", device()},
               {"absent", absentPlaces(usb, cloud.second)}};
    if (!refused.empty()) reply["refused"] = joined(refused);
    return reply;
}

std::map<std::string, std::string> stamps() {
    std::map<std::string, std::string> out;
    if (auto root = oneDrive())
        for (const fs::path& file : listing(*root / kFolder))
            if (isOther(file)) out["OneDrive/" + file.filename().string()] = stampOf(file);
    if (usbHere()) {
        out["USB"] = "in";
        for (const fs::path& file : listing(usbDir()))
            if (isOther(file)) out["USB/" + file.filename().string()] = stampOf(file);
    }
    return out;
}

void check() {
    std::map<std::string, std::string> now = stamps();
    if (now.count("USB") && usbPending()) {
        if (auto bytes = readBytes(localFile()); bytes && writeToDisk(*bytes).status == "ok") {
            std::error_code ec;
            fs::remove(pendingFile(), ec);
            Log::w(kPendingCopied);
        }
    }
    std::optional<std::map<std::string, std::string>> previous = std::move(g_seen);
    g_seen = now;
    if (previous && *previous != now) platform::main_queue().post([] { signalPages(nullptr); });
}

namespace {

void tick(uint64_t generation) {
    if (generation != g_watchGeneration) return;
    q().async(check);
    platform::main_queue().post_after(30s, [generation] { tick(generation); });
}

}  // namespace

void watch() {
    Sources sources;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().watching) return;
        state().watching = true;
        sources = state().sources;
    }
    const uint64_t generation = ++g_watchGeneration;
    platform::main_queue().post_after(20s, [generation] { tick(generation); });
    if (sources.activity)
        sources.activity->watch([generation] {
            if (generation == g_watchGeneration) q().async(check);
        });
    if (sources.volumes)
        sources.volumes->watch([generation](const platform::VolumeEvent&) {
            platform::main_queue().post_after(2s, [generation] {
                if (generation == g_watchGeneration) q().async(check);
            });
        });
}

SerialQueue& q() {
    static SerialQueue queue("ossel.sync");
    return queue;
}

SerialQueue& usbQ() {
    static SerialQueue queue("ossel.sync.usb");
    return queue;
}

void install() {
    Bridge::define("sync.push", [](Editor& e, const Dict& args, const Reply& reply) {
        const std::string json = Args::text(args, "json").value_or("{}");
        std::weak_ptr<Editor> sender = e.weak_from_this();
        usbQ().async([json, reply, sender] {
            const Dict r = push(json);
            reply(r);
            if (r["changed"] == true)
                platform::main_queue().post([sender] {
                    const std::shared_ptr<Editor> from = sender.lock();
                    signalPages(from ? from.get() : nullptr);
                });
        });
    });
    Bridge::define("sync.pull", [](Editor&, const Dict&, const Reply& reply) {
        usbQ().async([reply] { reply(pull()); });
    });
}

}  // namespace talvora::Sync
