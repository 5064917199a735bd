#include "documents/saving/project_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "platform/main_queue.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/serial_queue.h"
#include "shell/base/text.h"
#include "shell/bridge.h"

namespace talvora::ProjectSave {

namespace fs = std::filesystem;

namespace {

SerialQueue& projectQ() {
    static SerialQueue q("talvora.project.save");
    return q;
}

void addName(std::set<std::string>& keep, const Dict& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !it->get<std::string>().empty()) keep.insert(it->get<std::string>());
}

// The names the folder keeps: those the manifest's layers and "extra" name, those this save sends (as
// sent), the original picture and the manifest.
std::set<std::string> keepSet(const Save& s) {
    std::set<std::string> keep{"original.png", "manifest.json"};
    if (auto layers = s.manifest.find("layers"); layers != s.manifest.end() && layers->is_array())
        for (const Dict& layer : *layers)
            if (layer.is_object()) addName(keep, layer, "file"), addName(keep, layer, "mask");
    if (auto extra = s.manifest.find("extra"); extra != s.manifest.end() && extra->is_array())
        for (const Dict& name : *extra)
            if (name.is_string()) keep.insert(name.get<std::string>());
    for (const auto& [name, _] : s.files) keep.insert(name);
    return keep;
}

// Writes a picture of the folder in place (not atomically), replacing the entry of that name without
// following a link there; failures are silent.
void plainWrite(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::remove(file, ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// "files" as a table of texts; empty when it is anything else.
std::map<std::string, std::string> filesArg(const Dict& args) {
    std::map<std::string, std::string> files;
    auto it = args.find("files");
    if (it == args.end() || !it->is_object()) return files;
    for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return {};
        files.emplace(name, value.get<std::string>());
    }
    return files;
}

void saveProject(Editor& e, const Dict& args, const Reply& reply) {
    const JobRef job = e.job;
    if (!job || !job->projectID || job->projectID->empty() || args.empty()) return reply(fail(kNoProject));
    // The id names one folder inside the projects folder and nothing else.
    if (safeName(*job->projectID) != *job->projectID) return reply(fail(kNoProject));
    auto text = Args::text(args, "manifest");
    if (!text) return reply(fail(kNoProject));
    Dict manifest = parse_json(*text);
    if (!manifest.is_object()) return reply(fail(kNoProject));
    Save save{globals().projectsDir / *job->projectID, std::move(manifest), filesArg(args), e.lastAppliedHash};
    projectQ().async([save = std::move(save), job, name = job->name, reply]() mutable {
        const size_t count = save.files.size();
        const fs::path original = save.folder / "original.png";
        bool ok = false;
        try {
            ok = write(std::move(save));
        } catch (const std::bad_alloc&) {  // pictures too large for this machine's memory
        }
        platform::main_queue().post([job, original] {
            std::error_code ec;
            job->hasOriginal = fs::is_regular_file(original, ec);
        });
        Log::w("saved the layers of " + name + ": " + std::to_string(count) + " file(s), " + (ok ? "ok" : "FAILED"));
        reply(ok ? Dict{{"ok", true}} : fail(kNotKept));
    });
}

}  // namespace

bool write(Save s) {
    std::error_code ec;
    fs::create_directories(s.folder, ec);
    for (const auto& [sent, data] : s.files) {
        auto name = safeName(sent);
        auto bytes = base64Decode(data);
        if (!name || !bytes) continue;
        plainWrite(s.folder / *name, *bytes);
    }
    s.manifest["applied"] = s.applied;
    s.manifest["saved"] = Log::iso_time(std::chrono::system_clock::now());
    const std::set<std::string> keep = keepSet(s);
    std::vector<fs::path> gone;
    for (fs::directory_iterator it(s.folder, ec), end; !ec && it != end; it.increment(ec))
        if (!keep.count(it->path().filename().string())) gone.push_back(it->path());
    for (const fs::path& p : gone) fs::remove_all(p, ec);
    const std::string json = toJSON(s.manifest);
    if (json == "{}" && !s.manifest.empty()) return false;  // the manifest could not be written as JSON
    return !write_atomically(s.folder / "manifest.json", json);
}

void install() { Bridge::define("project.save", saveProject); }

}  // namespace talvora::ProjectSave
