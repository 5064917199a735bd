// On-device picture analysis: the detectors behind the page's rectangle, horizon, pose, face, label and
// people commands. Every coordinate is normalised to the analysed picture (0 to 1 across its width and
// height, origin top-left, y downwards); the callers map them onto the picture the page sent. Each call
// analyses one picture and keeps nothing; calls may run on several threads at once. A detector that
// cannot run answers its `error` text; one with nothing to find answers an empty list.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>


namespace talvora::platform {

// 8-bit RGBA pixels, rows top to bottom, `w` × `h` × 4 bytes.
struct VisionImage {
    int w = 0;
    int h = 0;
    std::span<const uint8_t> rgba;
};

struct VisionPoint {
    double x = 0;
    double y = 0;
};

// A four-cornered outline, corners top-left, top-right, bottom-right, bottom-left.
struct QuadObservation {
    std::array<VisionPoint, 4> corners;
    double confidence = 0;
};

struct RectangleSettings {
    double minimumSize = 0.1;        // smallest side, as a fraction of the picture's shorter side
    int maximumObservations = 8;
    double minimumAspectRatio = 0.1;  // shorter side over longer side
    double maximumAspectRatio = 1.0;
    double quadratureTolerance = 40;  // degrees a corner may stray from a right angle
    double minimumConfidence = 0.3;
};

// One body joint, named as the joint table names it.
struct JointObservation {
    std::string joint;
    VisionPoint location;
    double confidence = 0;
};

struct PoseObservation {
    double confidence = 0;
    // Nothing when the observation's points cannot be read.
    std::optional<std::vector<JointObservation>> joints;
};

struct FaceObservation {
    double left = 0, top = 0, width = 0, height = 0;
    // Landmark regions by name ("leftEye", "rightEye", "nose", "outerLips", "leftEyebrow",
    // "rightEyebrow", …), each its points; nothing when the face has no landmark set.
    std::optional<std::map<std::string, std::vector<VisionPoint>>> landmarks;
    std::optional<double> roll;  // radians
    std::optional<double> yaw;   // radians
};

struct Classification {
    std::string identifier;
    double confidence = 0;
};

// A grey mask, one byte a pixel, rows top to bottom.
struct VisionMask {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> grey;
};

template <typename T>
struct VisionResult {
    T value{};
    std::optional<std::string> error;  // the detector's description of why it could not run
};

class Vision {
public:
    virtual ~Vision() = default;
    virtual VisionResult<std::vector<QuadObservation>> documents(const VisionImage& image) = 0;
    virtual VisionResult<std::vector<QuadObservation>> rectangles(const VisionImage& image, const RectangleSettings& settings) = 0;
    // The horizon's tilt in radians, counter-clockwise on screen positive; nothing when none is seen.
    virtual VisionResult<std::optional<double>> horizon(const VisionImage& image) = 0;
    virtual VisionResult<std::vector<PoseObservation>> bodyPoses(const VisionImage& image) = 0;
    virtual VisionResult<std::vector<FaceObservation>> faces(const VisionImage& image) = 0;
    virtual VisionResult<std::vector<Classification>> classify(const VisionImage& image) = 0;
    // Confidences of the people (whole bodies unless `upperBodyOnly`) and hands found.
    virtual VisionResult<std::vector<double>> humans(const VisionImage& image, bool upperBodyOnly) = 0;
    virtual VisionResult<std::vector<double>> hands(const VisionImage& image, int maximumHands) = 0;
    // The mask of all people, at any size (nothing when none could be made).
    virtual VisionResult<std::optional<VisionMask>> personSegmentation(const VisionImage& image) = 0;
    // One mask per person at the picture's size, in instance order.
    virtual VisionResult<std::vector<VisionMask>> personInstances(const VisionImage& image) = 0;
    // The foreground subject, all of it in one mask at the picture's size; nothing when none stands out.
    virtual VisionResult<std::optional<VisionMask>> foreground(const VisionImage& image) = 0;
};

}  // namespace talvora::platform
