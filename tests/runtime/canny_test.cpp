/*
 * Exercises an edge detector that overwrites the picture it is given. A helper wraps a byte vector
 * in an image struct without copying, so the tests fill a vector, run the detector and read the
 * edges back from that same vector. Stored reference pictures fix the exact bytes. Hand-made ones
 * check properties instead: where the edges of a square may fall, the black frame, inversion, the
 * kept alpha channel and the refusal of pictures without pixels.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "runtime/canny.h"

namespace {

// The struct points into px and owns nothing, so the vector must outlive the call and must not be
// resized while the view is in use.
sd_image_t view(std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint32_t c) {
    return sd_image_t{w, h, c, px.data()};
}

std::vector<uint8_t> parse_bytes(const std::string& line) {
    std::istringstream in(line);
    std::vector<uint8_t> v;
    // Extracting into an int parses decimal numbers; extracting straight into a uint8_t would read
    // single characters.
    int b;
    while (in >> b) {
        v.push_back(static_cast<uint8_t>(b));
    }
    return v;
}

// Edge maps of synthetic pictures from the numpy reference in tools/canny_reference.py.
TEST(CannyTest, MatchesNumpyReference) {
    std::ifstream in(SD_TEST_DATA_DIR "/canny/reference.txt");
    ASSERT_TRUE(in);
    std::string header, input_line, output_line;
    int cases = 0;
    while (std::getline(in, header) && std::getline(in, input_line) && std::getline(in, output_line)) {
        std::istringstream h(header);
        std::string word, name;
        uint32_t w = 0, ht = 0, c = 0;
        float hi = 0, lo = 0, weak = 0, strong = 0;
        int inv = 0;
        h >> word >> name >> w >> ht >> c >> hi >> lo >> weak >> strong >> inv;
        std::vector<uint8_t> px = parse_bytes(input_line), expected = parse_bytes(output_line);
        // The view carries no buffer length, so the size has to agree with the header before the
        // detector writes through the pointer.
        ASSERT_EQ(px.size(), size_t(w) * ht * c) << name;
        ASSERT_TRUE(canny_edges(view(px, w, ht, c), hi, lo, weak, strong, inv != 0));
        int mismatches = 0;
        for (size_t i = 0; i < px.size(); ++i) {
            mismatches += px[i] != expected[i];
        }
        EXPECT_EQ(mismatches, 0) << name;
        ++cases;
    }
    // Guards against a truncated file, which would end the loop early and pass with fewer
    // comparisons.
    EXPECT_EQ(cases, 4);
}

// Sets every channel to 255 for x0 <= x < x1 and y0 <= y < y1, leaving the rest 0. The upper
// bounds are exclusive: 10 to 22 fills pixels 10 to 21.
std::vector<uint8_t> filled_square(uint32_t w, uint32_t h, uint32_t c, uint32_t x0, uint32_t y0, uint32_t x1,
                                   uint32_t y1) {
    std::vector<uint8_t> px(size_t(w) * h * c, 0);
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            for (uint32_t k = 0; k < c; ++k) {
                px[(size_t(y) * w + x) * c + k] = 255;
            }
        }
    }
    return px;
}

TEST(CannyTest, FilledSquareGivesItsOutline) {
    const uint32_t W = 32, H = 32;
    std::vector<uint8_t> px = filled_square(W, H, 1, 10, 10, 22, 22);
    ASSERT_TRUE(canny_edges(view(px, W, H, 1), 0.08f, 0.08f, 0.8f, 1.0f, false));
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t v = px[y * W + x];
            EXPECT_TRUE(v == 0 || v == 255 || v <= 2) << x << "," << y << " = " << int(v);
            // The ring between the box 8..23 and the box 12..19. The square's outermost pixels are
            // 10 and 21, so an edge may lie up to two pixels outside the square or in its two
            // outer rows or columns.
            bool near_outline = (x >= 8 && x <= 23 && y >= 8 && y <= 23) && !(x >= 12 && x <= 19 && y >= 12 && y <= 19);
            if (v == 255) {
                EXPECT_TRUE(near_outline) << "edge away from the outline at " << x << "," << y;
            }
        }
    }
    // Every side of the square is found: a strong pixel on each side's middle row or column.
    auto strong_in_row = [&](uint32_t y, uint32_t x0, uint32_t x1) {
        for (uint32_t x = x0; x <= x1; ++x) {
            if (px[y * W + x] == 255) return true;
        }
        return false;
    };
    auto strong_in_col = [&](uint32_t x, uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y <= y1; ++y) {
            if (px[y * W + x] == 255) return true;
        }
        return false;
    };
    EXPECT_TRUE(strong_in_col(16, 8, 12));   // top side
    EXPECT_TRUE(strong_in_col(16, 19, 23));  // bottom side
    EXPECT_TRUE(strong_in_row(16, 8, 12));   // left side
    EXPECT_TRUE(strong_in_row(16, 19, 23));  // right side
}

TEST(CannyTest, BlackPictureIsWhiteInsideBlackFrame) {
    const uint32_t W = 10, H = 9;
    std::vector<uint8_t> px(W * H * 3, 0);
    ASSERT_TRUE(canny_edges(view(px, W, H, 3), 0.08f, 0.08f, 0.8f, 1.0f, false));
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            // The frame is three pixels wide at the top and left but two at the bottom and right.
            // With 10 x 9 pixels, x 3 to 7 and y 3 to 6 stay white.
            bool frame = y < 3 || y > H - 3 || x < 3 || x > W - 3;
            for (uint32_t c = 0; c < 3; ++c) {
                EXPECT_EQ(px[(y * W + x) * 3 + c], frame ? 0 : 255) << x << "," << y;
            }
        }
    }
    std::vector<uint8_t> inv(W * H, 0);
    ASSERT_TRUE(canny_edges(view(inv, W, H, 1), 0.08f, 0.08f, 0.8f, 1.0f, true));
    EXPECT_EQ(inv[0], 255);        // the frame turns white
    EXPECT_EQ(inv[4 * W + 4], 0);  // strong pixels turn black
}

TEST(CannyTest, SmallPicturesComeOutBlackAndAlphaIsKept) {
    // Width 5 is the largest with no interior: x < 3 and x > 2 together cover every column,
    // whereas width 6 would leave x = 3.
    for (uint32_t w : {1u, 2u, 5u}) {
        std::vector<uint8_t> px(w * 7 * 2, 0);
        // 37 is odd and there are at most 70 bytes, so all values differ modulo 256 and a changed
        // or swapped alpha byte is noticed.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37);
        std::vector<uint8_t> before = px;
        ASSERT_TRUE(canny_edges(view(px, w, 7, 2), 0.08f, 0.08f, 0.8f, 1.0f, false));
        for (size_t i = 0; i < px.size(); i += 2) {
            EXPECT_EQ(px[i], 0) << "width " << w;
            EXPECT_EQ(px[i + 1], before[i + 1]) << "alpha changed, width " << w;
        }
    }
}

// Null data, zero width and zero channels return false, unlike the small pictures above, which
// succeed and come out black.
TEST(CannyTest, PictureWithoutPixelsIsRefused) {
    std::vector<uint8_t> px(4, 0);
    EXPECT_FALSE(canny_edges(sd_image_t{2, 2, 1, nullptr}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_FALSE(canny_edges(sd_image_t{0, 2, 1, px.data()}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_FALSE(canny_edges(sd_image_t{2, 2, 0, px.data()}, 0.08f, 0.08f, 0.8f, 1.0f, false));
}

}  // namespace
