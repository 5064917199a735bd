// Presets sync: the page's presets snapshot (JSON text composed by the page) kept byte for byte under a
// file named after this computer in two shared places, a folder in the user's OneDrive folder and a
// folder on one removable disk, and in the support folder; the other computers' snapshots listed for the
// page; the open pages told when the shared places change.
//
// Static functions and state only. "sync.push" and "sync.pull" run on `usbQ` (local and disk files);
// the OneDrive half of each and every change check run on `q`, waited for at most `oneDriveWait()`.
// `watch` (once at launch) checks 20 s after it and then every 30 s on the main queue's timers, when
// the application becomes active, and 2 s after a disk is mounted or unmounted. Names and files that
// come from other computers never decide where anything is written: this computer writes only the
// file named after its own device id.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_activity.h"
#include "platform/identity.h"
#include "platform/volume_monitor.h"
#include "shell/base/reply.h"

namespace talvora {

class SerialQueue;

namespace Sync {

namespace fs = std::filesystem;

inline constexpr const char* kFolder = "Ossel Brume Sync";          // in the OneDrive folder
inline constexpr const char* kLocalFile = "presets-sync.json";      // in the support folder
inline constexpr const char* kPendingFile = "presets-usb-pending";  // in the support folder
inline constexpr const char* kVolume = "OSSEL";                     // the removable disk's volume name
inline constexpr const char* kApp = "Ossel Brume";                  // "app" of a disk snapshot
inline constexpr const char* kNoFolder = "OneDrive's folder was not found on this Mac (is OneDrive signed in?)";
inline constexpr const char* kSlow = "OneDrive is slow to answer - it is tried again in 30 s";
inline constexpr const char* kPendingCopied = "presets copied to the USB (they changed while it was out)";
inline constexpr const char* kSignal = "Yusk.SYNC && Yusk.SYNC.changed()";
inline constexpr const char* kDiskLink = "the presets folder on the USB is a link to another place, so nothing was written there";
// What one pull reads: snapshots larger than `kMaxSnapshot` are not read (this computer's own copy
// included), at most `kMaxSnapshots` of each shared place (the first by name), and the other computers'
// snapshots together at most `kMaxPullBytes`. What is passed over is said in the reply's "refused".
inline constexpr size_t kMaxSnapshot = 8u << 20;
inline constexpr size_t kMaxSnapshots = 20;
inline constexpr size_t kMaxPullBytes = 8u << 20;

// "the OSSEL USB is not plugged in".
std::string noUSB();
// The status naming a disk snapshot that could not be taken.
std::string unreadable(const std::string& fileName);

// The platform's sources; none of them: the device id is "Mac" and no event arrives.
struct Sources {
    platform::Identity* identity = nullptr;
    platform::VolumeMonitor* volumes = nullptr;
    platform::AppActivity* activity = nullptr;
};
void use(const Sources& sources);

// The folders under which the removable disk may be mounted, in the order tried: /media/$USER,
// /run/media/$USER and the globals' removable-disk folder (tests set their own).
std::vector<fs::path>& mountBases();
// Whether a file is an online-only placeholder of the cloud drive; such files do not exist on Linux,
// so the default answers false (tests set their own).
std::function<bool(const fs::path&)>& cloudOnlyTest();
// How long push and pull wait for the OneDrive half (6 s).
std::chrono::milliseconds& oneDriveWait();
// Forgets the device id, the stamps and the watching (tests; the queues must be idle).
void reset();

// The device id from a computer name and a machine UUID: letters, numbers, blanks, "-" and "_" of the
// name kept and every other character made "-", trimmed; "Mac" when empty; then "-" and the first 6
// characters of the UUID without its dashes when there are any.
std::string deviceId(const std::string& name, const std::string& uuid);
// This computer's device id, computed on first use and then fixed.
const std::string& device();
// The device id followed by ".json".
std::string mine();
// A snapshot of another computer: extension exactly "json", not hidden, not `mine()`.
bool isOther(const fs::path& file);

// The OneDrive folder: the folder that the onedrive client's configuration names as its sync_dir when
// that is a folder, else the shortest-named folder of the home folder whose name begins with "OneDrive"
// and has no "SharedLibraries" (ties: the first by name); none when there is none.
std::optional<fs::path> oneDrive();
// The OneDrive folder's "Ossel Brume Sync"; none without a OneDrive folder.
std::optional<fs::path> dir();
// The application's folder on the removable disk, <base>/OSSEL/Ossel Brume: the first of the mount
// bases where it exists, else under the first base.
fs::path usbRoot();
fs::path usbDir();  // usbRoot()/Presets
bool usbHere();
fs::path localDir();  // the support folder
fs::path localFile();
fs::path pendingFile();
bool usbPending();

// Writes `data` to `target` unless the file there already holds exactly these bytes (an online-only
// placeholder is rewritten without being read): the parent folder is created, the bytes go to a
// temporary file that is flushed and renamed over the target, and the folder is flushed. `status` is
// "ok" or the failure's sentence; `wrote` is true when new bytes replaced the file. A failure leaves the
// old file whole. With `flush` a failed flush of the folder is a failure too (the bytes may not be on
// the device yet).
struct Written {
    std::string status;
    bool wrote = false;
};
Written write(std::string_view data, const fs::path& target, bool flush);

// The push and pull replies (run on `usbQ` by the commands; callable from any thread but `q`). Each names
// in "absent" the places that are not set up here ("usb" when no disk is plugged in, "onedrive" when
// there is no OneDrive folder), which the page does not count as failures. The pull's "refused", when
// there is one, is a line that says which snapshots were not read and why.
Dict push(const std::string& json);
Dict pull();

// The stamps of the shared places now: "OneDrive/<file>" and "USB/<file>" for other computers'
// snapshots (modification time in seconds since 1970, " cloud" for an online-only one) and "USB": "in"
// while the disk is there.
std::map<std::string, std::string> stamps();
// One change check (on `q`): copies a pending snapshot to a disk that came back, then tells every open
// page when the stamps differ from the previous check's (never on the first check).
void check();
// Starts the timer and the observers once; later calls do nothing.
void watch();

SerialQueue& q();     // "ossel.sync"
SerialQueue& usbQ();  // "ossel.sync.usb"

// Defines the built-in commands "sync.push" and "sync.pull".
void install();

}  // namespace Sync

}  // namespace talvora
