#include "platform/linux/vision/cv_vision.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <cstring>
#include <numbers>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace talvora::platform {

namespace {

cv::Mat grey(const VisionImage& image) {
    cv::Mat rgba(image.h, image.w, CV_8UC4, const_cast<uint8_t*>(image.rgba.data()));
    cv::Mat out;
    cv::cvtColor(rgba, out, cv::COLOR_RGBA2GRAY);
    return out;
}

cv::Mat edges(const cv::Mat& g) {
    cv::Mat blurred, e;
    cv::GaussianBlur(g, blurred, cv::Size(5, 5), 0);
    cv::Canny(blurred, e, 50, 150);
    return e;
}

double cornerAngle(const cv::Point2f& prev, const cv::Point2f& at, const cv::Point2f& next) {
    const cv::Point2f a = prev - at, b = next - at;
    const double c = (a.x * b.x + a.y * b.y) / (std::hypot(a.x, a.y) * std::hypot(b.x, b.y) + 1e-12);
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// The share of points along the outline that lie on an edge.
double support(const std::vector<cv::Point2f>& q, const cv::Mat& edgeMask) {
    int on = 0, all = 0;
    for (size_t i = 0; i < 4; ++i) {
        const cv::Point2f a = q[i], b = q[(i + 1) % 4];
        const int n = std::max(2, int(std::hypot(b.x - a.x, b.y - a.y)));
        for (int k = 0; k < n; ++k) {
            const float t = float(k) / float(n);
            const int x = int(std::lround(a.x + (b.x - a.x) * t)), y = int(std::lround(a.y + (b.y - a.y) * t));
            ++all;
            if (x >= 0 && y >= 0 && x < edgeMask.cols && y < edgeMask.rows && edgeMask.at<uint8_t>(y, x)) ++on;
        }
    }
    return all ? double(on) / all : 0;
}

// Corners from the one with the smallest x + y, clockwise on screen (top-left, top-right, bottom-right,
// bottom-left for an upright outline).
std::vector<cv::Point2f> ordered(std::vector<cv::Point2f> q) {
    cv::Point2f c(0, 0);
    for (const auto& p : q) c += p * 0.25f;
    std::sort(q.begin(), q.end(), [&](const cv::Point2f& a, const cv::Point2f& b) {
        return std::atan2(a.y - c.y, a.x - c.x) < std::atan2(b.y - c.y, b.x - c.x);
    });
    const auto first = std::min_element(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.x + a.y < b.x + b.y; });
    std::rotate(q.begin(), first, q.end());
    return q;
}

struct Candidate {
    std::vector<cv::Point2f> corners;
    double confidence;
    double area;
};

std::vector<Candidate> outlines(const VisionImage& image, const RectangleSettings& s) {
    const cv::Mat e = edges(grey(image));
    cv::Mat closed, near;
    cv::dilate(e, closed, cv::Mat());
    cv::dilate(closed, near, cv::Mat());
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(closed, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const double shorter = std::min(image.w, image.h);
    std::vector<Candidate> found;
    for (const auto& contour : contours) {
        std::vector<cv::Point> poly;
        cv::approxPolyDP(contour, poly, 0.02 * cv::arcLength(contour, true), true);
        if (poly.size() != 4 || !cv::isContourConvex(poly)) continue;
        std::vector<cv::Point2f> q(poly.begin(), poly.end());
        q = ordered(q);
        double side[4];
        bool square = true;
        for (size_t i = 0; i < 4; ++i) {
            side[i] = std::hypot(q[(i + 1) % 4].x - q[i].x, q[(i + 1) % 4].y - q[i].y);
            square = square && std::abs(cornerAngle(q[(i + 3) % 4], q[i], q[(i + 1) % 4]) - 90) <= s.quadratureTolerance;
        }
        const double a = (side[0] + side[2]) / 2, b = (side[1] + side[3]) / 2;
        const double aspect = std::min(a, b) / std::max(a, b);
        if (!square || std::min(a, b) < s.minimumSize * shorter || aspect < s.minimumAspectRatio ||
            aspect > s.maximumAspectRatio)
            continue;
        const double confidence = support(q, near);
        if (confidence < s.minimumConfidence) continue;
        found.push_back({q, confidence, std::abs(cv::contourArea(q))});
    }
    // The inner and outer sides of one drawn outline trace twice: keep the better of each pair.
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) { return x.confidence > y.confidence; });
    std::vector<Candidate> kept;
    const double tol = 0.02 * std::hypot(image.w, image.h);
    for (auto& c : found) {
        const bool twin = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            for (size_t i = 0; i < 4; ++i)
                if (std::hypot(k.corners[i].x - c.corners[i].x, k.corners[i].y - c.corners[i].y) >= tol) return false;
            return true;
        });
        if (!twin) kept.push_back(std::move(c));
    }
    return kept;
}

QuadObservation observation(const Candidate& c, const VisionImage& image) {
    QuadObservation o;
    for (size_t i = 0; i < 4; ++i) o.corners[i] = {c.corners[i].x / image.w, c.corners[i].y / image.h};
    o.confidence = c.confidence;
    return o;
}

bool usable(const VisionImage& image) {
    return image.w > 0 && image.h > 0 && image.rgba.size() == size_t(image.w) * size_t(image.h) * 4;
}

constexpr const char* kBadImage = "the picture has no pixels";

dlib::array2d<dlib::rgb_pixel> toDlib(const VisionImage& image) {
    dlib::array2d<dlib::rgb_pixel> out(image.h, image.w);
    for (int y = 0; y < image.h; ++y)
        for (int x = 0; x < image.w; ++x) {
            const uint8_t* p = image.rgba.data() + (size_t(y) * size_t(image.w) + size_t(x)) * 4;
            out[y][x] = dlib::rgb_pixel(p[0], p[1], p[2]);
        }
    return out;
}

// dlib's 68 points by region; the pupils are the centres of the eyes, the median line runs down the
// nose to the chin.
struct Region {
    const char* name;
    std::vector<int> points;
};
const std::vector<Region>& regions68() {
    static const std::vector<Region> table = [] {
        auto span = [](int a, int b) {
            std::vector<int> v;
            for (int i = a; i <= b; ++i) v.push_back(i);
            return v;
        };
        return std::vector<Region>{
            {"faceContour", span(0, 16)},  {"rightEyebrow", span(17, 21)}, {"leftEyebrow", span(22, 26)},
            {"noseCrest", span(27, 30)},   {"nose", span(27, 35)},         {"rightEye", span(36, 41)},
            {"leftEye", span(42, 47)},     {"outerLips", span(48, 59)},    {"innerLips", span(60, 67)},
            {"medianLine", {27, 28, 29, 30, 33, 51, 62, 66, 57, 8}},
        };
    }();
    return table;
}

constexpr int kMaskSide = 512;  // faces are looked for at this size
constexpr int kCutSide = 256;   // and people cut out at this one

cv::Mat rgb(const VisionImage& image) {
    cv::Mat rgba(image.h, image.w, CV_8UC4, const_cast<uint8_t*>(image.rgba.data()));
    cv::Mat out;
    cv::cvtColor(rgba, out, cv::COLOR_RGBA2BGR);
    return out;
}

// The picture at most `kMaskSide` pixels a side.
cv::Mat smallCopy(const VisionImage& image) {
    cv::Mat full = rgb(image);
    const double s = std::min(1.0, double(kMaskSide) / std::max(image.w, image.h));
    if (s >= 1) return full;
    cv::Mat out;
    cv::resize(full, out, cv::Size(std::max(1, int(std::lround(image.w * s))), std::max(1, int(std::lround(image.h * s)))), 0,
               0, cv::INTER_AREA);
    return out;
}

// GrabCut from a seed mask (GC_* labels); the foreground as 0/255. Empty when the seeds give it nothing
// to tell apart.
cv::Mat cut(const cv::Mat& picture, cv::Mat seeds) {
    const bool hasFg = cv::countNonZero((seeds == cv::GC_FGD) | (seeds == cv::GC_PR_FGD)) > 0;
    const bool hasBg = cv::countNonZero((seeds == cv::GC_BGD) | (seeds == cv::GC_PR_BGD)) > 0;
    if (!hasFg || !hasBg) return {};
    cv::Mat bgd, fgd;
    cv::grabCut(picture, seeds, cv::Rect(), bgd, fgd, 3, cv::GC_INIT_WITH_MASK);
    cv::Mat fg = (seeds == cv::GC_FGD) | (seeds == cv::GC_PR_FGD);
    return fg;
}

VisionMask toMask(const cv::Mat& fg, int w, int h) {
    cv::Mat full;
    if (fg.cols == w && fg.rows == h) full = fg;
    else cv::resize(fg, full, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    VisionMask m{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; ++y) std::memcpy(m.grey.data() + size_t(y) * size_t(w), full.ptr<uint8_t>(y), size_t(w));
    return m;
}

// One foreground mask per face dlib finds on the small copy, at most `kCutSide` pixels a side.
std::vector<cv::Mat> personMasks(const cv::Mat& small) {
    dlib::array2d<dlib::rgb_pixel> picture(small.rows, small.cols);
    for (int y = 0; y < small.rows; ++y)
        for (int x = 0; x < small.cols; ++x) {
            const cv::Vec3b p = small.at<cv::Vec3b>(y, x);
            picture[y][x] = dlib::rgb_pixel(p[2], p[1], p[0]);
        }
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    std::vector<dlib::rectangle> faces = detector(picture);
    std::sort(faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.left() < b.left(); });
    const double r = std::min(1.0, double(kCutSide) / std::max(small.cols, small.rows));
    cv::Mat cutCopy = small;
    if (r < 1)
        cv::resize(small, cutCopy, cv::Size(std::max(1, int(std::lround(small.cols * r))), std::max(1, int(std::lround(small.rows * r)))),
                   0, 0, cv::INTER_AREA);
    std::vector<cv::Mat> out;
    const cv::Rect frame(0, 0, cutCopy.cols, cutCopy.rows);
    for (const auto& f : faces) {
        const int fx = int(f.left() * r), fy = int(f.top() * r), fw = std::max(1, int(f.width() * r)),
                  fh = std::max(1, int(f.height() * r));
        cv::Mat seeds(cutCopy.size(), CV_8U, cv::Scalar(cv::GC_BGD));
        seeds(cv::Rect(fx - fw * 3 / 2, fy - fh / 2, fw * 4, fh * 8) & frame).setTo(cv::GC_PR_BGD);
        seeds(cv::Rect(fx - fw / 2, fy + fh, fw * 2, fh * 3) & frame).setTo(cv::GC_PR_FGD);
        seeds(cv::Rect(fx, fy, fw, fh) & frame).setTo(cv::GC_PR_FGD);
        seeds(cv::Rect(fx + fw / 5, fy + fh / 5, std::max(1, fw * 3 / 5), std::max(1, fh * 3 / 5)) & frame).setTo(cv::GC_FGD);
        cv::Mat fg = cut(cutCopy, seeds);
        if (!fg.empty() && cv::countNonZero(fg) > 0) out.push_back(fg);
    }
    return out;
}

uint64_t pixelHash(const VisionImage& image) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : image.rgba) h = (h ^ b) * 1099511628211ull;
    return h ^ (uint64_t(image.w) << 32) ^ uint64_t(image.h);
}

}  // namespace

struct CvVision::Models {
    std::filesystem::path landmarkFile;
    std::once_flag once;
    std::optional<dlib::shape_predictor> predictor;
    std::string loadError;
    // The people of the last picture asked about: its mask and its instances come from one cut.
    std::mutex peopleMutex;
    uint64_t peopleKey = 0;
    std::vector<cv::Mat> people;

    std::vector<cv::Mat> peopleOf(const VisionImage& image) {
        const uint64_t key = pixelHash(image);
        std::lock_guard guard(peopleMutex);
        if (key != peopleKey || people.empty()) {
            people = personMasks(smallCopy(image));
            peopleKey = key;
        }
        return people;
    }
};

CvVision::CvVision(std::filesystem::path landmarks) : models_(std::make_unique<Models>()) {
    models_->landmarkFile = std::move(landmarks);
}
CvVision::~CvVision() = default;

VisionResult<std::vector<QuadObservation>> CvVision::documents(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    RectangleSettings s;
    s.minimumConfidence = 0.3;
    auto found = outlines(image, s);
    std::vector<QuadObservation> out;
    const auto best = std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.area < b.area; });
    if (best != found.end() && best->area >= 0.2 * image.w * image.h) out.push_back(observation(*best, image));
    return {out, std::nullopt};
}

VisionResult<std::vector<QuadObservation>> CvVision::rectangles(const VisionImage& image, const RectangleSettings& settings) {
    if (!usable(image)) return {{}, kBadImage};
    auto found = outlines(image, settings);
    std::vector<QuadObservation> out;
    for (const auto& c : found) {
        if (int(out.size()) == settings.maximumObservations) break;
        out.push_back(observation(c, image));
    }
    return {out, std::nullopt};
}

// The horizon: the straight edge within 10° of level with the most Hough votes, when it has at least a
// quarter of the picture's width of them (and at least 20); none otherwise.
VisionResult<std::optional<double>> CvVision::horizon(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    const cv::Mat e = edges(grey(image));
    std::vector<cv::Vec3f> lines;
    const double limit = 10 * std::numbers::pi / 180;
    const int votes = std::max(20, image.w / 4);
    cv::HoughLines(e, lines, 1, std::numbers::pi / 1800, votes, 0, 0, std::numbers::pi / 2 - limit,
                   std::numbers::pi / 2 + limit);
    if (lines.empty()) return {std::nullopt, std::nullopt};
    const auto best = std::max_element(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a[2] < b[2]; });
    // θ is the angle of the line's normal; a line falling to the right on screen has θ above π/2.
    return {std::optional<double>(std::numbers::pi / 2 - double((*best)[1])), std::nullopt};
}

VisionResult<std::vector<PoseObservation>> CvVision::bodyPoses(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    return {};
}

VisionResult<std::vector<FaceObservation>> CvVision::faces(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    std::call_once(models_->once, [m = models_.get()] {
        try {
            dlib::shape_predictor p;
            dlib::deserialize(m->landmarkFile.string()) >> p;
            m->predictor = std::move(p);
        } catch (const std::exception& e) {
            m->loadError = "the face landmark model " + m->landmarkFile.string() + " could not be read";
        }
    });
    if (!models_->predictor) return {{}, models_->loadError};
    const auto picture = toDlib(image);
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const std::vector<dlib::rectangle> boxes = detector(picture);
    std::vector<FaceObservation> out;
    for (const auto& box : boxes) {
        const double l = std::max<double>(0, box.left()), t = std::max<double>(0, box.top());
        const double r = std::min<double>(image.w, box.right() + 1), b = std::min<double>(image.h, box.bottom() + 1);
        FaceObservation f{l / image.w, t / image.h, (r - l) / image.w, (b - t) / image.h, {}, {}, {}};
        const dlib::full_object_detection shape = (*models_->predictor)(picture, box);
        if (shape.num_parts() == 68) {
            std::map<std::string, std::vector<VisionPoint>> marks;
            for (const auto& region : regions68())
                for (int i : region.points)
                    marks[region.name].push_back({double(shape.part(unsigned(i)).x()) / image.w,
                                                  double(shape.part(unsigned(i)).y()) / image.h});
            auto centre = [&](const char* name) {
                VisionPoint c;
                for (const auto& p : marks[name]) c.x += p.x / 6, c.y += p.y / 6;
                return c;
            };
            const VisionPoint right = centre("rightEye"), left = centre("leftEye");
            marks["rightPupil"] = {right};
            marks["leftPupil"] = {left};
            f.roll = std::atan2((left.y - right.y) * image.h, (left.x - right.x) * image.w);
            f.landmarks = std::move(marks);
        }
        out.push_back(std::move(f));
    }
    return {out, std::nullopt};
}

VisionResult<std::vector<Classification>> CvVision::classify(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    return {};
}

VisionResult<std::vector<double>> CvVision::humans(const VisionImage& image, bool) {
    if (!usable(image)) return {{}, kBadImage};
    cv::HOGDescriptor hog;
    hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    const cv::Mat g = grey(image);
    if (g.cols < hog.winSize.width || g.rows < hog.winSize.height) return {};
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    hog.detectMultiScale(g, found, weights);
    return {weights, std::nullopt};
}

VisionResult<std::optional<VisionMask>> CvVision::personSegmentation(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    const auto masks = models_->peopleOf(image);
    if (masks.empty()) return {};
    cv::Mat all = cv::Mat::zeros(masks[0].size(), CV_8U);
    for (const auto& m : masks) all |= m;
    return {std::optional<VisionMask>(toMask(all, all.cols, all.rows)), std::nullopt};
}

VisionResult<std::vector<VisionMask>> CvVision::personInstances(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    std::vector<VisionMask> out;
    for (const auto& m : models_->peopleOf(image)) out.push_back(toMask(m, image.w, image.h));
    return {out, std::nullopt};
}

VisionResult<std::optional<VisionMask>> CvVision::foreground(const VisionImage& image) {
    if (!usable(image)) return {{}, kBadImage};
    const cv::Mat small = smallCopy(image);
    cv::Mat g;
    cv::cvtColor(small, g, cv::COLOR_BGR2GRAY);
    cv::Scalar mean, dev;
    cv::meanStdDev(g, mean, dev);
    if (dev[0] < 2) return {};
    // spectral residual saliency (on a 64-pixel copy, as the method is defined), back at the copy's size
    cv::Mat tiny, f;
    cv::resize(g, tiny, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
    tiny.convertTo(f, CV_32F);
    cv::Mat planes[] = {f, cv::Mat::zeros(f.size(), CV_32F)}, spectrum;
    cv::merge(planes, 2, spectrum);
    cv::dft(spectrum, spectrum);
    cv::split(spectrum, planes);
    cv::Mat magnitude, phase, logAmp, smooth, residual;
    cv::cartToPolar(planes[0], planes[1], magnitude, phase);
    cv::log(magnitude + 1e-6f, logAmp);
    cv::blur(logAmp, smooth, cv::Size(3, 3));
    cv::exp(logAmp - smooth, residual);
    cv::polarToCart(residual, phase, planes[0], planes[1]);
    cv::merge(planes, 2, spectrum);
    cv::dft(spectrum, spectrum, cv::DFT_INVERSE | cv::DFT_SCALE);
    cv::split(spectrum, planes);
    cv::Mat saliency;
    cv::magnitude(planes[0], planes[1], saliency);
    saliency = saliency.mul(saliency);
    cv::GaussianBlur(saliency, saliency, cv::Size(9, 9), 2.5);
    cv::normalize(saliency, saliency, 0, 255, cv::NORM_MINMAX);
    cv::Mat salient8, big;
    saliency.convertTo(salient8, CV_8U);
    cv::resize(salient8, big, small.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat hot;
    cv::threshold(big, hot, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (cv::countNonZero(hot) < 0.005 * small.total()) return {};
    // outside the salient part's box (grown by a tenth each way) is background, inside it probably subject
    cv::Rect box = cv::boundingRect(hot);
    box -= cv::Point(box.width / 10, box.height / 10);
    box += cv::Size(box.width / 5, box.height / 5);
    const int border = std::max(1, std::min(small.cols, small.rows) / 50);
    box &= cv::Rect(border, border, small.cols - 2 * border, small.rows - 2 * border);
    if (box.area() <= 0) return {};
    cv::Mat seeds(small.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    seeds(box).setTo(cv::GC_PR_FGD);
    const cv::Mat fg = cut(small, seeds);
    if (fg.empty() || cv::countNonZero(fg) < 0.005 * small.total()) return {};
    return {std::optional<VisionMask>(toMask(fg, image.w, image.h)), std::nullopt};
}

VisionResult<std::vector<double>> CvVision::hands(const VisionImage& image, int) {
    if (!usable(image)) return {{}, kBadImage};
    return {};
}

}  // namespace talvora::platform
