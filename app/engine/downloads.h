// Model pack downloads from the catalogue "catalog.json" in the resource folder's "models" folder.
//
// `download` fetches one catalogue entry into a folder, file by file: a file already of its listed size
// is kept, a partial file ("<name>.part") is resumed with a range request, every finished file is tested
// against its SHA-256 before it takes its name, files marked "bundled" are copied from the resource
// folder, and a pack with a "dir" gets its manifest last (removed first), so that a half-done download
// never looks complete. A failed attempt at a file is tried again after 3, 6 and 9 seconds; a cancel
// ends the download with "stopped" and keeps the ".part" file. One download runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora::ModelDL {

namespace fs = std::filesystem;

struct File {
    std::string name;
    std::optional<std::string> url;
    int64_t bytes = 0;
    std::string sha;  // lower-case hex, or empty: not tested
};

struct Pack {
    std::string dir;
    std::vector<File> files;
    std::set<std::string> bundled;
};

// The catalogue member that maps pack keys to packs.
inline constexpr const char* kPacksMember = "packs";

// The resource folder's "models" folder. `setResources` points it elsewhere and forgets the catalogue
// read so far (the application at start, tests).
fs::path res();
void setResources(const fs::path& resourceFolder);
const std::map<std::string, Pack>& packs();

bool has(const std::string& key);
int64_t total(const std::string& key);
int64_t toFetch(const std::string& key, const fs::path& into);

// Blocks until done; throws Gen::Failure with a sentence, or the system's error.
void download(const std::string& key, const fs::path& into, const std::function<void(double)>& progress);
void cancel();
bool running();
bool stopped();

// SHA-256 of a file's contents in lower-case hex; throws when it cannot be read.
std::string hash(const fs::path& file);

// How the waits between attempts are spent (tests record them instead of sleeping).
void setSleeper(std::function<void(std::chrono::seconds)> sleeper);

// One attempt at one file into its ".part" file.
class Fetch {
public:
    Fetch(std::string url, fs::path to, int64_t bytes) : url_(std::move(url)), to_(std::move(to)), bytes_(bytes) {}
    // Throws Gen::Failure "stopped" when a stop was asked, else the attempt's failure.
    void run(std::function<void(int64_t have)> onP);
    void stop();
    int status() const { return status_; }

private:
    friend struct FetchCallbacks;
    std::string url_;
    fs::path to_;
    int64_t bytes_;
    std::FILE* out_ = nullptr;
    int64_t have_ = 0;
    std::string err_;
    int status_ = 0;
    std::function<void(int64_t)> onP_;
    void* curl_ = nullptr;
    std::atomic<bool> stopFlag_{false};
    std::chrono::steady_clock::time_point lastP_{};
    bool firstP_ = true;
};

}  // namespace talvora::ModelDL
