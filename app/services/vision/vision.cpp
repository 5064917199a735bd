#include "services/vision/vision.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <cstring>
#include <thread>

#include "shell/base/base64.h"

namespace talvora {

namespace {
platform::VisionImage visionView(const Bitmap& b) { return {b.w, b.h, b.rgba}; }

// The bytes of the "png" argument; nothing when it is missing, not a text or not base64.
std::optional<std::string> pictureBytes(const Dict& args) {
    const auto png = args.find("png");
    if (png == args.end() || !png->is_string()) return std::nullopt;
    return base64Decode(png->get_ref<const std::string&>());
}
}  // namespace

namespace VisionX {

namespace {

std::atomic<platform::Vision*> g_vision{nullptr};

constexpr const char* kNoDetector = "no picture analysis is installed";

double round1(double v) { return std::round(v * 10) / 10; }
double round2(double v) { return std::round(v * 100) / 100; }
double round3(double v) { return std::round(v * 1000) / 1000; }

Dict pointJSON(const Point& p) { return Dict::array({round1(p.x), round1(p.y)}); }

// The area-weighted mean of the source pixels under each target pixel, composited over white.
Bitmap flattenScaled(const Bitmap& src, int w, int h) {
    Bitmap out{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
    const double sx = double(src.w) / w, sy = double(src.h) / h;
    std::vector<double> acc(size_t(w) * 3);
    std::vector<double> weightX;
    for (int y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int iy = int(y0); iy < std::min(src.h, int(std::ceil(y1))); ++iy) {
            const double wy = std::min(y1, iy + 1.0) - std::max(y0, double(iy));
            if (wy <= 0) continue;
            const uint8_t* row = src.rgba.data() + size_t(iy) * size_t(src.w) * 4;
            for (int x = 0; x < w; ++x) {
                const double x0 = x * sx, x1 = (x + 1) * sx;
                for (int ix = int(x0); ix < std::min(src.w, int(std::ceil(x1))); ++ix) {
                    const double wx = std::min(x1, ix + 1.0) - std::max(x0, double(ix));
                    if (wx <= 0) continue;
                    const uint8_t* p = row + size_t(ix) * 4;
                    const double a = p[3] / 255.0;
                    for (int c = 0; c < 3; ++c) acc[size_t(x) * 3 + c] += wx * wy * (p[c] * a + 255.0 * (1 - a));
                }
            }
        }
        uint8_t* o = out.rgba.data() + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                o[size_t(x) * 4 + c] = uint8_t(std::clamp(std::lround(acc[size_t(x) * 3 + c] / (sx * sy)), 0L, 255L));
    }
    return out;
}

Point toPixels(const platform::VisionPoint& p, double W, double H) { return {p.x * W, p.y * H}; }

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Accepts or rejects one outline of `quads`.
struct QuadCollector {
    double W, H, diag;
    std::vector<std::vector<Point>> accepted;
    Dict records = Dict::array();

    void add(const platform::QuadObservation& o, const char* kind) {
        std::vector<Point> q;
        for (const auto& c : o.corners) q.push_back(toPixels(c, W, H));
        q = clockwise(std::move(q));
        const auto [minX, maxX] = std::minmax({q[0].x, q[1].x, q[2].x, q[3].x});
        const auto [minY, maxY] = std::minmax({q[0].y, q[1].y, q[2].y, q[3].y});
        if (maxX - minX < 0.1 * W || maxY - minY < 0.1 * H) return;
        const double a = area(q);
        if (a < 0.01 * W * H) return;
        const Point frame[4] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
        const double tol = 0.015 * diag;
        bool onFrame = true;
        for (int i = 0; i < 4; ++i) onFrame = onFrame && distance(q[size_t(i)], frame[i]) < tol;
        if (onFrame) return;
        const double tol2 = 0.03 * diag;
        for (const auto& other : accepted) {
            bool same = true;
            for (size_t i = 0; i < 4; ++i) same = same && distance(other[i], q[i]) < tol2;
            if (same) return;
        }
        accepted.push_back(q);
        Dict pts = Dict::array();
        for (const auto& p : q) pts.push_back(pointJSON(p));
        records.push_back({{"pts", pts}, {"confidence", o.confidence}, {"kind", kind}, {"area", std::llround(a)}});
    }
};

std::optional<double> look(platform::Vision& vision, const Bitmap& image, std::optional<std::string>& error) {
    auto result = vision.horizon(visionView(image));
    if (result.error) {
        error = result.error;
        return std::nullopt;
    }
    if (!result.value) return std::nullopt;
    return -*result.value * 180.0 / std::numbers::pi;
}

std::optional<Bitmap> decoded(const std::string& bytes) { return Img::cg(bytes); }

}  // namespace

const std::vector<Joint>& joints() {
    static const std::vector<Joint> table = {
        {"nose", "nose"},
        {"left_eye", "left eye"},
        {"right_eye", "right eye"},
        {"left_ear", "left ear"},
        {"right_ear", "right ear"},
        {"neck", "neck"},
        {"left_shoulder", "left shoulder"},
        {"right_shoulder", "right shoulder"},
        {"left_elbow", "left elbow"},
        {"right_elbow", "right elbow"},
        {"left_wrist", "left wrist"},
        {"right_wrist", "right wrist"},
        {"root", "hips (middle)"},
        {"left_hip", "left hip"},
        {"right_hip", "right hip"},
        {"left_knee", "left knee"},
        {"right_knee", "right knee"},
        {"left_ankle", "left ankle"},
        {"right_ankle", "right ankle"},
    };
    return table;
}

void use(platform::Vision* vision) { g_vision = vision; }
platform::Vision* detectors() { return g_vision; }

std::optional<Bitmap> shown(const Bitmap& image, double side) {
    if (image.w <= 0 || image.h <= 0 || image.rgba.size() != size_t(image.w) * size_t(image.h) * 4) return std::nullopt;
    const double s = std::min(side / std::max(image.w, image.h), 1.0);
    const int w = std::max(1, int(std::lround(image.w * s)));
    const int h = std::max(1, int(std::lround(image.h * s)));
    return flattenScaled(image, w, h);
}

std::vector<Point> clockwise(std::vector<Point> points) {
    if (points.empty()) return points;
    double cx = 0, cy = 0;
    for (const auto& p : points) cx += p.x * 0.25, cy += p.y * 0.25;
    std::stable_sort(points.begin(), points.end(), [&](const Point& a, const Point& b) {
        return std::atan2(a.y - cy, a.x - cx) < std::atan2(b.y - cy, b.x - cx);
    });
    size_t first = 0;
    for (size_t i = 1; i < points.size(); ++i)
        if (points[i].x + points[i].y < points[first].x + points[first].y) first = i;
    std::rotate(points.begin(), points.begin() + long(first), points.end());
    return points;
}

double area(const std::vector<Point>& points) {
    double sum = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& a = points[i];
        const Point& b = points[(i + 1) % points.size()];
        sum += a.x * b.y - a.y * b.x;
    }
    return std::abs(sum) / 2;
}

Dict quads(const Bitmap& image, double W, double H) {
    platform::Vision* vision = detectors();
    if (!vision) return fail(std::string("macOS could not look for rectangles: ") + kNoDetector);
    auto documents = vision->documents(visionView(image));
    auto rectangles = vision->rectangles(visionView(image), platform::RectangleSettings{});
    if (documents.error && rectangles.error)
        return fail("macOS could not look for rectangles: " + *documents.error);
    QuadCollector collect{W, H, std::hypot(W, H), {}, Dict::array()};
    if (!documents.error)
        for (const auto& o : documents.value)
            if (o.confidence >= 0.3) collect.add(o, "document");
    if (!rectangles.error) {
        std::vector<std::pair<double, const platform::QuadObservation*>> byArea;
        for (const auto& o : rectangles.value) {
            std::vector<Point> corners;
            for (const auto& c : o.corners) corners.push_back(toPixels(c, W, H));
            byArea.emplace_back(area(corners), &o);
        }
        std::stable_sort(byArea.begin(), byArea.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [a, o] : byArea) collect.add(*o, "rectangle");
    }
    return {{"ok", true}, {"w", int64_t(W)}, {"h", int64_t(H)}, {"quads", collect.records}};
}

Dict horizon(const Bitmap& image) {
    platform::Vision* vision = detectors();
    if (!vision) return fail(std::string("macOS could not look for the horizon: ") + kNoDetector);
    std::optional<std::string> error;
    const std::optional<double> first = look(*vision, image, error);
    if (error) return fail("macOS could not look for the horizon: " + *error);
    std::optional<double> second;
    const int m = std::max(image.w, image.h);
    if (m >= 512)
        if (auto half = shown(image, m * 0.5)) {
            std::optional<std::string> ignored;
            second = look(*vision, *half, ignored);
        }
    double angle = 0, confidence = 0.5;
    if (!first) {
        if (!second) return fail(kNoHorizon);
        angle = *second;
    } else {
        angle = *first;
        confidence = second && std::abs(*first - *second) <= 1.5 ? 1.0 : 0.5;
    }
    return {{"ok", true}, {"angle", round2(angle)}, {"confidence", confidence}};
}

Dict pose(const Bitmap& image, double W, double H) {
    platform::Vision* vision = detectors();
    if (!vision) return fail(std::string("macOS could not look for people: ") + kNoDetector);
    auto result = vision->bodyPoses(visionView(image));
    if (result.error) return fail("macOS could not look for people: " + *result.error);
    struct Person {
        double score;
        Dict record;
    };
    std::vector<Person> people;
    for (const auto& o : result.value) {
        if (!o.joints) continue;
        Dict kept = Dict::array();
        double minX = 0, maxX = 0, minY = 0, maxY = 0;
        int n = 0;
        for (const auto& row : joints()) {
            const auto it = std::find_if(o.joints->begin(), o.joints->end(),
                                         [&](const platform::JointObservation& j) { return j.joint == row.name; });
            if (it == o.joints->end() || it->confidence < 0.1) continue;
            const double x = it->location.x * W, y = it->location.y * H;
            kept.push_back({{"name", row.name}, {"label", row.label}, {"x", round1(x)}, {"y", round1(y)},
                            {"c", round3(it->confidence)}});
            minX = n ? std::min(minX, x) : x, maxX = n ? std::max(maxX, x) : x;
            minY = n ? std::min(minY, y) : y, maxY = n ? std::max(maxY, y) : y;
            ++n;
        }
        if (!n) continue;
        people.push_back({(maxX - minX) * (maxY - minY) + n, {{"joints", kept}, {"confidence", o.confidence}}});
    }
    std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) { return a.score > b.score; });
    Dict list = Dict::array();
    for (auto& p : people) list.push_back(std::move(p.record));
    return {{"ok", true}, {"w", int64_t(W)}, {"h", int64_t(H)}, {"people", list}};
}

void run(const Dict& args, Reply reply, std::function<Dict(const Bitmap&, double, double)> analysis) {
    const auto png = args.find("png");
    if (png == args.end() || !png->is_string() || png->get_ref<const std::string&>().empty())
        return reply(fail(kNoPicture));
    std::thread([text = png->get<std::string>(), reply = std::move(reply), analysis = std::move(analysis)] {
        reply([&]() -> Dict {
            const auto bytes = base64Decode(text);
            if (!bytes) return fail(kUnreadable);
            const auto image = decoded(*bytes);
            if (!image) return fail(kUnreadable);
            if (image->w < 16 || image->h < 16) return fail(kTooSmall);
            const auto prepared = shown(*image, 2048);
            if (!prepared) return fail(kUnreadable);
            return analysis(*prepared, image->w, image->h);
        }());
    }).detach();
}

HandlerTable handlers() {
    return {
        {"vision.quad", [](const Dict& args, Reply reply, Editor&) { run(args, std::move(reply), quads); }},
        {"vision.horizon",
         [](const Dict& args, Reply reply, Editor&) {
             run(args, std::move(reply), [](const Bitmap& image, double, double) { return horizon(image); });
         }},
        {"vision.pose", [](const Dict& args, Reply reply, Editor&) { run(args, std::move(reply), pose); }},
    };
}

}  // namespace VisionX

namespace Faces {

namespace {

// Landmark keys of a face record and the regions they come from, in reply order.
constexpr std::pair<const char*, const char*> kRegions[] = {
    {"leftEye", "leftEye"},   {"rightEye", "rightEye"},       {"nose", "nose"},
    {"mouth", "outerLips"},   {"leftBrow", "leftEyebrow"},    {"rightBrow", "rightEyebrow"},
};

}  // namespace

Dict find(const std::string& bytes) {
    const auto image = Img::cg(bytes);
    if (!image) return fail(VisionX::kUnreadable);
    const auto prepared = VisionX::shown(*image, std::max(image->w, image->h));
    const Bitmap& img = prepared ? *prepared : *image;
    const double W = img.w, H = img.h;
    platform::Vision* vision = VisionX::detectors();
    if (!vision) return fail("macOS could not look for faces: no picture analysis is installed");
    auto result = vision->faces(visionView(img));
    if (result.error) return fail("macOS could not look for faces: " + *result.error);
    Dict faces = Dict::array();
    for (const auto& f : result.value) {
        Dict pts = Dict::object();
        if (f.landmarks)
            for (const auto& [key, region] : kRegions) {
                const auto it = f.landmarks->find(region);
                if (it == f.landmarks->end() || it->second.empty()) continue;
                double mx = 0, my = 0;
                for (const auto& p : it->second) mx += p.x * W, my += p.y * H;
                pts[key] = Dict::array({mx / double(it->second.size()), my / double(it->second.size())});
            }
        faces.push_back({{"box", Dict::array({f.left * W, f.top * H, f.width * W, f.height * H})},
                         {"pts", pts},
                         {"roll", f.roll.value_or(0.0)},
                         {"yaw", f.yaw.value_or(0.0)}});
    }
    return {{"ok", true}, {"faces", faces}};
}

}  // namespace Faces

namespace Looks {

Dict classify(const std::string& bytes) {
    const auto image = Img::cg(bytes);
    if (!image) return fail(VisionX::kUnreadable);
    Dict labels = Dict::array();
    size_t people = 0;
    if (platform::Vision* vision = VisionX::detectors()) {
        const auto classes = vision->classify(visionView(*image));
        for (const auto& c : classes.value) {
            if (labels.size() == 30) break;
            if (c.confidence > 0.1) labels.push_back({{"id", c.identifier}, {"c", c.confidence}});
        }
        people = vision->humans(visionView(*image), true).value.size();
    }
    return {{"ok", true}, {"labels", labels}, {"people", people}};
}

Dict anatomy(const std::string& bytes) {
    const auto image = Img::cg(bytes);
    if (!image) return fail(VisionX::kUnreadable);
    size_t hands = 0, bodies = 0, humans = 0;
    if (platform::Vision* vision = VisionX::detectors()) {
        for (double c : vision->hands(visionView(*image), 16).value) hands += c > 0.5;
        humans = vision->humans(visionView(*image), false).value.size();
        for (const auto& o : vision->bodyPoses(visionView(*image)).value) bodies += o.confidence > 0.3;
    }
    return {{"ok", true}, {"people", std::max(humans, bodies)}, {"hands", hands}};
}

}  // namespace Looks

namespace SelectX {

namespace {

// Landmark outlines of a "select.people" face record and the regions they come from, in reply order.
constexpr std::pair<const char*, const char*> kOutlines[] = {
    {"contour", "faceContour"},  {"leftEye", "leftEye"},       {"rightEye", "rightEye"},
    {"leftPupil", "leftPupil"},  {"rightPupil", "rightPupil"}, {"leftBrow", "leftEyebrow"},
    {"rightBrow", "rightEyebrow"}, {"nose", "nose"},          {"noseCrest", "noseCrest"},
    {"median", "medianLine"},    {"outerLips", "outerLips"},   {"innerLips", "innerLips"},
};

// Bilinear resampling of a grey mask to `w` × `h`.
std::string scaledGrey(const platform::VisionMask& m, int w, int h) {
    std::string out(size_t(w) * size_t(h), '\0');
    const double sx = double(m.w) / w, sy = double(m.h) / h;
    for (int y = 0; y < h; ++y) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, m.h - 1.0);
        const int y0 = int(fy), y1 = std::min(y0 + 1, m.h - 1);
        const double ty = fy - y0;
        for (int x = 0; x < w; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, m.w - 1.0);
            const int x0 = int(fx), x1 = std::min(x0 + 1, m.w - 1);
            const double tx = fx - x0;
            auto at = [&](int xx, int yy) { return double(m.grey[size_t(yy) * size_t(m.w) + size_t(xx)]); };
            const double v = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
            out[size_t(y) * size_t(w) + size_t(x)] = char(uint8_t(std::lround(v)));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> maskPNG(const platform::VisionMask& mask, int w, int h) {
    if (w <= 0 || h <= 0 || mask.w <= 0 || mask.h <= 0 || mask.grey.size() != size_t(mask.w) * size_t(mask.h))
        return std::nullopt;
    const double sx = double(w) / mask.w, sy = double(h) / mask.h;
    std::string grey;
    if (std::abs(sx - 1) > 0.001 || std::abs(sy - 1) > 0.001) {
        grey = scaledGrey(mask, w, h);
    } else {
        // the rectangle (0, 0, w, h) of the mask; what lies outside it is black
        grey.assign(size_t(w) * size_t(h), '\0');
        for (int y = 0; y < std::min(h, mask.h); ++y)
            std::memcpy(grey.data() + size_t(y) * size_t(w), mask.grey.data() + size_t(y) * size_t(mask.w),
                        size_t(std::min(w, mask.w)));
    }
    const auto png = Img::greyPng(w, h, grey);
    if (!png) return std::nullopt;
    return base64Encode(*png);
}

Dict people(const std::string& bytes) {
    const auto image = Img::cg(bytes);
    if (!image) return fail(VisionX::kUnreadable);
    const int w = image->w, h = image->h;
    platform::Vision* vision = VisionX::detectors();
    if (!vision) return fail("macOS could not look for people: no picture analysis is installed");
    const auto view = visionView(*image);
    auto segmentation = vision->personSegmentation(view);
    if (segmentation.error) return fail("macOS could not look for people: " + *segmentation.error);
    auto found = vision->faces(view);
    if (found.error) return fail("macOS could not look for people: " + *found.error);
    Dict reply = {{"ok", true}, {"w", w}, {"h", h}};
    if (segmentation.value)
        if (auto all = maskPNG(*segmentation.value, w, h)) reply["all"] = *all;
    auto instances = vision->personInstances(view);
    if (!instances.error && !instances.value.empty()) {
        Dict list = Dict::array();
        for (const auto& m : instances.value)
            if (auto text = maskPNG(m, w, h)) list.push_back(*text);
        reply["people"] = list;
    }
    Dict faces = Dict::array();
    for (const auto& f : found.value) {
        Dict record = {{"box", Dict::array({f.left * w, f.top * h, f.width * w, f.height * h})},
                       {"roll", f.roll.value_or(0.0)},
                       {"yaw", f.yaw.value_or(0.0)}};
        if (f.landmarks)
            for (const auto& [key, region] : kOutlines) {
                const auto it = f.landmarks->find(region);
                if (it == f.landmarks->end() || it->second.empty()) continue;
                Dict outline = Dict::array();
                for (const auto& p : it->second) outline.push_back(Dict::array({p.x * w, p.y * h}));
                record[key] = outline;
            }
        faces.push_back(std::move(record));
    }
    reply["faces"] = faces;
    if (reply.contains("all") || !faces.empty()) return reply;
    return {{"ok", true}, {"w", w}, {"h", h}, {"none", true}, {"faces", Dict::array()}};
}

HandlerTable handlers() {
    return {{"select.people", [](const Dict& args, Reply reply, Editor&) {
                 auto bytes = pictureBytes(args);
                 if (!bytes) return reply(fail(VisionX::kNoPicture));
                 std::thread([bytes = std::move(*bytes), reply = std::move(reply)] { reply(people(bytes)); }).detach();
             }}};
}

}  // namespace SelectX

namespace Subject {

std::pair<std::optional<std::string>, std::string> mask(const std::string& bytes) {
    const auto image = Img::cg(bytes);
    if (!image) return {std::nullopt, VisionX::kUnreadable};
    platform::Vision* vision = VisionX::detectors();
    if (!vision) return {std::nullopt, "macOS could not find the subject: no picture analysis is installed"};
    auto found = vision->foreground(visionView(*image));
    if (found.error) return {std::nullopt, "macOS could not find the subject: " + *found.error};
    if (!found.value) return {std::nullopt, kNoSubject};
    const auto& m = *found.value;
    if (m.w <= 0 || m.h <= 0 || m.grey.size() != size_t(m.w) * size_t(m.h)) return {std::nullopt, kNoMask};
    auto png = Img::greyPng(m.w, m.h, std::string_view(reinterpret_cast<const char*>(m.grey.data()), m.grey.size()));
    if (!png) return {std::nullopt, kNoMask};
    return {std::move(*png), ""};
}

}  // namespace Subject

namespace VisionCommands {

namespace {

Command onBytes(Dict (*analysis)(const std::string&)) {
    return [analysis](Editor&, const Dict& args, const Reply& reply) {
        auto bytes = pictureBytes(args);
        if (!bytes) return reply(fail(VisionX::kNoPicture));
        std::thread([bytes = std::move(*bytes), reply, analysis] { reply(analysis(bytes)); }).detach();
    };
}

Dict subjectReply(const std::string& bytes) {
    auto [mask, why] = Subject::mask(bytes);
    return mask ? Dict{{"ok", true}, {"mask", base64Encode(*mask)}} : fail(why);
}

}  // namespace

void install() {
    Bridge::define("subject", onBytes(subjectReply));
    Bridge::define("faces", onBytes(Faces::find));
    Bridge::define("classify", onBytes(Looks::classify));
    Bridge::define("anatomy", onBytes(Looks::anatomy));
}

}  // namespace VisionCommands

}  // namespace talvora
