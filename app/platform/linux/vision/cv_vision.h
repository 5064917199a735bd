// Picture analysis on Linux: outlines and the horizon with OpenCV, faces and their 68 landmarks with
// dlib, people with OpenCV's HOG people detector. No model for body pose, hands or picture labels ships
// with the system, so those find nothing.
//
// Outlines: edges (Canny after a 5×5 blur, closed by one dilation) traced as contours and simplified to
// polygons; convex four-cornered ones whose corners stay within the settings' tolerance of a right angle
// are kept, scored by the share of their perimeter that lies on an edge. The document is the largest
// outline covering at least a fifth of the picture.
// Horizon: the strongest straight edge within 10° of level that runs across at least a quarter of the
// picture's width (Hough transform at 0.1° steps); none when there is no such edge.
// Faces: dlib's frontal face detector; "left" and "right" landmark regions are the person's own (the
// left eye is on the picture's right); the roll is the slope of the line between the eyes' centres.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/vision.h"

namespace talvora::platform {

class CvVision final : public Vision {
public:
    // `landmarks` is dlib's 68-point shape model (read on the first face request).
    explicit CvVision(std::filesystem::path landmarks = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat");
    ~CvVision() override;

    VisionResult<std::vector<QuadObservation>> documents(const VisionImage& image) override;
    VisionResult<std::vector<QuadObservation>> rectangles(const VisionImage& image, const RectangleSettings& settings) override;
    VisionResult<std::optional<double>> horizon(const VisionImage& image) override;
    VisionResult<std::vector<PoseObservation>> bodyPoses(const VisionImage& image) override;
    VisionResult<std::vector<FaceObservation>> faces(const VisionImage& image) override;
    VisionResult<std::vector<Classification>> classify(const VisionImage& image) override;
    VisionResult<std::vector<double>> humans(const VisionImage& image, bool upperBodyOnly) override;
    VisionResult<std::vector<double>> hands(const VisionImage& image, int maximumHands) override;

private:
    struct Models;
    std::unique_ptr<Models> models_;
};

}  // namespace talvora::platform
