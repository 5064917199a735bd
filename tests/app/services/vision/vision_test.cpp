// The page's picture analyses over a scripted detector: outline filtering and ordering, the horizon's
// two looks, joints, faces, labels and counts, the picture checks and the prepared copy.
#include <gtest/gtest.h>

#include <future>

#include "services/vision/vision.h"
#include "shell/base/base64.h"

namespace vision_logic_test {

using namespace talvora;
using platform::QuadObservation;
using platform::VisionImage;
using platform::VisionPoint;
template <typename T>
using Result = platform::VisionResult<T>;

// Answers what the test set; records the sizes of the pictures it was given.
struct ScriptedVision final : platform::Vision {
    Result<std::vector<QuadObservation>> docs, rects;
    std::function<Result<std::optional<double>>(const VisionImage&)> tilt = [](const VisionImage&) {
        return Result<std::optional<double>>{};
    };
    Result<std::vector<platform::PoseObservation>> poses;
    Result<std::vector<platform::FaceObservation>> face;
    Result<std::vector<platform::Classification>> labels;
    Result<std::vector<double>> people, handList;
    Result<std::optional<platform::VisionMask>> segmentation, subject;
    Result<std::vector<platform::VisionMask>> instances;
    std::vector<std::pair<int, int>> seen;

    Result<std::vector<QuadObservation>> documents(const VisionImage& i) override { return seen.emplace_back(i.w, i.h), docs; }
    Result<std::vector<QuadObservation>> rectangles(const VisionImage&, const platform::RectangleSettings& s) override {
        EXPECT_EQ(s.maximumObservations, 8);
        EXPECT_DOUBLE_EQ(s.minimumSize, 0.1);
        EXPECT_DOUBLE_EQ(s.quadratureTolerance, 40);
        return rects;
    }
    Result<std::optional<double>> horizon(const VisionImage& i) override { return seen.emplace_back(i.w, i.h), tilt(i); }
    Result<std::vector<platform::PoseObservation>> bodyPoses(const VisionImage&) override { return poses; }
    Result<std::vector<platform::FaceObservation>> faces(const VisionImage& i) override { return seen.emplace_back(i.w, i.h), face; }
    Result<std::vector<platform::Classification>> classify(const VisionImage&) override { return labels; }
    Result<std::vector<double>> humans(const VisionImage&, bool) override { return people; }
    Result<std::vector<double>> hands(const VisionImage&, int maximum) override {
        EXPECT_EQ(maximum, 16);
        return handList;
    }
    Result<std::optional<platform::VisionMask>> personSegmentation(const VisionImage&) override { return segmentation; }
    Result<std::vector<platform::VisionMask>> personInstances(const VisionImage&) override { return instances; }
    Result<std::optional<platform::VisionMask>> foreground(const VisionImage&) override { return subject; }
};

class VisionLogic : public ::testing::Test {
protected:
    ScriptedVision fake;
    void SetUp() override { VisionX::use(&fake); }
    void TearDown() override { VisionX::use(nullptr); }
};

Bitmap plain(int w, int h, uint8_t alpha = 255) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 40)};
    for (size_t i = 3; i < b.rgba.size(); i += 4) b.rgba[i] = alpha;
    return b;
}

std::string pngOf(const Bitmap& b) { return *Img::png(b); }

// An outline in normalised coordinates from pixel corners of a W × H picture (TL, TR, BR, BL).
QuadObservation quad(std::array<VisionPoint, 4> px, double W, double H, double confidence = 0.9) {
    QuadObservation q;
    for (size_t i = 0; i < 4; ++i) q.corners[i] = {px[i].x / W, px[i].y / H};
    q.confidence = confidence;
    return q;
}

QuadObservation box(double l, double t, double r, double b, double W, double H, double c = 0.9) {
    return quad({VisionPoint{l, t}, {r, t}, {r, b}, {l, b}}, W, H, c);
}

TEST(VisionGeometry, ClockwiseFromTheTopLeftMostCorner) {
    using P = VisionX::Point;
    struct Case {
        const char* name;
        std::vector<P> in, out;
    } cases[] = {
        {"square, shuffled", {{10, 10}, {0, 10}, {10, 0}, {0, 0}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {"square, anticlockwise", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        // a diamond: top (5,0) and left (0,5) both have x + y 5; the first in angle order (the top) wins
        {"diamond", {{0, 5}, {5, 10}, {10, 5}, {5, 0}}, {{5, 0}, {10, 5}, {5, 10}, {0, 5}}},
        {"diamond, left corner lowest", {{6, 0}, {10, 5}, {5, 10}, {0, 4}}, {{0, 4}, {6, 0}, {10, 5}, {5, 10}}},
        {"diamond leaning left", {{4, 0}, {10, 5}, {5, 10}, {0, 5}}, {{4, 0}, {10, 5}, {5, 10}, {0, 5}}},
    };
    for (const auto& c : cases) {
        const auto got = VisionX::clockwise(c.in);
        ASSERT_EQ(got.size(), 4u) << c.name;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_DOUBLE_EQ(got[i].x, c.out[i].x) << c.name << " corner " << i;
            EXPECT_DOUBLE_EQ(got[i].y, c.out[i].y) << c.name << " corner " << i;
        }
    }
    EXPECT_DOUBLE_EQ(VisionX::area({{0, 0}, {10, 0}, {10, 5}, {0, 5}}), 50);
    EXPECT_DOUBLE_EQ(VisionX::area({{5, 0}, {10, 5}, {5, 10}, {0, 5}}), 50);
}

TEST(VisionGeometry, PreparedCopyIsFlatOnWhiteAndNeverEnlarged) {
    struct Case {
        int w, h, side, outW, outH;
    } cases[] = {{6000, 4000, 2048, 2048, 1365}, {16, 16, 2048, 16, 16}, {4000, 15, 2048, 2048, 8}, {3, 9000, 2048, 1, 2048}};
    for (const auto& c : cases) {
        const auto got = VisionX::shown(plain(c.w, c.h), c.side);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->w, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(got->h, c.outH) << c.w << "x" << c.h;
    }
    // transparent pixels become white, half-transparent dark ones grey, and every copy is opaque
    const auto clear = VisionX::shown(plain(20, 20, 0));
    const auto half = VisionX::shown(plain(20, 20, 128));
    EXPECT_EQ(clear->rgba[0], 255);
    EXPECT_EQ(clear->rgba[3], 255);
    EXPECT_NEAR(half->rgba[0], 40 * 128 / 255.0 + 255 * 127 / 255.0, 1);
    EXPECT_FALSE(VisionX::shown(Bitmap{}));
}

TEST_F(VisionLogic, OutlinesAreFilteredAndGivenInThePicturesPixels) {
    const double W = 6000, H = 4000;
    fake.docs.value = {box(600, 400, 5400, 3600, W, H, 0.95), box(100, 100, 900, 900, W, H, 0.2)};
    fake.rects.value = {
        box(40, 30, 5970, 3980, W, H),          // the picture's frame (every corner within 1.5 % of the diagonal)
        box(700, 500, 5300, 3500, W, H),        // within 3 % of the document at every corner
        box(100, 100, 500, 3000, W, H),         // narrower than a tenth of the width
        quad({VisionPoint{1000, 1000}, {1700, 1395}, {1700, 1410}, {1000, 1015}}, W, H),  // wide and tall, under 1 % of the area
        box(1000, 1000, 1600, 1400, W, H, 0.6),  // exactly a tenth wide and tall and 1 % of the area: kept
        box(2000, 1500, 4000, 3000, W, H, 0.7),  // kept, the larger of the two
        box(200, 2500, 1300, 3900, W, H, 0.8),   // kept, smaller
    };
    const Dict reply = VisionX::quads(plain(2048, 1365), W, H);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["w"], 6000);
    EXPECT_EQ(reply["h"], 4000);
    const Dict& q = reply["quads"];
    ASSERT_EQ(q.size(), 4u) << q.dump();
    EXPECT_EQ(q[0]["kind"], "document");
    EXPECT_EQ(q[0]["pts"], Dict::parse("[[600,400],[5400,400],[5400,3600],[600,3600]]"));
    EXPECT_EQ(q[0]["area"], 4800 * 3200);
    EXPECT_DOUBLE_EQ(q[0]["confidence"].get<double>(), 0.95);
    // rectangles largest first: 3,000,000 then 1,540,000 then 240,000 (an extent equal to the limit passes)
    EXPECT_EQ(q[1]["kind"], "rectangle");
    EXPECT_EQ(q[1]["area"], 3000000);
    EXPECT_EQ(q[2]["area"], 1540000);
    EXPECT_EQ(q[3]["area"], 240000);
}

TEST_F(VisionLogic, OutlineFailuresNeedBothRequestsToFail) {
    fake.docs.error = "no documents here";
    fake.rects.value = {box(10, 10, 60, 60, 100, 100)};
    const Dict one = VisionX::quads(plain(100, 100), 100, 100);
    EXPECT_TRUE(one["ok"]);
    EXPECT_EQ(one["quads"].size(), 1u);
    fake.rects.error = "no rectangles either";
    EXPECT_EQ(VisionX::quads(plain(100, 100), 100, 100), fail("macOS could not look for rectangles: no documents here"));
}

TEST_F(VisionLogic, HorizonTakesASecondLookAtHalfSize) {
    const double deg = std::numbers::pi / 180;
    struct Case {
        const char* name;
        int side;
        std::optional<double> full, half;  // radians, counter-clockwise positive
        double angle, confidence;
        bool found;
    } cases[] = {
        {"agreeing looks", 1024, 4 * deg, 4.5 * deg, -4, 1.0, true},
        {"looks 1.5° apart still agree", 1024, 2 * deg, 3.5 * deg, -2, 1.0, true},
        {"looks apart", 1024, 2 * deg, 3.6 * deg, -2, 0.5, true},
        {"small picture: one look", 511, -3.456 * deg, 3 * deg, 3.46, 0.5, true},
        {"only the half-size look", 1024, std::nullopt, 5 * deg, -5, 0.5, true},
        {"neither", 1024, std::nullopt, std::nullopt, 0, 0, false},
    };
    for (const auto& c : cases) {
        fake.seen.clear();
        fake.tilt = [&](const VisionImage& i) {
            return Result<std::optional<double>>{i.w == c.side ? c.full : c.half, std::nullopt};
        };
        const Dict reply = VisionX::horizon(plain(c.side, c.side / 2));
        if (!c.found) {
            EXPECT_EQ(reply, fail(VisionX::kNoHorizon)) << c.name;
            continue;
        }
        ASSERT_TRUE(reply["ok"]) << c.name << reply.dump();
        EXPECT_DOUBLE_EQ(reply["angle"].get<double>(), c.angle) << c.name;
        EXPECT_DOUBLE_EQ(reply["confidence"].get<double>(), c.confidence) << c.name;
        EXPECT_EQ(fake.seen.size(), c.side >= 512 ? 2u : 1u) << c.name;
        if (c.side >= 512) {
            EXPECT_EQ(fake.seen[1], std::make_pair(c.side / 2, c.side / 4)) << c.name;
        }
    }
    // a failing first look is reported, a failing second look is not
    fake.tilt = [](const VisionImage& i) {
        return i.w == 1024 ? Result<std::optional<double>>{std::nullopt, "busy"}
                           : Result<std::optional<double>>{0.1, std::nullopt};
    };
    EXPECT_EQ(VisionX::horizon(plain(1024, 600)), fail("macOS could not look for the horizon: busy"));
    fake.tilt = [](const VisionImage& i) {
        return i.w == 1024 ? Result<std::optional<double>>{0.1, std::nullopt}
                           : Result<std::optional<double>>{std::nullopt, "busy"};
    };
    EXPECT_TRUE(VisionX::horizon(plain(1024, 600))["ok"]);
}

TEST_F(VisionLogic, PeopleKeepConfidentJointsLargestFirst) {
    using platform::JointObservation;
    using platform::PoseObservation;
    fake.poses.value = {
        PoseObservation{0.9, std::vector<JointObservation>{{"nose", {0.5, 0.5}, 0.05}, {"neck", {0.5, 0.6}, 0.09}}},
        PoseObservation{0.4, std::vector<JointObservation>{{"right_ankle", {0.3, 0.9}, 0.5},
                                                           {"nose", {0.1, 0.1}, 0.12345}}},
        PoseObservation{0.8, std::nullopt},  // points that cannot be read
        PoseObservation{0.7, std::vector<JointObservation>{{"neck", {0.5, 0.5}, 1}, {"root", {0.51, 0.52}, 1}}},
    };
    const Dict reply = VisionX::pose(plain(100, 100), 1000, 500);
    ASSERT_TRUE(reply["ok"]);
    EXPECT_EQ(reply["w"], 1000);
    const Dict& people = reply["people"];
    ASSERT_EQ(people.size(), 2u) << people.dump();
    // joints in table order, not the detector's; 200 × 400 box + 2 beats 10 × 10 box + 2
    EXPECT_EQ(people[0]["confidence"], 0.4);
    EXPECT_EQ(people[0]["joints"][0], (Dict{{"name", "nose"}, {"label", "nose"}, {"x", 100.0}, {"y", 50.0}, {"c", 0.123}}));
    EXPECT_EQ(people[0]["joints"][1]["label"], "right ankle");
    EXPECT_EQ(people[1]["joints"][1]["label"], "hips (middle)");
    fake.poses.error = "no";
    EXPECT_EQ(VisionX::pose(plain(100, 100), 100, 100), fail("macOS could not look for people: no"));
}

TEST_F(VisionLogic, PictureChecksComeBeforeTheAnalysis) {
    auto ask = [](Dict args) {
        std::promise<Dict> answer;
        auto done = answer.get_future();
        VisionX::run(args, [&answer](const Dict& d) { answer.set_value(d); },
                     [](const Bitmap&, double W, double H) { return Dict{{"ok", true}, {"W", W}, {"H", H}}; });
        return done.get();
    };
    EXPECT_EQ(ask({}), fail("no picture"));
    EXPECT_EQ(ask({{"png", 7}}), fail("no picture"));
    EXPECT_EQ(ask({{"png", ""}}), fail("no picture"));
    EXPECT_EQ(ask({{"png", "iVBO\nRw0K"}}), fail("Could not read the picture."));
    EXPECT_EQ(ask({{"png", base64Encode("not a picture")}}), fail("Could not read the picture."));
    EXPECT_EQ(ask({{"png", base64Encode(pngOf(plain(15, 4000)))}}), fail("The picture is too small to look at."));
    EXPECT_EQ(ask({{"png", base64Encode(pngOf(plain(16, 16)))}}), (Dict{{"ok", true}, {"W", 16.0}, {"H", 16.0}}));
    EXPECT_EQ(VisionX::handlers().size(), 3u);
}

TEST_F(VisionLogic, FacesInThePicturesPixelsFromTheTop) {
    using platform::FaceObservation;
    std::map<std::string, std::vector<VisionPoint>> marks = {
        {"leftEye", {{0.6, 0.3}, {0.7, 0.3}}}, {"rightEye", {{0.3, 0.3}}}, {"nose", {{0.5, 0.5}}},
        {"leftEyebrow", {}},  // a region without points has no key
    };
    fake.face.value = {FaceObservation{0.25, 0.1, 0.5, 0.6, marks, 0.2, std::nullopt},
                       FaceObservation{0, 0, 0.1, 0.1, std::nullopt, std::nullopt, std::nullopt}};
    const Dict reply = Faces::find(pngOf(plain(200, 100, 0)));
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(fake.seen.back(), std::make_pair(200, 100)) << "faces look at the picture at its own size";
    const Dict& f = reply["faces"];
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]["box"], Dict::parse("[50.0, 10.0, 100.0, 60.0]"));
    EXPECT_EQ(f[0]["pts"], Dict::parse(R"({"leftEye":[130.0,30.0],"rightEye":[60.0,30.0],"nose":[100.0,50.0]})"));
    EXPECT_FALSE(f[0]["pts"].contains("mouth"));
    EXPECT_EQ(f[0]["roll"], 0.2);
    EXPECT_EQ(f[0]["yaw"], 0.0);
    EXPECT_EQ(f[1]["pts"], Dict::object());
    EXPECT_EQ(Faces::find("not a picture"), fail("Could not read the picture."));
    fake.face.error = "tired";
    EXPECT_EQ(Faces::find(pngOf(plain(20, 20))), fail("macOS could not look for faces: tired"));
}

TEST_F(VisionLogic, LabelsAndCounts) {
    for (int i = 0; i < 45; ++i) fake.labels.value.push_back({"label" + std::to_string(i), 0.5});
    fake.labels.value.insert(fake.labels.value.begin(), {"edge", 0.1});
    fake.people.value = {0.9, 0.8};
    const Dict labels = Looks::classify(pngOf(plain(20, 20)));
    ASSERT_EQ(labels["labels"].size(), 30u);
    EXPECT_EQ(labels["labels"][0], (Dict{{"id", "label0"}, {"c", 0.5}}));
    EXPECT_EQ(labels["labels"][29]["id"], "label29");
    EXPECT_EQ(labels["people"], 2);

    fake.poses.value = {{0.9, {}}, {0.31, {}}, {0.3, {}}};
    fake.handList.value = {0.6, 0.5, 0.9};
    EXPECT_EQ(Looks::anatomy(pngOf(plain(20, 20))), (Dict{{"ok", true}, {"people", 2}, {"hands", 2}}));
    fake.people.value = {1, 1, 1};
    EXPECT_EQ(Looks::anatomy(pngOf(plain(20, 20)))["people"], 3);
    // detector failures are empty results, never a failure reply
    fake.labels = {{}, "down"};
    fake.people = {{}, "down"};
    EXPECT_EQ(Looks::classify(pngOf(plain(20, 20))), (Dict{{"ok", true}, {"labels", Dict::array()}, {"people", 0}}));
    EXPECT_EQ(Looks::anatomy("garbage"), fail("Could not read the picture."));
    EXPECT_EQ(Looks::classify("garbage"), fail("Could not read the picture."));
}

// Width, height, bit depth and colour type from a PNG's header.
std::array<uint32_t, 4> pngHeader(const std::string& png) {
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto be = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
               uint32_t(uint8_t(png[at + 3]));
    };
    return {be(16), be(20), uint8_t(png[24]), uint8_t(png[25])};
}

platform::VisionMask ramp(int w, int h) {
    platform::VisionMask m{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.grey[size_t(y) * size_t(w) + size_t(x)] = uint8_t(x * 255 / std::max(1, w - 1));
    return m;
}

TEST(VisionMasks, GreyPicturesOfThePicturesSize) {
    struct Case {
        int mw, mh, w, h;
        bool scaled;
    } cases[] = {{100, 50, 400, 200, true}, {1000, 1000, 1000, 1001, false}, {1000, 1000, 999, 1000, false},
                 {1000, 1000, 1000, 1002, true}, {64, 64, 64, 64, false}};
    for (const auto& c : cases) {
        const auto text = SelectX::maskPNG(ramp(c.mw, c.mh), c.w, c.h);
        ASSERT_TRUE(text);
        const auto png = base64DecodeData(*text);
        ASSERT_TRUE(png);
        EXPECT_EQ(pngHeader(*png), (std::array<uint32_t, 4>{uint32_t(c.w), uint32_t(c.h), 8, 0})) << c.w << "x" << c.h;
        const auto back = Img::cg(*png);
        ASSERT_TRUE(back);
        // the last column: the ramp's end when scaled or copied, black where the picture outgrows the mask
        const uint8_t last = back->rgba[(size_t(c.w) - 1) * 4];
        EXPECT_EQ(last, !c.scaled && c.w > c.mw ? 0 : 255) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(SelectX::maskPNG(platform::VisionMask{4, 4, {1, 2}}, 4, 4));
}

TEST_F(VisionLogic, PeopleMasksAndFaceOutlines) {
    fake.segmentation.value = ramp(50, 40);
    fake.instances.value = {ramp(400, 300), ramp(400, 300)};
    std::map<std::string, std::vector<VisionPoint>> marks = {{"faceContour", {{0.1, 0.2}, {0.3, 0.4}}},
                                                             {"leftPupil", {}},
                                                             {"medianLine", {{0.5, 0.5}}}};
    fake.face.value = {platform::FaceObservation{0.1, 0.2, 0.3, 0.4, marks, std::nullopt, 0.5}};
    const Dict reply = SelectX::people(pngOf(plain(400, 300)));
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["w"], 400);
    EXPECT_EQ(reply["h"], 300);
    EXPECT_EQ(pngHeader(*base64DecodeData(reply["all"].get<std::string>()))[0], 400u);
    EXPECT_EQ(reply["people"].size(), 2u);
    const Dict& face = reply["faces"][0];
    EXPECT_EQ(face["contour"], Dict::parse("[[40.0, 60.0], [120.0, 120.0]]"));
    EXPECT_EQ(face["median"], Dict::parse("[[200.0, 150.0]]"));
    EXPECT_FALSE(face.contains("leftPupil"));
    EXPECT_EQ(face["roll"], 0.0);
    EXPECT_EQ(face["yaw"], 0.5);
    EXPECT_EQ(face["box"], Dict::parse("[40.0, 60.0, 120.0, 120.0]"));

    // instances that cannot be told apart leave "people" out; a face without landmarks has only its box
    fake.instances.error = "no instances";
    fake.face.value = {platform::FaceObservation{0.1, 0.2, 0.3, 0.4, std::nullopt, 0.1, std::nullopt}};
    const Dict fewer = SelectX::people(pngOf(plain(400, 300)));
    EXPECT_FALSE(fewer.contains("people"));
    EXPECT_EQ(fewer["faces"][0].size(), 3u) << fewer.dump();

    // nobody: the nothing-found reply drops any instance list
    fake.segmentation.value.reset();
    fake.face.value.clear();
    fake.instances = {{ramp(400, 300)}, std::nullopt};
    EXPECT_EQ(SelectX::people(pngOf(plain(400, 300))),
              (Dict{{"ok", true}, {"w", 400}, {"h", 300}, {"none", true}, {"faces", Dict::array()}}));
    // an empty picture text is a picture that cannot be read, not a missing one
    EXPECT_EQ(SelectX::people(""), fail("Could not read the picture."));
    fake.segmentation.error = "busy";
    EXPECT_EQ(SelectX::people(pngOf(plain(40, 30))), fail("macOS could not look for people: busy"));
}

TEST_F(VisionLogic, SubjectMaskOrWhyNot) {
    fake.subject.value = ramp(30, 20);
    const auto [png, why] = Subject::mask(pngOf(plain(30, 20)));
    ASSERT_TRUE(png);
    EXPECT_EQ(why, "");
    EXPECT_EQ(pngHeader(*png), (std::array<uint32_t, 4>{30, 20, 8, 0}));
    fake.subject.value.reset();
    EXPECT_EQ(Subject::mask(pngOf(plain(30, 20))).second, "No subject was found in this picture.");
    fake.subject.value = platform::VisionMask{3, 3, {}};
    EXPECT_EQ(Subject::mask(pngOf(plain(30, 20))).second, "Could not make the mask.");
    fake.subject.error = "tired";
    EXPECT_EQ(Subject::mask(pngOf(plain(30, 20))).second, "macOS could not find the subject: tired");
    EXPECT_EQ(Subject::mask("nope").second, "Could not read the picture.");
}

}  // namespace vision_logic_test
