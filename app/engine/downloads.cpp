#include "engine/downloads.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/driver.h"
#include "engine/packs.h"
#include "platform/machine.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/reply.h"
#include "shell/base/text.h"

namespace talvora::ModelDL {

namespace {

std::mutex g_lock;            // guards g_stopAsked and g_current
bool g_stopAsked = false;
std::atomic<bool> g_running{false};
Fetch* g_current = nullptr;

std::mutex g_catalogue_lock;
fs::path g_resources;
std::optional<std::map<std::string, Pack>> g_packs;

std::mutex g_sleep_lock;
std::function<void(std::chrono::seconds)> g_sleeper;

fs::path defaultResources() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : exe.parent_path()) / "resources";
}

std::map<std::string, Pack> readCatalogue(const fs::path& file) {
    const Dict d = parse_json(read_regular_bytes(file, 16u << 20).value_or(""));
    if (!d.is_object()) return {};
    const auto it = d.find(kPacksMember);
    if (it == d.end() || !it->is_object()) return {};
    std::map<std::string, Pack> out;
    for (const auto& [key, p] : it->items()) {
        if (!p.is_object()) return {};
        Pack pack;
        if (const auto dir = p.find("dir"); dir != p.end() && dir->is_string()) pack.dir = dir->get<std::string>();
        if (const auto b = p.find("bundled"); b != p.end() && b->is_array())
            for (const auto& n : *b)
                if (n.is_string()) pack.bundled.insert(n.get<std::string>());
        const auto fl = p.find("files");
        bool allObjects = fl != p.end() && fl->is_array();
        if (allObjects)
            for (const auto& f : *fl) allObjects = allObjects && f.is_object();
        if (allObjects) {
            for (const auto& f : *fl) {
                const auto n = f.find("name");
                const auto b = f.find("bytes");
                if (n == f.end() || !n->is_string() || b == f.end()) continue;
                const auto name = safeName(n->get<std::string>());
                const auto bytes = Gen::sizeValue(*b);
                if (!name || !bytes) continue;
                File file;
                file.name = *name;
                file.bytes = *bytes;
                if (const auto u = f.find("url"); u != f.end() && u->is_string()) file.url = u->get<std::string>();
                if (const auto s = f.find("sha256"); s != f.end() && s->is_string()) {
                    file.sha = s->get<std::string>();
                    for (char& c : file.sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                pack.files.push_back(std::move(file));
            }
        }
        out[key] = std::move(pack);
    }
    return out;
}

const Pack* find(const std::string& key) {
    const auto& all = packs();
    const auto it = all.find(key);
    return it == all.end() ? nullptr : &it->second;
}

void sleepFor(std::chrono::seconds s) {
    std::function<void(std::chrono::seconds)> f;
    {
        std::lock_guard<std::mutex> lock(g_sleep_lock);
        f = g_sleeper;
    }
    if (f)
        f(s);
    else
        std::this_thread::sleep_for(s);
}

uint64_t freeSpace() {
    const auto f = platform::machine().free_bytes(globals().home);
    return f ? *f : UINT64_MAX;
}

void copyFile(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

fs::path res() {
    std::lock_guard<std::mutex> lock(g_catalogue_lock);
    return (g_resources.empty() ? defaultResources() : g_resources) / "models";
}

void setResources(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(g_catalogue_lock);
    g_resources = folder;
    g_packs.reset();
}

const std::map<std::string, Pack>& packs() {
    const fs::path file = res() / "catalog.json";
    std::lock_guard<std::mutex> lock(g_catalogue_lock);
    if (!g_packs) g_packs = readCatalogue(file);
    return *g_packs;
}

bool has(const std::string& key) {
    const Pack* p = find(key);
    return p && !p->files.empty();
}

int64_t total(const std::string& key) {
    const Pack* p = find(key);
    int64_t n = 0;
    if (p)
        for (const auto& f : p->files) n += f.bytes;
    return n;
}

int64_t toFetch(const std::string& key, const fs::path& into) {
    const Pack* p = find(key);
    int64_t n = 0;
    if (p)
        for (const auto& f : p->files)
            if (!p->bundled.count(f.name) && Gen::fileSize(into / f.name) != f.bytes) n += f.bytes;
    return n;
}

bool stopped() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_stopAsked;
}

bool running() { return g_running; }

void cancel() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_stopAsked = true;
    if (g_current) g_current->stop();
}

void setSleeper(std::function<void(std::chrono::seconds)> sleeper) {
    std::lock_guard<std::mutex> lock(g_sleep_lock);
    g_sleeper = std::move(sleeper);
}

std::string hash(const fs::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) throw std::runtime_error("Could not read " + file.filename().string() + ".");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(16 << 20);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(in.get())) throw std::runtime_error("Could not read " + file.filename().string() + ".");
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// ---- one attempt ----------------------------------------------------------------------------------

struct FetchCallbacks {
    static size_t header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Fetch*>(self_);
        const size_t len = size * n;
        const std::string line(data, len);
        if (line != "\r\n" && line != "\n") return len;
        // End of one header block: redirects are followed, the last block is the answer.
        long code = 0;
        curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 300 && code < 400) return len;
        self->status_ = static_cast<int>(code);
        if (code == 206) return len;
        if (code == 200) {
            if (self->have_ >= 1) {
                // The server ignored the range: start the file again.
                std::fflush(self->out_);
                if (::ftruncate(::fileno(self->out_), 0) == 0) std::fseek(self->out_, 0, SEEK_SET);
                self->have_ = 0;
            }
            return len;
        }
        self->err_ = "the server answered " + std::to_string(code);
        return 0;
    }
    static size_t body(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Fetch*>(self_);
        const size_t len = size * n;
        if (self->status_ != 200 && self->status_ != 206) return 0;
        if (std::fwrite(data, 1, len, self->out_) != len) {
            self->err_ = "could not write " + self->to_.filename().string();
            return 0;
        }
        self->have_ += static_cast<int64_t>(len);
        const auto now = std::chrono::steady_clock::now();
        if (self->firstP_ || now - self->lastP_ > std::chrono::milliseconds(250)) {
            self->firstP_ = false;
            self->lastP_ = now;
            if (self->onP_) self->onP_(self->have_);
        }
        return len;
    }
    static int progress(void* self_, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Fetch*>(self_);
        return self->stopFlag_.load() || stopped() ? 1 : 0;
    }
};

void Fetch::stop() { stopFlag_ = true; }

void Fetch::run(std::function<void(int64_t have)> onP) {
    onP_ = std::move(onP);
    std::error_code ec;
    if (!fs::exists(to_, ec)) std::ofstream(to_, std::ios::binary).close();
    have_ = Gen::fileSize(to_);
    if (have_ > bytes_) {
        fs::remove(to_, ec);
        std::ofstream(to_, std::ios::binary).close();
        have_ = 0;
    }
    if (have_ == bytes_) return;
    out_ = std::fopen(to_.c_str(), "r+b");
    if (!out_) throw std::runtime_error("Could not write in " + to_.parent_path().string() + ".");
    std::fseek(out_, 0, SEEK_END);

    CURL* c = curl_easy_init();
    curl_ = c;
    curl_slist* headers = nullptr;
    const std::string range = std::to_string(have_) + "-";
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TALVORA (Mac; Corvane)");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // no byte for 60 s ends the attempt
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 86400L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (have_ > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &FetchCallbacks::header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FetchCallbacks::body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &FetchCallbacks::progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_current = this;
    }
    const CURLcode rc = curl_easy_perform(c);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_current = nullptr;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    curl_ = nullptr;
    std::fclose(out_);
    out_ = nullptr;

    if (stopped()) throw Gen::Failure("stopped");
    if (!err_.empty()) throw std::runtime_error(err_);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    if (have_ == bytes_) return;
    throw std::runtime_error(std::to_string(have_) + " of " + std::to_string(bytes_) + " bytes arrived");
}

// ---- the download ----------------------------------------------------------------------------------

void download(const std::string& key, const fs::path& into, const std::function<void(double)>& progress) {
    static const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)curl_ready;
    const Pack* pack = find(key);
    if (!pack) throw Gen::Failure("TALVORA has no download for this model.");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_stopAsked = false;
    }
    g_running = true;
    struct Done {
        ~Done() { g_running = false; }
    } done_guard;

    const int64_t need = toFetch(key, into);
    const uint64_t avail = freeSpace();
    if (static_cast<double>(avail) < static_cast<double>(need) + 2e9) {
        throw Gen::Failure("This Mac needs " + std::to_string(need / 1000000000 + 2) + " GB free for this download - it has " +
                           std::to_string(avail / 1000000000) + " GB.");
    }
    std::error_code ec;
    if (fs::create_directories(into, ec); ec)
        throw Gen::Failure("Could not download the model. " + talvora::folder_failure(into, ec));
    if (!pack->dir.empty()) fs::remove(into / "model.json", ec);

    const double denom = need < 1 ? 1.0 : static_cast<double>(need);
    int64_t doneBytes = 0;
    for (const auto& f : pack->files) {
        const fs::path target = into / f.name;
        if (pack->bundled.count(f.name)) {
            const fs::path src = res() / pack->dir / f.name;
            if (!fs::exists(src, ec)) throw Gen::Failure(f.name + " is missing from TALVORA.app - install TALVORA again.");
            if (f.name == "model.json") continue;
            fs::remove(target, ec);
            copyFile(src, target);
            continue;
        }
        if (Gen::fileSize(target) == f.bytes) continue;
        if (!f.url) throw Gen::Failure(f.name + " has no download address.");
        fs::path part = target;
        part += ".part";
        if (stopped()) throw Gen::Failure("stopped");
        for (int attempt = 1;; ++attempt) {
            try {
                Fetch fetch(*f.url, part, f.bytes);
                fetch.run([&](int64_t have) {
                    if (progress) progress(static_cast<double>(doneBytes + have) / denom);
                });
                break;
            } catch (const Gen::Failure&) {
                throw;
            } catch (const std::exception& e) {
                if (stopped()) throw Gen::Failure("stopped");
                if (attempt == 4)
                    throw Gen::Failure(std::string("The download stopped (") + e.what() +
                                       "). Check the internet and try again - it goes on from where it stopped.");
                sleepFor(std::chrono::seconds(attempt * 3));
                if (stopped()) throw Gen::Failure("stopped");
            }
        }
        if (!f.sha.empty() && hash(part) != f.sha) {
            fs::remove(part, ec);
            throw Gen::Failure(f.name + " arrived damaged and was removed. Try again.");
        }
        fs::remove(target, ec);
        fs::rename(part, target);
        doneBytes += f.bytes;
        if (progress) progress(static_cast<double>(doneBytes) / denom);
    }
    if (!pack->dir.empty()) {
        copyFile(res() / pack->dir / "model.json", into / "model.json");
        std::set<std::string> keep{"model.json"};
        for (const auto& f : pack->files) keep.insert(f.name);
        for (auto it = fs::directory_iterator(into, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
            if (!keep.count(name) && !part) {
                std::error_code e2;
                fs::remove_all(it->path(), e2);
            }
        }
    }
    Log::w("model pack " + key + " downloaded (" + std::to_string(need / 1000000) + " MB) into " + into.string());
}

}  // namespace talvora::ModelDL
