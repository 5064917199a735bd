// The Linux detectors through the page's analyses: outlines drawn on noise, a tilted horizon, and the
// face and landmarks of the astronaut photograph that ships with scikit-image (dlib's own detector and
// 68-point model found one face at 179, 83, 88 × 88 on it).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "platform/linux/vision/cv_vision.h"
#include "services/vision/vision.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "shell/base/base64.h"

namespace cv_vision_test {

using namespace talvora;

// Checks the Linux detectors through the page-level analyses, on pictures whose right answer is
// known. A test draws on a cv::Mat, turns it into a Bitmap or a PNG, or reads the photograph,
// hands that to an analysis and compares the Dict or mask that comes back. The fixture installs
// one shared detector object before a test and takes it out afterwards; two tests also call that
// object directly, to see the regions beneath the reply. Tests on the photograph skip themselves
// where it is not installed. The last test stands outside the fixture and builds a detector of its
// own.
const char* const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

class CvVisionTest : public ::testing::Test {
protected:
    // Built on the first call and kept until the process ends, so the pointer given to
    // VisionX::use stays valid and the tests share one object.
    static platform::CvVision& detectors() {
        static platform::CvVision vision;
        return vision;
    }
    void SetUp() override { VisionX::use(&detectors()); }
    // Takes the pointer out again, so that a test outside this fixture does not find these
    // detectors installed.
    void TearDown() override { VisionX::use(nullptr); }
};

// A grey picture with uniform noise in [0, 60).
cv::Mat noise(int w, int h, unsigned seed = 7) {
    cv::Mat m(h, w, CV_8UC4);
    // A fixed seed gives the same picture on each run. The generator's sequence is set by the C++
    // standard but the distribution's is not, so another standard library may draw other pixels.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 59);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = uint8_t(d(rng));
            // The three colour bytes are equal, so it makes no difference whether a reader takes
            // them as RGBA or BGRA; the drawn shapes are grey for the same effect.
            m.at<cv::Vec4b>(y, x) = {v, v, v, 255};
        }
    return m;
}

// Copies the pixels in one block, which needs 4 bytes a pixel and rows without gaps between them.
// A Mat that owns its whole picture is like that; a view into a larger one is not. Channels are
// copied in the order they have.
Bitmap bitmap(const cv::Mat& m) {
    Bitmap b{m.cols, m.rows, std::vector<uint8_t>(size_t(m.cols) * size_t(m.rows) * 4)};
    std::memcpy(b.rgba.data(), m.data, b.rgba.size());
    return b;
}

// Corners of a w × h rectangle turned about its centre. As y grows downwards, a positive angle
// turns clockwise on the screen. For centre (320, 250), 300 × 180 and 12°, the offset (-150, -90)
// gives x = 320 - 146.7 + 18.7 = 192 and y = 250 - 31.2 - 88.0 = 131.
std::vector<cv::Point> rotated(cv::Point2d centre, double w, double h, double degrees) {
    const double a = degrees * std::numbers::pi / 180;
    std::vector<cv::Point> out;
    // The offsets go top left, top right, bottom right, bottom left. Tests compare corners by
    // index, so this order is part of the result.
    for (auto [dx, dy] : {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}})
        out.emplace_back(int(std::lround(centre.x + dx * std::cos(a) - dy * std::sin(a))),
                         int(std::lround(centre.y + dx * std::sin(a) + dy * std::cos(a))));
    return out;
}


TEST_F(CvVisionTest, TiltedRectangleOnNoiseComesBackWithItsCorners) {
    cv::Mat m = noise(640, 480);
    const auto corners = rotated({320, 250}, 300, 180, 12);
    cv::fillConvexPoly(m, corners, cv::Scalar(210, 210, 210, 255), cv::LINE_AA);
    const Bitmap picture = bitmap(m);
    // The size passed is the bitmap's own, so the reply's points can be compared with the drawn
    // corners without scaling.
    const Dict reply = VisionX::quads(picture, 640, 480);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    ASSERT_EQ(reply["quads"].size(), 1u) << reply.dump();
    const Dict& pts = reply["quads"][0]["pts"];
    // the drawn corners run clockwise from the top-left-most one: index 0 of `rotated` at 12°
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(pts[i][0].get<double>(), corners[i].x, 3) << "corner " << i;
        EXPECT_NEAR(pts[i][1].get<double>(), corners[i].y, 3) << "corner " << i;
    }
    EXPECT_EQ(reply["quads"][0]["kind"], "rectangle");
    // The drawn area is 54000 square pixels, and 4% allows 2160 either way for rounded corners and
    // soft edges.
    EXPECT_NEAR(reply["quads"][0]["area"].get<double>(), 300 * 180, 300 * 180 * 0.04);
}

TEST_F(CvVisionTest, NineRectanglesGiveEightAndAPageIsADocument) {
    cv::Mat m = noise(900, 900, 3);
    // A 3 × 3 grid with centres at 150, 450 and 750. i = 5 is column 2, row 1: centre (750, 450),
    // height 165. Heights run from 140 to 180, so neighbours stay at least 100 pixels apart and
    // cannot merge into one outline.
    for (int i = 0; i < 9; ++i)
        cv::fillConvexPoly(m, rotated({150.0 + 300 * (i % 3), 150.0 + 300 * (i / 3)}, 200, 140 + 5 * i, 0),
                           cv::Scalar(220, 220, 220, 255));
    const Dict nine = VisionX::quads(bitmap(m), 900, 900);
    ASSERT_TRUE(nine["ok"]);
    // Nine clear outlines are there, so eight is the limit of the reply and not what happened to
    // be found. Which one is left out is not checked.
    EXPECT_EQ(nine["quads"].size(), 8u) << nine.dump();

    cv::Mat page = noise(800, 600, 5);
    cv::fillConvexPoly(page, rotated({400, 300}, 520, 400, -6), cv::Scalar(235, 235, 235, 255), cv::LINE_AA);
    // The size passed is ten times the bitmap's 800 × 600. The reply has to carry this size, as
    // the check of "w" below shows.
    const Dict doc = VisionX::quads(bitmap(page), 8000, 6000);
    ASSERT_TRUE(doc["ok"]);
    ASSERT_EQ(doc["quads"].size(), 1u) << doc.dump() << " (the rectangle of the page is the document's twin)";
    EXPECT_EQ(doc["quads"][0]["kind"], "document");
    EXPECT_EQ(doc["w"], 8000);
}

TEST_F(CvVisionTest, HorizonTiltedFourDegrees) {
    for (double tilt : {4.0, -4.0}) {
        // sky above, sea below, the boundary falling to the right for a positive tilt
        cv::Mat m = noise(1024, 768, 11);
        const double t = std::tan(tilt * std::numbers::pi / 180);
        // The boundary passes through the middle of the picture at y = 384. For 4°, t is 0.0699
        // and 512 t is 35.8, so it runs from y = 348 at the left to 419 at the right. Cutting to
        // whole pixels makes that 3.97°, well within the half degree allowed.
        std::vector<cv::Point> sea = {{0, int(384 - 512 * t)}, {1023, int(384 + 512 * t)}, {1023, 767}, {0, 767}};
        cv::fillConvexPoly(m, sea, cv::Scalar(150, 150, 150, 255), cv::LINE_AA);
        const Dict reply = VisionX::horizon(bitmap(m));
        ASSERT_TRUE(reply["ok"]) << reply.dump();
        EXPECT_NEAR(reply["angle"].get<double>(), tilt, 0.5);
        EXPECT_EQ(reply["confidence"], 1.0);
    }
    // a level edge counts once it is a quarter of the picture's width long (here 256 of 1024 pixels)
    for (const auto& [length, found] : {std::pair{180, false}, {360, true}}) {
        cv::Mat m = noise(1024, 768, 17);
        // The upright sides are 300 pixels long, more than the 256 a level edge needs. The
        // 180-pixel case therefore also shows that a long upright edge is not taken for a horizon.
        cv::rectangle(m, cv::Rect(300, 400, length, 300), cv::Scalar(150, 150, 150, 255), cv::FILLED);
        EXPECT_EQ(VisionX::horizon(bitmap(m))["ok"], found) << length;
    }
    cv::Mat disc = noise(600, 600, 13);
    cv::circle(disc, {300, 300}, 150, cv::Scalar(230, 230, 230, 255), cv::FILLED, cv::LINE_AA);
    // A disc has a strong outline but no long straight run. The whole reply is compared, so
    // nothing may be added to the failure.
    EXPECT_EQ(VisionX::horizon(bitmap(disc)), fail(VisionX::kNoHorizon));
}

TEST_F(CvVisionTest, AstronautsFaceAndLandmarks) {
    if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is not installed";
    const Dict reply = Faces::find(sd_test::file_bytes(kAstronaut));
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    ASSERT_EQ(reply["faces"].size(), 1u) << reply.dump();
    const Dict& face = reply["faces"][0];
    // Left, top, width and height in picture pixels.
    const double expected[4] = {179, 83, 88, 88};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(face["box"][i].get<double>(), expected[i], 10) << "box " << i;
    const Dict& pts = face["pts"];
    for (const char* key : {"leftEye", "rightEye", "nose", "mouth", "leftBrow", "rightBrow"})
        ASSERT_TRUE(pts.contains(key)) << key;
    // Left is the person's left, which lies on the right of the picture and so has the larger x.
    EXPECT_GT(pts["leftEye"][0].get<double>(), pts["rightEye"][0].get<double>()) << "the person's left eye";
    // y grows downwards: brow, eye, nose and mouth must come in rising order.
    EXPECT_LT(pts["leftBrow"][1].get<double>(), pts["leftEye"][1].get<double>());
    EXPECT_LT(pts["leftEye"][1].get<double>(), pts["nose"][1].get<double>());
    EXPECT_LT(pts["nose"][1].get<double>(), pts["mouth"][1].get<double>());
    EXPECT_LT(std::abs(face["roll"].get<double>()), 0.5);
}

TEST_F(CvVisionTest, LandmarkRegionsFromTheSixtyEightPoints) {
    if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is not installed";
    const auto image = Img::cg(sd_test::file_bytes(kAstronaut));
    ASSERT_TRUE(image);
    // Asks the detector itself, since the page's reply holds only centres and not the points of a
    // region.
    const auto found = detectors().faces({image->w, image->h, image->rgba});
    ASSERT_FALSE(found.error);
    ASSERT_EQ(found.value.size(), 1u);
    ASSERT_TRUE(found.value[0].landmarks);
    const std::map<std::string, size_t> counts = {
        {"faceContour", 17}, {"leftEyebrow", 5}, {"rightEyebrow", 5}, {"noseCrest", 4},
        {"nose", 9},         {"leftEye", 6},     {"rightEye", 6},     {"outerLips", 12},
        {"innerLips", 8},    {"medianLine", 10}, {"leftPupil", 1},    {"rightPupil", 1},
    };
    std::map<std::string, size_t> got;
    for (const auto& [name, points] : *found.value[0].landmarks) got[name] = points.size();
    // Whole maps are compared, so an extra region fails as surely as a missing one.
    EXPECT_EQ(got, counts);
    // people come from the HOG detector: recorded, not judged
    const auto people = detectors().humans({image->w, image->h, image->rgba}, false);
    EXPECT_FALSE(people.error);
    RecordProperty("hog_people_on_astronaut", int(people.value.size()));
}

// dlib's own program on the same photograph: the face box, the six landmark centres of the reply and each
// region's points at the places of the 68-point (iBUG 300-W) layout.
struct DlibFace {
    // Pixel edges with right and bottom included, so the width is right - left + 1.
    double left = 0, top = 0, right = 0, bottom = 0;
    std::vector<std::array<double, 2>> pts;
};
// Runs in two steps: Python with Pillow unpacks the picture to raw RGB bytes and prints its width
// and height, then the peer program gets the model, the raw file and those two numbers. What it
// prints is read back word by word.
std::vector<DlibFace> dlibFaces(const std::string& png) {
    const std::filesystem::path raw = sd_test::temp_dir("dlib") / "picture.rgb";
    const std::string size = sd_test::command_output(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; i = Image.open(sys.argv[1]).convert('RGB'); "
        "open(sys.argv[2], 'wb').write(i.tobytes()); print(i.width, i.height)\" '" + png + "' '" + raw.string() + "'");
    std::istringstream out(sd_test::command_output(std::string(DLIB_FACES_PEER) +
                                                   " /usr/share/dlib/shape_predictor_68_face_landmarks.dat '" +
                                                   raw.string() + "' " + size));
    std::vector<DlibFace> faces;
    // "face" opens a record and is followed by four edges; another word is the x of a point, with
    // its y next. "face 179 83 266 170" starts a face 88 pixels wide. Words before the first
    // "face" are passed over.
    for (std::string word; out >> word;) {
        if (word == "face") {
            faces.emplace_back();
            out >> faces.back().left >> faces.back().top >> faces.back().right >> faces.back().bottom;
        } else if (!faces.empty()) {
            faces.back().pts.push_back({std::stod(word), 0});
            out >> faces.back().pts.back()[1];
        }
    }
    return faces;
}

TEST_F(CvVisionTest, FaceAndSixtyEightPointsAgreeWithDlibsOwnProgram) {
    if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is not installed";
    const auto theirs = dlibFaces(kAstronaut);
    // Output without a face, as when a helper program fails, stops the test here before theirs[0]
    // is read.
    ASSERT_EQ(theirs.size(), 1u);
    const DlibFace& d = theirs[0];
    ASSERT_EQ(d.pts.size(), 68u);
    const Dict reply = Faces::find(sd_test::file_bytes(kAstronaut));
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    ASSERT_EQ(reply["faces"].size(), 1u);
    const Dict& face = reply["faces"][0];
    // Turns inclusive edges into a size: 266 - 179 + 1 = 88.
    const double box[4] = {d.left, d.top, d.right - d.left + 1, d.bottom - d.top + 1};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(face["box"][i].get<double>(), box[i], 10) << "box " << i;
    // Both ends count: span(0, 16) gives 17 indices.
    const auto span = [](int a, int b) {
        std::vector<int> v;
        for (int i = a; i <= b; ++i) v.push_back(i);
        return v;
    };
    // Indices 0 to 67 are all covered, 27 to 30 twice because the nose includes its crest.
    // medianLine and the pupils have no entry and are not compared.
    const std::map<std::string, std::vector<int>> layout = {
        {"faceContour", span(0, 16)}, {"rightEyebrow", span(17, 21)}, {"leftEyebrow", span(22, 26)},
        {"noseCrest", span(27, 30)},  {"nose", span(27, 35)},         {"rightEye", span(36, 41)},
        {"leftEye", span(42, 47)},    {"outerLips", span(48, 59)},    {"innerLips", span(60, 67)}};
    const auto mean = [&](const std::string& region) {
        std::array<double, 2> m{0, 0};
        for (int i : layout.at(region)) m[0] += d.pts[size_t(i)][0], m[1] += d.pts[size_t(i)][1];
        const double n = double(layout.at(region).size());
        return std::array<double, 2>{m[0] / n, m[1] / n};
    };
    // Pairs a key of the reply with the region whose mean it should be: "mouth" is the centre of
    // the outer lips, and "nose" averages nine points, the crest included.
    for (const auto& [key, region] : std::vector<std::pair<const char*, const char*>>{
             {"leftEye", "leftEye"}, {"rightEye", "rightEye"}, {"nose", "nose"}, {"mouth", "outerLips"},
             {"leftBrow", "leftEyebrow"}, {"rightBrow", "rightEyebrow"}}) {
        const auto m = mean(region);
        EXPECT_NEAR(face["pts"][key][0].get<double>(), m[0], 10) << key;
        EXPECT_NEAR(face["pts"][key][1].get<double>(), m[1], 10) << key;
    }
    // every point of the detector's regions, in picture pixels
    const auto image = Img::cg(sd_test::file_bytes(kAstronaut));
    ASSERT_TRUE(image);
    const auto found = detectors().faces({image->w, image->h, image->rgba});
    ASSERT_EQ(found.value.size(), 1u);
    ASSERT_TRUE(found.value[0].landmarks);
    double worst = 0;
    for (const auto& [region, indices] : layout) {
        const auto& ours = found.value[0].landmarks->at(region);
        // Must hold before the loop below, which indexes both lists with the same k.
        ASSERT_EQ(ours.size(), indices.size()) << region;
        for (size_t k = 0; k < indices.size(); ++k) {
            const auto& p = d.pts[size_t(indices[k])];
            // The detector gives fractions of the picture with y from the top: x = 0.5 on a width
            // of 512 is pixel 256. Only the largest distance is kept, so one stray point is enough
            // to fail.
            worst = std::max(worst, std::hypot(ours[k].x * image->w - p[0], ours[k].y * image->h - p[1]));
        }
    }
    std::printf("landmarks against dlib's own program: at most %.2f px apart\n", worst);
    EXPECT_LE(worst, 10);
}

TEST_F(CvVisionTest, PeopleOnTheAstronautPhotograph) {
    if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is not installed";
    const Dict reply = SelectX::people(sd_test::file_bytes(kAstronaut));
    // The reply holds masks as long base64 text, so only its first 300 characters are shown.
    ASSERT_TRUE(reply["ok"]) << reply.dump().substr(0, 300);
    ASSERT_TRUE(reply.contains("all"));
    ASSERT_EQ(reply["people"].size(), 1u);
    const auto all = Img::cg(*base64DecodeData(reply["all"].get<std::string>()));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->w, 512);
    EXPECT_EQ(all->h, 512);
    // the face's middle is in the person, the top corners of the photograph are not
    auto at = [&](int x, int y) { return all->rgba[(size_t(y) * 512 + size_t(x)) * 4]; };
    // The middle of the 88-pixel face box at 179, 83: 179 + 44 = 223 and 83 + 44 = 127.
    EXPECT_EQ(at(223, 127), 255);
    EXPECT_EQ(at(5, 5), 0);
    EXPECT_EQ(at(506, 5), 0);
    ASSERT_EQ(reply["faces"].size(), 1u);
    for (const char* key : {"contour", "leftEye", "rightEye", "leftPupil", "rightPupil", "leftBrow", "rightBrow", "nose",
                            "noseCrest", "median", "outerLips", "innerLips"})
        EXPECT_TRUE(reply["faces"][0].contains(key)) << key;
    EXPECT_EQ(reply["faces"][0]["contour"].size(), 17u);
}

// Masks have the picture's own size whatever size the detectors work at: the photograph at 701 × 517.
TEST_F(CvVisionTest, MasksOfAnOddSizedPhotograph) {
    if (!std::filesystem::exists(kAstronaut)) GTEST_SKIP() << kAstronaut << " is not installed";
    auto image = Img::cg(sd_test::file_bytes(kAstronaut));
    ASSERT_TRUE(image);
    // m borrows the pixels of image without copying them, so image has to live until the resize is
    // done. odd gets memory of its own, without gaps, as bitmap() needs.
    cv::Mat m(image->h, image->w, CV_8UC4, image->rgba.data()), odd;
    cv::resize(m, odd, cv::Size(701, 517), 0, 0, cv::INTER_AREA);
    const std::string png = *Img::png(bitmap(odd));
    // A mask that cannot be decoded counts as 0 × 0, which fails the comparison instead of reading
    // through an empty result.
    const auto sizeOf = [](const std::string& text) {
        const auto mask = Img::cg(*base64DecodeData(text));
        return mask ? std::pair{mask->w, mask->h} : std::pair{0, 0};
    };
    const Dict people = SelectX::people(png);
    ASSERT_TRUE(people["ok"]) << people.dump().substr(0, 300);
    ASSERT_TRUE(people.contains("all"));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(sizeOf(people["all"]), (std::pair{701, 517}));
    ASSERT_EQ(people["people"].size(), 1u);
    EXPECT_EQ(sizeOf(people["people"][0]), (std::pair{701, 517}));
    const auto [subject, why] = Subject::mask(png);
    ASSERT_TRUE(subject) << why;
    const auto mask = Img::cg(*subject);
    ASSERT_TRUE(mask);
    EXPECT_EQ(std::pair(mask->w, mask->h), (std::pair{701, 517}));
}

TEST_F(CvVisionTest, SubjectOfADiscAndOfNothing) {
    cv::Mat m(300, 400, CV_8UC4, cv::Scalar(20, 20, 20, 255));
    cv::circle(m, {260, 120}, 60, cv::Scalar(240, 240, 240, 255), cv::FILLED, cv::LINE_AA);
    const auto [png, why] = Subject::mask(*Img::png(bitmap(m)));
    ASSERT_TRUE(png) << why;
    const auto mask = Img::cg(*png);
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->w, 400);
    ASSERT_EQ(mask->h, 300);
    // the mask is the disc: overlap over union above 0.9, with y from the top
    int both = 0, either = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            const bool in = std::hypot(x - 260, y - 120) <= 60;
            const bool on = mask->rgba[(size_t(y) * 400 + size_t(x)) * 4] > 127;
            both += in && on;
            either += in || on;
        }
    EXPECT_GT(double(both) / either, 0.9);
    cv::Mat flat(300, 400, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    // One even colour has nothing that stands out; the reason comes back in the second half of the
    // pair.
    EXPECT_EQ(Subject::mask(*Img::png(bitmap(flat))).second, Subject::kNoSubject);
}

TEST(CvVisionModels, MissingLandmarkModelIsAPlainFailure) {
    // Building the object with an unreadable path does not fail; the error comes from faces() and
    // names the path.
    platform::CvVision vision("/nonexistent/landmarks.dat");
    const Bitmap b{32, 32, std::vector<uint8_t>(32 * 32 * 4, 128)};
    const auto got = vision.faces({b.w, b.h, b.rgba});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "the face landmark model /nonexistent/landmarks.dat could not be read");
    // nothing to find where no model ships
    EXPECT_TRUE(vision.bodyPoses({b.w, b.h, b.rgba}).value.empty());
    EXPECT_TRUE(vision.classify({b.w, b.h, b.rgba}).value.empty());
    EXPECT_TRUE(vision.hands({b.w, b.h, b.rgba}, 16).value.empty());
}

}  // namespace cv_vision_test
