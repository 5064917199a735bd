// Reading job pictures (channel conversion, 16-bit samples, files that are no pictures or no regular
// files, pictures too large to decode) and writing results whole or not at all.
#include "pictures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) { return std::string(SD_TEST_DATA_DIR) + "/engine_cli/" + name; }

std::vector<uint8_t> samples(const LoadedPicture& p, int channels) {
    const sd_image_t img = p.image();
    EXPECT_EQ(img.channel, static_cast<uint32_t>(channels));
    return std::vector<uint8_t>(img.data, img.data + size_t(img.width) * img.height * img.channel);
}

TEST(Pictures, ReadingConvertsToTheAskedChannels) {
    const struct {
        const char* file;
        int channels, width, height;
        std::vector<uint8_t> expected;
    } cases[] = {
        // 16-bit samples keep their high byte.
        {"rgb16_2x2.png", 3, 2, 2, {18, 171, 0, 255, 128, 127, 1, 3, 5, 254, 186, 118}},
        {"grey_3x2.png", 3, 3, 2, {10, 10, 10, 200, 200, 200, 30, 30, 30, 40, 40, 40, 50, 50, 50, 255, 255, 255}},
        {"grey_3x2.png", 1, 3, 2, {10, 200, 30, 40, 50, 255}},
        {"rgba_2x1.png", 3, 2, 1, {1, 2, 3, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LoadedPicture p;
        ASSERT_TRUE(load_picture(fixture(c.file), c.channels, p));
        EXPECT_EQ(p.width(), c.width);
        EXPECT_EQ(p.height(), c.height);
        EXPECT_EQ(samples(p, c.channels), c.expected);
    }
}

// The upscaler's reading: transparency kept (as RGBA) where the file has it, RGB otherwise.
TEST(Pictures, ReadingKeepingAlphaGivesRgbaOnlyToTransparentFiles) {
    const struct {
        const char* file;
        int channels;
    } cases[] = {{"rgba_2x1.png", 4}, {"grey_3x2.png", 3}, {"rgb16_2x2.png", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LoadedPicture p;
        ASSERT_TRUE(load_picture_keeping_alpha(fixture(c.file), p));
        LoadedPicture same;
        ASSERT_TRUE(load_picture(fixture(c.file), c.channels, same));
        EXPECT_EQ(samples(p, c.channels), samples(same, c.channels));
    }
    LoadedPicture none;
    EXPECT_FALSE(load_picture_keeping_alpha("", none));
    EXPECT_FALSE(load_picture_keeping_alpha(fixture("missing.png"), none));
}

TEST(Pictures, ReadingRefusesWhatIsNoPicture) {
    const fs::path dir = sd_test::temp_dir("pictures-refuse");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
    std::ofstream(dir / "empty.png");
    std::ofstream(dir / "text.png") << "hello";
    const std::string truncated = (dir / "truncated.png").string();
    {
        std::ifstream in(fixture("rgb16_2x2.png"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 40);
    }
    const std::string paths[] = {"",
                                 (dir / "missing.png").string(),
                                 dir.string(),
                                 fifo,
                                 (dir / "empty.png").string(),
                                 (dir / "text.png").string(),
                                 truncated,
                                 fixture("claims_40000x40000.png")};
    for (const auto& path : paths) {
        LoadedPicture p;
        EXPECT_FALSE(load_picture(path, 3, p)) << path;
        EXPECT_TRUE(p.empty());
    }
    LoadedPicture p;
    EXPECT_FALSE(load_picture(fixture("grey_3x2.png"), 0, p));
    EXPECT_FALSE(load_picture(fixture("grey_3x2.png"), 5, p));
    // Nor does its header give a size (the cut file's header is whole).
    for (const auto& path : paths) {
        if (path == truncated) continue;
        int w = -1, h = -1;
        EXPECT_FALSE(picture_header(path, w, h)) << path;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

// The declared size comes from the header alone: a file that claims 11000x9000 pixels over a few
// bytes of data gives its size without being decoded.
TEST(Pictures, HeaderGivesTheDeclaredSize) {
    const fs::path dir = sd_test::temp_dir("pictures-header");
    std::ifstream in(fixture("grey_3x2.png"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    int w = 0, h = 0;
    ASSERT_TRUE(picture_header(fixture("grey_3x2.png"), w, h));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    // The IHDR width and height (big-endian, bytes 16 to 23) claim a larger picture.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, 11000);
    put(20, 9000);
    const std::string claims = (dir / "claims.png").string();
    std::ofstream(claims, std::ios::binary) << bytes;
    ASSERT_TRUE(picture_header(claims, w, h));
    EXPECT_EQ(w, 11000);
    EXPECT_EQ(h, 9000);
}

TEST(Pictures, MemoryOfTheJobsPictures) {
    const uint64_t mib = 1 << 20;
    const struct {
        std::vector<PictureCost> pictures;
        int64_t available;
        std::string problem;
    } cases[] = {
        {{}, 0, ""},
        {{{"the initial picture", 1024, 1024, 1}}, int64_t(mib), ""},
        {{{"the initial picture", 1024, 1024, 1}}, -1, ""},  // unknown: nothing refused
        {{{"the initial picture", 1024, 1025, 1}}, int64_t(mib),
         "the initial picture of 1024x1025 needs at least 1.001 MiB of memory, but only 1.000 MiB are free"},
        {{{"the initial picture", 11000, 11000, 27}}, int64_t(3) << 30,
         "the initial picture of 11000x11000 needs at least 3.04 GiB of memory, but only 3.00 GiB are free"},
        {{{"the initial picture", 512, 512, 4}, {"the mask", 512, 512, 4}, {"reference picture 1", 512, 512, 4},
          {"reference picture 2", 512, 512, 4}},
         int64_t(3 * mib),
         "the pictures of the job need at least 4.0 MiB of memory with reference picture 2 of 512x512, but only 3.0 MiB "
         "are free"},
        {{{"reference picture 1", 32768, 32768, 1000}}, int64_t(1) << 39,
         "reference picture 1 of 32768x32768 needs at least 1000.0 GiB of memory, but only 512.0 GiB are free"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pictures_memory_problem(c.pictures, c.available), c.problem) << c.problem;
    }
}

TEST(Pictures, WritingIsWholeOrNothing) {
    const fs::path dir = sd_test::temp_dir("pictures-write");
    const std::string out = (dir / "o.png").string();
    std::vector<uint8_t> px(5 * 3 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
    std::ofstream(out) << "an older file";
    ASSERT_TRUE(write_png(out, sd_image_t{5, 3, 4, px.data()}));
    LoadedPicture back;
    ASSERT_TRUE(load_picture(out, 4, back));
    EXPECT_EQ(samples(back, 4), px);

    std::vector<uint8_t> grey(4, 9);
    const struct {
        std::string path;
        sd_image_t picture;
    } refused[] = {
        {dir.string(), sd_image_t{2, 2, 1, grey.data()}},                   // a folder is in the way
        {(dir / "no" / "o.png").string(), sd_image_t{2, 2, 1, grey.data()}},  // no such folder
        {"", sd_image_t{2, 2, 1, grey.data()}},
        {out, sd_image_t{2, 2, 1, nullptr}},
        {out, sd_image_t{0, 2, 1, grey.data()}},
        {out, sd_image_t{2, 2, 0, grey.data()}},
        {out, sd_image_t{1, 1, 5, grey.data()}},
    };
    for (const auto& r : refused) EXPECT_FALSE(write_png(r.path, r.picture)) << r.path;
    ASSERT_TRUE(load_picture(out, 4, back));  // the last good file is still there
    EXPECT_EQ(samples(back, 4), px);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
}

// Only an absent path or a regular file may take a picture (links followed); whatever else is at
// the path stays as it was, and a path with a NUL byte is never cut short.
TEST(Pictures, OutputPathsOtherThanFilesAreRefused) {
    const fs::path dir = sd_test::temp_dir("pictures-out");
    const std::string file = (dir / "file.png").string();
    std::ofstream(file) << "a file";
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "to-fifo");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    std::string nul = (dir / "cut").string();
    nul.push_back('\0');
    nul += ".png";
    const std::string not_a_file = "the output path names something other than a file";
    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {(dir / "new.png").string(), ""},
        {file, ""},
        {(dir / "dangling").string(), ""},
        {nul, "the output path holds a NUL byte"},
        {dir.string(), not_a_file},
        {fifo, not_a_file},
        {(dir / "to-fifo").string(), not_a_file},
        {"/dev/null", not_a_file},
    };
    std::vector<uint8_t> grey(4, 9);
    for (const auto& c : cases) {
        EXPECT_EQ(output_path_problem(c.path), c.problem) << c.path;
        if (!c.problem.empty()) EXPECT_FALSE(write_png(c.path, sd_image_t{2, 2, 1, grey.data()})) << c.path;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(dir / "to-fifo"));
    EXPECT_FALSE(fs::exists(dir / "cut"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
