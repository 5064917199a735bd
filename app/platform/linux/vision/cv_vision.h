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
// People: each face dlib finds on a copy of at most 512 pixels a side seeds GrabCut on one of at most 256
// (the face for sure, a body below it probably); no face, no person; a picture's mask and its people come
// from one cut. The subject: the spectral-residual saliency map
// thresholded by Otsu's rule gives a box, grown by a tenth each way, that seeds GrabCut (outside it is
// background); a picture whose grey levels barely vary (standard deviation under 2), or whose salient
// part or cut covers under 0.5 % of it, has no subject.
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
    VisionResult<std::optional<VisionMask>> personSegmentation(const VisionImage& image) override;
    VisionResult<std::vector<VisionMask>> personInstances(const VisionImage& image) override;
    VisionResult<std::optional<VisionMask>> foreground(const VisionImage& image) override;

private:
    struct Models;
    std::unique_ptr<Models> models_;
};

}  // namespace talvora::platform
