#include "shell/scheme.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/platform_words.h"
#include "shell/base/read_file.h"
#include "shell/base/text.h"
#include "shell/editor.h"
#include "shell/job.h"

namespace talvora {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::bytes_of;
using platform::SchemeResponse;

namespace {

const char* kNotFoundBody = "Not found";

// A read-only mapping of a whole regular file.
class MappedFile : public Bytes {
public:
    MappedFile(void* data, size_t size) : data_(data), size_(size) {}
    ~MappedFile() override { ::munmap(data_, size_); }
    const char* data() const override { return static_cast<const char*>(data_); }
    size_t size() const override { return size_; }

private:
    void* data_;
    size_t size_;
};

std::shared_ptr<const Bytes> mapFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::shared_ptr<const Bytes> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            out = bytes_of("");
        } else {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) out = std::make_shared<MappedFile>(p, static_cast<size_t>(st.st_size));
        }
    }
    ::close(fd);
    return out;
}

// The whole of a regular file (never a device or a pipe, which could block).
std::optional<std::string> readFile(const fs::path& file) {
    return read_regular_bytes(file, static_cast<size_t>(Job::kMaxFileBytes));
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string decodedOr(const std::string& rest) { return percentDecode(rest).value_or(rest); }

// True when `inner` lies strictly below `outer` (both normalised), compared by components.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator of the folder
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

// Serves the answer, or says the rule passes the request on.
struct Found {
    std::shared_ptr<const Bytes> body;
    std::string type;
};
using Outcome = std::optional<std::optional<Found>>;  // nothing: pass on; empty inner: not found
const Outcome kPass = std::nullopt;
const Outcome kNotFound = std::optional<Found>();
Outcome found(std::shared_ptr<const Bytes> body, std::string type) {
    if (!body) return kNotFound;
    return std::optional<Found>(Found{std::move(body), std::move(type)});
}

SchemeResponse respond(const std::string& path, const std::optional<Found>& f) {
    SchemeResponse r;
    if (f) {
        r.status = 200;
        r.body = f->body;
        r.headers = {{"Content-Type", f->type},
                     {"Content-Length", std::to_string(f->body->size())},
                     {"Cache-Control", startsWith(path, "/sym/") ? "max-age=31536000" : "no-store"}};
    } else {
        r.status = 404;
        r.body = bytes_of(kNotFoundBody);
        r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Content-Length", std::to_string(r.body->size())},
                     {"Cache-Control", "no-store"}};
    }
    return r;
}

std::optional<std::pair<std::string, std::string>> passThroughForWeb(const std::string& bytes, const std::string& ext) {
    std::string e = ext;
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::map<std::string, std::string> types = {
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}};
    auto it = types.find(e);
    if (it == types.end()) return std::nullopt;
    return std::make_pair(bytes, it->second);
}

}  // namespace

std::optional<std::string> percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

Scheme::Scheme() : web(webFolder()) {}

fs::path& Scheme::webFolder() {
    static fs::path folder;
    return folder;
}

SchemeServices& Scheme::services() {
    static SchemeServices s;
    return s;
}

std::string Scheme::typeOf(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"wasm", "application/wasm"},
        {"css", "text/css; charset=utf-8"},  {"png", "image/png"},
        {"svg", "image/svg+xml"},            {"json", "application/json"},
    };
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

SchemeResponse Scheme::answer(const std::string& path) {
    const std::shared_ptr<Editor> e = editor.lock();
    const SchemeServices& svc = services();
    std::vector<std::function<Outcome()>> rules = {
        // The job's picture, prepared for the page once.
        [&]() -> Outcome {
            if (!startsWith(path, "/job/") || !e || !e->job) return kPass;
            Job& job = *e->job;
            if (job.image.empty() && job.imageURL) {
                if (auto bytes = readFile(*job.imageURL)) {
                    std::string ext = job.imageURL->extension().string();
                    if (!ext.empty()) ext.erase(0, 1);
                    auto web = svc.forWeb ? svc.forWeb(*bytes, ext) : passThroughForWeb(*bytes, ext);
                    if (web) {
                        job.image = std::move(web->first);
                        job.mime = std::move(web->second);
                    }
                }
            }
            if (job.image.empty()) return kNotFound;
            return found(bytes_of(job.image), job.mime);
        },
        // A file of the job's project.
        [&]() -> Outcome {
            if (!startsWith(path, "/project/") || !e || !e->job || !e->job->projectID) return kPass;
            auto name = safeName(decodedOr(path.substr(9)));
            if (!name) return kPass;
            auto bytes = readFile(globals().projectsDir / *e->job->projectID / *name);
            if (!bytes) return kNotFound;
            std::string lower = *name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::string type = endsWith(lower, ".png")                                ? "image/png"
                                     : endsWith(lower, ".jpg") || endsWith(lower, ".jpeg") ? "image/jpeg"
                                                                                           : "application/json";
            return found(bytes_of(std::move(*bytes)), type);
        },
        // A blob the editor handed to its page.
        [&]() -> Outcome {
            if (!startsWith(path, "/tmp/") || !e) return kPass;
            auto it = e->blobs.find(path.substr(5));
            if (it == e->blobs.end()) return kPass;
            return found(bytes_of(it->second.first), it->second.second);
        },
        // A layer picture of an opened Photoshop document.
        [&]() -> Outcome {
            if (!startsWith(path, "/psd/")) return kPass;
            auto name = safeName(decodedOr(path.substr(5)));
            if (!name || !e || !e->job) return kPass;
            auto it = e->job->psdFiles.find(*name);
            if (it == e->job->psdFiles.end()) return kPass;
            return found(bytes_of(it->second), "image/png");
        },
        // A symbol picture.
        [&]() -> Outcome {
            if (!startsWith(path, "/sym/")) return kPass;
            std::string rest = path.substr(5);
            for (size_t at; (at = rest.find(".png")) != std::string::npos;) rest.erase(at, 4);
            auto png = svc.symbol ? svc.symbol(decodedOr(rest), 96) : std::nullopt;
            if (!png) return kNotFound;
            return found(bytes_of(std::move(*png)), "image/png");
        },
        // The page's inpainting model.
        [&]() -> Outcome {
            if (path != "/model/lama.onnx") return kPass;
            return found(mapFile(lamaFile()), "application/octet-stream");
        },
        // Files of the cut-out packs.
        [&]() -> Outcome {
            if (!startsWith(path, "/pack/")) return kPass;
            std::vector<std::string> pieces;
            std::stringstream ss(path);
            for (std::string piece; std::getline(ss, piece, '/');)
                if (!piece.empty()) pieces.push_back(piece);
            if (pieces.size() != 3) return kNotFound;
            auto name = safeName(decodedOr(pieces[2]));
            if (!name || (pieces[1] != "cutdepth" && pieces[1] != "cuthr") || !svc.packDir) return kNotFound;
            auto dir = svc.packDir(pieces[1]);
            if (!dir) return kNotFound;
            return found(mapFile(*dir / *name), endsWith(*name, ".json") ? "application/json" : "application/octet-stream");
        },
        // Files of the find-and-select pack.
        [&]() -> Outcome {
            if (!startsWith(path, "/fs/")) return kPass;
            auto name = safeName(decodedOr(path.substr(4)));
            if (!name) return kPass;
            auto dir = svc.packDir ? svc.packDir("sel") : std::nullopt;
            if (!dir) return kNotFound;
            const std::string type = endsWith(*name, ".json")  ? "application/json"
                                     : endsWith(*name, ".txt") ? "text/plain; charset=utf-8"
                                                               : "application/octet-stream";
            return found(mapFile(*dir / *name), type);
        },
        // A system font the web view cannot reach by itself.
        [&]() -> Outcome {
            if (!startsWith(path, "/font/")) return kPass;
            const std::string rest = path.substr(6);
            auto data = svc.font ? svc.font(decodedOr(rest)) : std::nullopt;
            if (!data) {
                Log::w("font not found: " + rest);
                return kNotFound;
            }
            return found(bytes_of(std::move(*data)), "font/sfnt");
        },
        // The table of this system's words for the page's texts.
        [&]() -> Outcome {
            if (path != "/platform-words.json") return kPass;
            return found(bytes_of(platform_words_json()), "application/json");
        },
        // A file of the web folder, never one outside it.
        [&]() -> Outcome {
            const std::string rel = (path.empty() || path == "/") ? "index.html" : path.substr(path[0] == '/' ? 1 : 0);
            const fs::path root = web.lexically_normal();
            const fs::path file = fs::path(root.string() + "/" + rel).lexically_normal();
            if (root.empty() || !inside(file, root)) return kNotFound;
            std::error_code ec;
            const fs::path realRoot = fs::canonical(root, ec);
            if (ec) return kNotFound;
            const fs::path realFile = fs::canonical(file, ec);
            if (ec || !inside(realFile, realRoot)) return kNotFound;
            auto bytes = readFile(realFile);
            if (!bytes) return kNotFound;
            return found(bytes_of(std::move(*bytes)), typeOf(file));
        },
    };
    for (auto& rule : rules) {
        Outcome o = rule();
        if (o) return respond(path, *o);
    }
    return respond(path, std::nullopt);
}

}  // namespace talvora
