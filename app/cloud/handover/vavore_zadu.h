// Vavore Zadu: pictures made in the provider's own web app, brought back into the editor.
//
// A start puts the page's input pictures into a folder inside Downloads, the prompt on the clipboard,
// opens the web app in the browser, and watches Downloads with one repeating main-queue timer (every
// 1.5 s): a result picture ("ossel-vavore-zadu…" or "gen…" with a picture extension) or a limit note
// ("vavore-zadu-limit….txt") created after the start is taken once its size has stayed the same for one
// interval, and handed to the page of the editor that started the hand-over (the front editor when that
// one has closed). Each file is taken once for the life of the process. The watch ends 5400 s after the
// start or the last delivery. Everything runs on the main thread; there is at most one hand-over.
//
// Only regular files are read (links are not followed), within size limits, and only pictures whose
// bytes say so reach the page. Names from the page never choose where a picture is written: each is one
// file name inside the hand-over folder, written atomically.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/base/reply.h"
#include "shell/editor.h"

namespace talvora::VavoreZadu {

inline constexpr const char* kFolderName = "Ossel Vavore Zadu";
inline constexpr std::chrono::milliseconds kInterval{1500};
inline constexpr std::chrono::seconds kWatchLimit{5400};
// Files created this long before a start are still taken (the browser may have begun the file).
inline constexpr std::chrono::seconds kEarlier{3};
inline constexpr size_t kNoteCharacters = 2000;
// Larger downloads are not read.
inline constexpr uint64_t kMaxPictureBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxNoteBytes = uint64_t(1) << 20;

inline constexpr const char* kCannotWrite = "TALVORA could not put the pictures in Downloads (";
inline constexpr const char* kCannotWriteEnd =
    "). Allow it in System Settings > Privacy & Security > Files and Folders > TALVORA > Downloads Folder.";

// The web app opened when the page names none (a setting).
std::string& defaultURL();
// The moment as the hand-over sees it (the system clock unless a test installed another).
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock& clock();

// The watched folder and the hand-over folder inside it.
std::filesystem::path downloads();
std::filesystem::path folder();

// `files`: the page's list of {"name", "b64"}; `url`: opened in the browser when given; `devDir`: the
// developer builds' test folder. Replies {"ok": true, "folder"} or the failure reply.
Dict start(Editor& editor, const Dict& files, const std::string& prompt, const std::optional<std::string>& url,
           const std::optional<std::string>& devDir);
// One look at the Downloads folder (the timer's tick).
void poll();
void stop();
bool watching();

// The address "sn.start" opens: none when "open" is false; the page's "url" when it is a web address
// (none when it is given but is not one); else `defaultURL`.
std::optional<std::string> addressOf(const Dict& args);

// Defines "sn.start", "sn.stop" and "sn.folder".
void install();

// Back to the state of a new process (tests).
void reset();

}  // namespace talvora::VavoreZadu
