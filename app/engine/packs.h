// Model packs: one folder per pack holding its files and a manifest "model.json" that lists every file
// with its exact size (member "bytes") and the role it plays ("role", the engine option that receives
// its path: "model", "llm", "tokenizer" for a prompt encoder's tokenizer.json, and so on).
//
// A pack is looked for in the user's models folder, then in the machine-wide one; the removable-disk
// folder is never used directly (a pack there must be installed first). Nothing is cached: every call
// reads the manifests and file sizes again. No function throws; any file-system or JSON failure counts
// as "not there".
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/base/reply.h"

namespace talvora::Gen {

namespace fs = std::filesystem;

struct Pack {
    std::string key;       // the engine's name for it, the catalogue key, what the page sends
    std::string dirName;   // folder name in the models folder
    std::string usbName;   // last component of its removable-disk folder
    std::string what;      // the words naming it in sentences, after "the"

    fs::path usb() const;   // the folder on the removable disk
    fs::path home() const;  // modelsDir / dirName: installs and downloads write here
    fs::path dir() const;   // the folder it is used from (home, else a complete machine-wide copy, else home)
};

extern const Pack draw, up, sel, sdxl, zimage, cut, cuthr;
const std::vector<Pack>& all();
const std::vector<Pack>& others();           // named engines beside the drawing pack: sdxl, zimage
const std::set<std::string>& drawKeys();     // "draw" and the keys of `others`
fs::path usbDir();                           // draw.usb()
fs::path dir();                              // draw.dir()
// The folder on the removable disk that holds the packs' folders (".../Ossel Brume/AI model").
fs::path usbRoot();

struct File {
    std::string name;
    int64_t bytes = 0;
    std::string role;
};

std::optional<Dict> manifest(const fs::path& folder);
std::vector<File> files(const Dict& manifest);
bool complete(const fs::path& folder);
std::optional<fs::path> file(const Pack& pack, const std::string& role);
// The pack of `key`; the drawing pack for no key or one no pack has. Starts the tidy-up.
const Pack& pack(const std::optional<std::string>& key);
// Starts the one-time tidy-up of the models folder (on a background thread).
void tidy();
// The folder the tidy-up removes, inside the models folder.
inline constexpr const char* kOldEditModelDir = "qwen-image-edit";
// Runs the tidy-up now, on the caller's thread (tests; `tidy` runs it once in the background).
void tidyNow();

// The picture size a pack's model was made for: the manifest's "native_size" [width, height], two whole
// numbers from kMinSide to kMaxSide. Nothing for a manifest without one (older packs) or with any other value.
struct Size {
    int w = 0;
    int h = 0;
    bool operator==(const Size&) const = default;
};
inline constexpr const char* kNativeSizeMember = "native_size";
inline constexpr int kMinSide = 8;
inline constexpr int kMaxSide = 4096;
std::optional<Size> nativeSize(const Dict& manifest);

// A manifest's size member read as an integer: nothing when it is not a number or lies outside the
// 64-bit range (a float is truncated).
std::optional<int64_t> sizeValue(const Dict& v);

// The size of a file as the file system reports it; 0 when it cannot be read.
int64_t fileSize(const fs::path& path);

}  // namespace talvora::Gen
