// ColorX: colour profiles, pixel conversions between them and CMYK picture files, for the page.
//
// Profiles come from LittleCMS: a fixed id names a profile file of the system's profile packages or one
// built here (Display P3 from its primaries, Lab, grey with gamma 2.2, and built stand-ins for the RGB
// files when they are missing); any other id beginning with "/" is a profile file. The page commands
// ("color.profiles", "color.icc", "color.convert", "color.encodeCMYK") are in `handlers`; all but
// "color.icc" run on a worker thread and reply from there.
//
// Float samples cross this interface as 0–1 per channel for every space; Lab is encoded as L*/100,
// (a*+128)/255, (b*+128)/255. LittleCMS's own black-point compensation is never used: `xform` measures
// both black points and rescales in XYZ between a conversion to Lab and one from Lab.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/reply.h"
#include "shell/bridge.h"

namespace talvora::ColorX {

namespace fs = std::filesystem;

// Failure sentences.
inline constexpr const char* kBadProfile = "That colour profile could not be read.";
inline constexpr const char* kNoPixels = "no pixels";
inline constexpr const char* kTooFewPixels = "too few pixels";
inline constexpr const char* kNoConversion = "The colour conversion could not be made.";
inline constexpr const char* kNoBackConversion = "The colour conversion back could not be made.";
inline constexpr const char* kNoPicture = "no picture";
inline constexpr const char* kBadCMYKProfile = "That CMYK profile could not be read.";
inline constexpr const char* kNoSpaces = "The colour spaces could not be made.";
inline constexpr const char* kNoCMYKConversion = "The CMYK conversion could not be made.";
inline constexpr const char* kNoCMYKPicture = "The CMYK picture could not be made.";
inline constexpr const char* kCannotWriteType = "That file type cannot be written here";
inline constexpr const char* kCannotWriteCMYK = "The CMYK file could not be written";

// An open LittleCMS profile; empty when absent.
using Profile = std::shared_ptr<void>;

// The main screen's profile bytes, where the desktop has one (set by the program; nothing by default).
std::function<std::optional<std::string>()>& screenSource();
std::optional<std::string> screenICC();

// Profile files larger than this are not read (a profile of a few MB is already a large one); neither are
// files that are not regular files.
inline constexpr size_t kMaxProfileBytes = size_t(32) << 20;

// The profile an id names (see the file comment); empty when none.
Profile profile(const std::string& id, const std::optional<std::string>& screen);
// Profile from ICC bytes; empty when they are no profile.
Profile fromBytes(const std::string& bytes);
// The four characters of the header's colour space ("RGB ", "CMYK", "GRAY", "Lab ", ...); empty when
// unreadable. Unknown signatures are answered reversed.
std::string space(const Profile& p);
// 4 for CMYK, 1 for GRAY, 3 for every other space.
int channels(const Profile& p);
// The profile's description; empty when it has none.
std::string description(const Profile& p);
// The profile's ICC bytes.
std::optional<std::string> bytes(const Profile& p);

// ---- the installed profiles

// The folders scanned for profiles, in order (the first holding a profile of a name and space wins).
std::vector<fs::path> systemFolders();
// Overrides the folders of `profiles` (tests); must be set before the first scan.
std::optional<std::vector<fs::path>>& folderOverride();
// One scan of `folders`: the list entries {"id", "name", "space", "cls"}, each name and space once,
// sorted by name (natural, case-insensitive).
Dict scan(const std::vector<fs::path>& folders);
// {"ok": true, "profiles": [...]}: the first call scans, later calls answer the same list.
Dict profiles();
// Natural order: case-insensitive, runs of digits compared as numbers.
bool naturalLess(const std::string& a, const std::string& b);

// ---- conversion

enum class Intent { perceptual, relative, saturation, absolute };
Intent intentKey(const std::string& name);
// Luminance Y (0–0.5) of the profile's black point; 0 when it cannot be measured.
double blackY(const Profile& p, const std::string& intent);
// Converts `count` pixels of `pixels` (channels of `from` each) into the channels of `to`; nothing when
// no transform can be made or there are too few samples.
std::optional<std::vector<float>> xform(const std::vector<float>& pixels, size_t count, const Profile& from,
                                        const Profile& to, const std::string& intent, bool bpc);
// The work of "color.convert".
Dict convert(const Dict& args, const std::optional<std::string>& screen);

// ---- CMYK files

// The work of "color.encodeCMYK".
Dict encodeCMYK(const Dict& args, const std::optional<std::string>& screen);

// ---- the page commands

// "color.profiles", "color.icc", "color.convert", "color.encodeCMYK".
const HandlerTable& handlers();
// The reply of "color.icc".
Dict icc(const Dict& args, const std::optional<std::string>& screen);
// The table of the picture commands that have none (empty).
const HandlerTable& cvHandlers();

}  // namespace talvora::ColorX
