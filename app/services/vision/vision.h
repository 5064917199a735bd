// The page's picture analyses: "vision.quad" (documents and rectangles), "vision.horizon" (the horizon's
// tilt), "vision.pose" (body joints) in the feature table `VisionX::handlers`, and the built-in
// commands "faces", "classify" and "anatomy". The detectors are the platform's (platform/vision.h); the
// filtering, ordering, counting and coordinate mapping are here. Coordinates in every reply are pixels
// of the picture the page sent, origin top-left.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vision.h"
#include "shell/base/reply.h"
#include "shell/bridge.h"
#include "shell/img.h"

namespace talvora {

namespace VisionX {

inline constexpr const char* kNoPicture = "no picture";
inline constexpr const char* kUnreadable = "Could not read the picture.";
inline constexpr const char* kTooSmall = "The picture is too small to look at.";
inline constexpr const char* kNoHorizon =
    "macOS found no tilted horizon in this picture - it may be level already (it sees tilts of about 1-10°). "
    "Or draw a line along something that should be level.";

struct Point {
    double x = 0;
    double y = 0;
};

struct Joint {
    const char* name;   // the joint's name as the detectors give it
    const char* label;  // the page's words
};
// The 19 joints of a reply, in reply order.
const std::vector<Joint>& joints();

// The detectors the analyses use (none: every analysis answers as if the detector failed).
void use(platform::Vision* vision);
platform::Vision* detectors();

// A flattened copy on white with its longer side at most `side` pixels (never enlarged); nothing when
// the picture is empty.
std::optional<Bitmap> shown(const Bitmap& image, double side = 2048);

// The four points ordered clockwise on screen, starting at the one with the smallest x + y.
std::vector<Point> clockwise(std::vector<Point> points);
// The shoelace area.
double area(const std::vector<Point>& points);

// The analyses: the prepared picture and the size of the picture as sent.
Dict quads(const Bitmap& image, double W, double H);
Dict horizon(const Bitmap& image);
Dict pose(const Bitmap& image, double W, double H);

// Validates "png" at once, then decodes, prepares and analyses on a thread of its own and replies there.
void run(const Dict& args, Reply reply, std::function<Dict(const Bitmap&, double, double)> analysis);

// The feature table: "vision.quad", "vision.horizon", "vision.pose".
HandlerTable handlers();

}  // namespace VisionX

namespace Faces {
// The reply of "faces" for picture bytes.
Dict find(const std::string& bytes);
}  // namespace Faces

namespace Looks {
Dict classify(const std::string& bytes);
Dict anatomy(const std::string& bytes);
}  // namespace Looks

namespace SelectX {
// The mask as the base64 text of a grey PNG of exactly `w` × `h` pixels, scaled when its own size differs
// from that by more than 0.1 % in either direction; nothing when it cannot be made.
std::optional<std::string> maskPNG(const platform::VisionMask& mask, int w, int h);
// The reply of "select.people" for picture bytes.
Dict people(const std::string& bytes);
// The feature table: "select.people".
HandlerTable handlers();
}  // namespace SelectX

namespace Subject {
inline constexpr const char* kNoSubject = "No subject was found in this picture.";
inline constexpr const char* kNoMask = "Could not make the mask.";
// The subject's mask as PNG bytes, or nothing and the sentence saying why.
std::pair<std::optional<std::string>, std::string> mask(const std::string& bytes);
}  // namespace Subject

namespace VisionCommands {
// Defines the built-in commands "subject", "faces", "classify" and "anatomy".
void install();
}  // namespace VisionCommands

}  // namespace talvora
