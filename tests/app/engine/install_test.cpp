// Installing a pack from a folder: the checks before anything is written, the free-space rule, the
// chunked copy through ".part", the manifest removed first and copied last, the tidy of the target.
#include <gtest/gtest.h>

#include "engine/driver.h"
#include "engine/install.h"
#include "engine_fixture.h"
#include "platform/fake/fake_machine.h"

using namespace talvora;
using namespace engine_test;

namespace {

// Runs the real install from a made-up removable disk into a temporary home and checks the error
// text, the files left in the target and the progress reported. Each test writes a source pack,
// prepares the target or the free space, then calls installError(), which turns an exception into
// its message and success into "". The fake machine supplies the free space, so the limits can be
// tested to the byte. Progress values pile up in one list over all calls within a test.
class InstallTest : public ::testing::Test {
protected:
    Home home{"install"};
    platform::FakeMachine machine;
    // The last folder name is what the "missing or incomplete in" messages quote.
    fs::path src = home.root / "usb" / "Text to image";
    std::vector<double> progress;

    std::string installError(const Gen::Pack& pack = Gen::draw) {
        try {
            Gen::install(pack, src, [&](double p) { progress.push_back(p); });
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace

TEST_F(InstallTest, ChecksBeforeWriting) {
    struct Case {
        std::function<void()> setup;
        std::string error;
    };
    // The manifest promises 5 bytes for b.bin, then the file is rewritten with 4: the smallest
    // shortfall the check must notice.
    const auto short_by_one = [&] {
        writePack(src, {{"a.bin", 10, "model"}, {"b.bin", 5, ""}});
        writeBytes(src / "b.bin", 4);
    };
    // The cases run in order on the same source folder and machine, so each inherits what the one
    // before left. The last two stand on both sides of the limit: a 10-byte pack needs
    // 2,000,000,010 bytes free, so ...009 is refused and ...010 passes. The passing one also lists
    // "big" with size 0 and no file, which must not count as missing.
    const std::vector<Case> cases = {
        {[] {}, "There is no model.json in " + src.string() + "."},
        {[&] { fs::create_directories(src); std::ofstream(src / "model.json") << "[]"; },
         "There is no model.json in " + src.string() + "."},
        {short_by_one, "b.bin is missing or incomplete in Text to image."},
        {[&] { writePack(src, {{"a.bin", 10, ""}}); fs::remove(src / "a.bin"); },
         "a.bin is missing or incomplete in Text to image."},
        {[&] { writePack(src, {{"a.bin", 10, ""}}); machine.free = 2'000'000'009; },
         "This Mac needs 2 GB free for the drawing model."},
        {[&] { writePack(src, {{"a.bin", 10, ""}}); std::ofstream(src / "model.json") << manifestOf({{"a.bin", 10, ""}, {"big", 0, ""}}).dump(); machine.free = 2'000'000'010; },
         ""},
    };
    for (const auto& c : cases) {
        // Cleared before each case, so a target folder found afterwards can only come from this
        // install.
        fs::remove_all(Gen::draw.home());
        c.setup();
        EXPECT_EQ(installError(), c.error);
        if (!c.error.empty()) {
            EXPECT_FALSE(fs::exists(Gen::draw.home())) << "nothing written: " << c.error;
        }
    }
    // These two look at the state after the last case, the only one that installs.
    EXPECT_EQ(machine.last_free_path, globals().home) << "free space of the home folder's volume";
    EXPECT_TRUE(Gen::complete(Gen::draw.home()));
}

TEST_F(InstallTest, FreeSpaceNeedsTheWholePackPlusTwoGigabytes) {
    writePack(src, {{"a.bin", 3'000'000, ""}});
    fs::resize_file(src / "a.bin", 3'000'000);
    // 3,000,000 bytes of pack plus 2,000,000,000 make the limit; this is one byte below it. The
    // message still says 2 GB because it shows a rounded figure.
    machine.free = 2'003'000'000 - 1;
    EXPECT_EQ(installError(Gen::sdxl), "This Mac needs 2 GB free for the SDXL Inpainting model.");
    machine.free = 2'003'000'000;
    EXPECT_EQ(installError(Gen::sdxl), "") << "exactly enough";
    machine.free.reset();
    EXPECT_EQ(installError(Gen::sdxl), "") << "unknown free space counts as unlimited";
}

TEST_F(InstallTest, CopiesInChunksLastTheManifestAndTidiesTheTarget) {
    // Two full chunks and a rest of 123 bytes, so the copy loop has to deal with a short last
    // piece.
    const int64_t big = static_cast<int64_t>(Gen::kCopyChunk) * 2 + 123;
    writePack(src, {{"big.bin", big, "model"}, {"small.bin", 7, "vae"}});
    const fs::path target = Gen::draw.home();
    writeBytes(target / "stray.txt", 3);
    writeBytes(target / "big.bin.part", 11);
    writeBytes(target / "small.bin", 7, 'y');  // already the right size: kept as it is
    fs::create_directories(target / "old-folder");

    ASSERT_EQ(installError(), "");
    EXPECT_TRUE(Gen::complete(target));
    EXPECT_EQ(readText(target / "big.bin"), readText(src / "big.bin"));
    EXPECT_EQ(readText(target / "small.bin"), std::string(7, 'y')) << "a file of the right size is not copied again";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"big.bin", "small.bin", "model.json"}));

    const double total = static_cast<double>(big + 7);
    // Three reports come from the chunks of big.bin, then one for each finished file. That is why
    // big / total appears twice: after the last chunk and again when the file is done. small.bin
    // is not copied but still counts, which brings the end to 1.
    const std::vector<double> expected = {
        static_cast<double>(Gen::kCopyChunk) / total, 2.0 * static_cast<double>(Gen::kCopyChunk) / total,
        static_cast<double>(big) / total, static_cast<double>(big) / total, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    EXPECT_NE(home.log().find("drawing model copied from " + src.string() + " (33 MB)"), std::string::npos)
        << home.log();

    // Again: nothing is copied, progress goes file by file, the manifest is copied again.
    progress.clear();
    // Without the manifest the pack is incomplete, so the complete() check below proves that it
    // was copied again.
    fs::remove(target / "model.json");
    ASSERT_EQ(installError(), "");
    EXPECT_EQ(progress, (std::vector<double>{static_cast<double>(big) / total, 1.0}));
    EXPECT_TRUE(Gen::complete(target));
}

TEST_F(InstallTest, AFailedCopyLeavesThePackIncompleteAndNoPartFile) {
    writePack(src, {{"a.bin", 5, "model"}, {"b.bin", 6, ""}});
    // Hides the fixture's member of the same name for the rest of this test.
    const fs::path home = Gen::draw.home();
    writePack(home, {{"a.bin", 5, "model"}, {"b.bin", 6, ""}});
    // Two of six bytes: b.bin must be copied again, while a.bin already has its right size.
    writeBytes(home / "b.bin", 2);
    // The target folder's file cannot be replaced: a folder stands where b.bin.part must go.
    fs::create_directories(home / "b.bin.part" / "inside");
    const std::string err = installError();
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(fs::exists(home / "model.json")) << "the manifest went first and did not come back";
    EXPECT_FALSE(Gen::complete(home));
    EXPECT_EQ(Gen::fileSize(home / "a.bin"), 5) << "finished files stay for the next install";
}

TEST_F(InstallTest, ACopyThatComesToAnotherSizeIsRemoved) {
    // The folder is made here because copy() does not create it, as the second half of the test
    // shows.
    fs::create_directories(home.root / "t");
    writeBytes(src / "grown.bin", 12);
    try {
        // The caller expects 10 bytes and the source has 12, like a file that changed after its
        // manifest was written.
        Gen::copy(src / "grown.bin", home.root / "t" / "grown.bin", 10, nullptr);
        // FAIL() leaves the test function by returning, so the catch below does not swallow it.
        FAIL() << "no failure";
    } catch (const Gen::Failure& e) {
        EXPECT_EQ(std::string(e.what()), "grown.bin came to 12 bytes, not 10.");
    }
    EXPECT_FALSE(fs::exists(home.root / "t" / "grown.bin.part"));
    EXPECT_FALSE(fs::exists(home.root / "t" / "grown.bin"));
    try {
        Gen::copy(src / "grown.bin", home.root / "missing-folder" / "g.bin", 12, nullptr);
        FAIL() << "no failure";
    } catch (const Gen::Failure& e) {
        EXPECT_EQ(std::string(e.what()), "Could not write in " + (home.root / "missing-folder").string() + ".");
    }
}

// A file where the support folder should be: the sentence names the folder, the file in its way and
// what to do, not the library's "filesystem error: cannot create directories".
TEST_F(InstallTest, ASupportFolderThatIsAFileIsSaidWithWhatToDo) {
    writePack(src, {{"a.bin", 10, ""}});
    const fs::path support = globals().supportDir;
    fs::remove_all(support);
    writeBytes(support, 1);
    EXPECT_EQ(installError(), "Could not copy the drawing model. TALVORA cannot make the folder " +
                                  Gen::draw.home().string() + " because " + support.string() +
                                  " is a file, not a folder. Move that file elsewhere (or delete it), then try again.");
    // Takes the file away again, so that nothing later finds it where the support folder belongs.
    fs::remove(support);
}

TEST_F(InstallTest, AManifestWithoutUsableFilesInstallsOnlyItself) {
    fs::create_directories(src);
    std::ofstream(src / "model.json") << R"({"files":[{"name":"x"}],"name":"empty"})";
    // Shows that the target is tidied even when the manifest has no file to copy.
    writeBytes(Gen::draw.home() / "stray.bin", 4);
    ASSERT_EQ(installError(), "");
    EXPECT_TRUE(fs::exists(Gen::draw.home() / "model.json"));
    EXPECT_FALSE(fs::exists(Gen::draw.home() / "stray.bin"));
    // A manifest alone is not a usable pack: the entry "x" has no size, so nothing is left to
    // count.
    EXPECT_FALSE(Gen::complete(Gen::draw.home()));
    EXPECT_EQ(progress, std::vector<double>{}) << "no files, no progress";
}
