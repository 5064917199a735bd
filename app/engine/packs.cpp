#include "engine/packs.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/text.h"

namespace talvora::Gen {

const Pack draw{"draw", "text-to-image", "Text to image", "drawing model"};
const Pack up{"upscale", "upscale", "Upscale", "upscaler"};
const Pack sel{"select", "select", "Find and Select", "find-and-select models"};
const Pack sdxl{"sdxl", "sdxl-inpaint", "SDXL Inpainting", "SDXL Inpainting model"};
const Pack zimage{"zimage", "z-image", "Z-Image Turbo", "Z-Image-Turbo model"};
const Pack cut{"cutdepth", "cutdepth", "Cut-out and Depth", "cut-out and depth models"};
const Pack cuthr{"cuthr", "cut-hr", "Cut-out HR", "hair cut-out model"};

const std::vector<Pack>& all() {
    static const std::vector<Pack> packs{draw, up, sel, sdxl, zimage, cut, cuthr};
    return packs;
}

const std::vector<Pack>& others() {
    static const std::vector<Pack> packs{sdxl, zimage};
    return packs;
}

const std::set<std::string>& drawKeys() {
    static const std::set<std::string> keys{"draw", sdxl.key, zimage.key};
    return keys;
}

fs::path usbRoot() {
    // The removable disk's root is the folder above the inpainting model's "models" folder.
    return globals().modelOnUSB.parent_path().parent_path() / "Ossel Brume" / "AI model";
}

fs::path usbDir() { return draw.usb(); }
fs::path dir() { return draw.dir(); }

fs::path Pack::usb() const { return usbRoot() / usbName; }
fs::path Pack::home() const { return globals().modelsDir / dirName; }

fs::path Pack::dir() const {
    const fs::path h = home();
    if (complete(h)) return h;
    const fs::path sys = globals().sysModelsDir / h.filename();
    if (complete(sys)) return sys;
    return h;
}

int64_t fileSize(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

std::optional<int64_t> sizeValue(const Dict& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;  // also NaN
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<Size> nativeSize(const Dict& m) {
    if (!m.is_object()) return std::nullopt;
    const auto it = m.find(kNativeSizeMember);
    if (it == m.end() || !it->is_array() || it->size() != 2) return std::nullopt;
    int side[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
        const Dict& v = (*it)[i];
        if (!v.is_number_integer()) return std::nullopt;
        const double d = v.get<double>();  // unsigned or signed, any width
        if (d < kMinSide || d > kMaxSide) return std::nullopt;
        side[i] = static_cast<int>(d);
    }
    return Size{side[0], side[1]};
}

std::optional<Dict> manifest(const fs::path& folder) {
    const std::optional<std::string> text = read_regular_bytes(folder / "model.json", 1u << 20);
    if (!text) return std::nullopt;
    Dict d = parse_json(*text);
    if (!d.is_object()) return std::nullopt;
    return d;
}

std::vector<File> files(const Dict& m) {
    std::vector<File> out;
    if (!m.is_object()) return out;
    const auto it = m.find("files");
    if (it == m.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (!e.is_object()) return {};
    for (const auto& e : *it) {
        if (e.empty()) continue;
        const auto n = e.find("name");
        const auto b = e.find("bytes");
        if (n == e.end() || !n->is_string() || b == e.end()) continue;
        const auto name = safeName(n->get<std::string>());
        const auto bytes = sizeValue(*b);
        if (!name || !bytes) continue;
        File f;
        f.name = *name;
        f.bytes = *bytes;
        const auto r = e.find("role");
        if (r != e.end() && r->is_string()) f.role = r->get<std::string>();
        out.push_back(std::move(f));
    }
    return out;
}

bool complete(const fs::path& folder) {
    const auto m = manifest(folder);
    if (!m) return false;
    const auto list = files(*m);
    if (list.empty()) return false;
    for (const auto& f : list)
        if (fileSize(folder / f.name) != f.bytes) return false;
    return true;
}

std::optional<fs::path> file(const Pack& p, const std::string& role) {
    const fs::path d = p.dir();
    const auto m = manifest(d);
    if (!m) return std::nullopt;
    for (const auto& f : files(*m))
        if (f.role == role) return d / f.name;
    return std::nullopt;
}

const Pack& pack(const std::optional<std::string>& key) {
    tidy();
    if (key)
        for (const auto& p : all())
            if (p.key == *key) return p;
    return draw;
}

namespace {

void tidyFolder(const fs::path& old) {
    std::error_code ec;
    const auto st = fs::symlink_status(old, ec);
    if (ec || !fs::exists(st)) return;
    uint64_t bytes = 0;
    if (fs::is_directory(st)) {
        for (auto it = fs::recursive_directory_iterator(old, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512u;
        }
    }
    fs::remove_all(old, ec);
    if (!ec) {
        char gb[32];
        std::snprintf(gb, sizeof gb, "%.1f", static_cast<double>(bytes) / 1e9);
        Log::w("the Qwen-Image-Edit model was removed (" + old.string() + ") - " + gb + " GB freed");
    } else {
        Log::w("the Qwen-Image-Edit model could not be removed (" + old.string() + "): " + ec.message());
    }
}

}  // namespace

void tidyNow() { tidyFolder(globals().modelsDir / kOldEditModelDir); }

void tidy() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The folder is read here: the globals are not for other threads to read while they change.
        std::thread([old = globals().modelsDir / kOldEditModelDir] { tidyFolder(old); }).detach();
    });
}

}  // namespace talvora::Gen
