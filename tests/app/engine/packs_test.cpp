// Model packs: the file list of a manifest, completeness, where a pack is used from, files by role,
// packs by key, the model's native size and the one-time tidy-up.
#include <gtest/gtest.h>

#include "engine/packs.h"
#include "engine_fixture.h"

using namespace talvora;
using namespace engine_test;

// Checks the pack functions against small packs written into a temporary home, where only sizes
// and manifests matter and not what the model files hold. The tests change files between calls and
// ask again, so the functions must answer from the disk as it is now. They cover when a pack
// counts as complete, which of two copies is used, how a file is found by role, the fixed table of
// packs, the limits on a native size and the removal of an old model folder.
TEST(PackCompleteness, EveryListedSizeMustMatchExactly) {
    Home home("packs");
    const fs::path d = home.root / "pack";
    struct Case {
        std::function<void()> setup;
        bool complete;
        const char* why;
    };
    // The order matters, because each setup changes what the one before left. The second case
    // shortens b.bin from the first, and the third repairs it and removes a.bin. The fourth writes
    // a.bin again with 10 bytes, and the manifests after it rely on that file still being there.
    const std::vector<Case> cases = {
        {[&] { writePack(d, {{"a.bin", 10, "model"}, {"b.bin", 3, ""}}); }, true, "all sizes right"},
        {[&] { writeBytes(d / "b.bin", 2); }, false, "one file one byte short"},
        {[&] { writeBytes(d / "b.bin", 3); fs::remove(d / "a.bin"); }, false, "a missing file"},
        {[&] { writePack(d, {{"a.bin", 10, ""}, {"zero.bin", 0, ""}}); fs::remove(d / "zero.bin"); }, true,
         "a file listed with size 0 need not exist"},
        {[&] { std::ofstream(d / "model.json") << R"({"files":[]})"; }, false, "an empty file list"},
        {[&] { std::ofstream(d / "model.json") << R"({"files":[{"name":"a.bin"},{"name":"nope","bytes":1}]})"; },
         false, "a sizeless entry does not count; the other is missing"},
        {[&] { std::ofstream(d / "model.json") << R"({"files":[{"name":"a.bin"},{"name":"a.bin","bytes":10}]})"; },
         true, "a sizeless entry is skipped"},
        {[&] { std::ofstream(d / "model.json") << "not json"; }, false, "a manifest that is not JSON"},
        {[&] { std::ofstream(d / "model.json") << "[1]"; }, false, "a manifest that is not an object"},
        {[&] { fs::remove(d / "model.json"); }, false, "no manifest"},
    };
    for (const auto& c : cases) {
        c.setup();
        EXPECT_EQ(Gen::complete(d), c.complete) << c.why;
    }
}

TEST(PackFolder, UserFolderThenMachineFolderNeverTheRemovableDisk) {
    Home home("packs");
    const auto& g = globals();
    // The machine-wide copy has the same folder name as the user's, under another parent.
    const fs::path sysDraw = g.sysModelsDir / "text-to-image";
    EXPECT_EQ(Gen::draw.home(), g.modelsDir / "text-to-image");
    EXPECT_EQ(Gen::draw.usb().filename(), "Text to image");
    EXPECT_EQ(Gen::draw.usb().parent_path(), Gen::usbRoot());
    EXPECT_EQ(Gen::usbRoot().filename(), "AI model");
    EXPECT_EQ(Gen::usbRoot().parent_path().filename(), "Ossel Brume");

    // One complete copy is added at a time, in the order removable disk, machine, user, and dir()
    // is asked after each.
    writePack(Gen::draw.usb(), {{"m.bin", 4, "model"}});
    EXPECT_EQ(Gen::draw.dir(), Gen::draw.home()) << "complete only on the removable disk: the user folder";
    writePack(sysDraw, {{"m.bin", 4, "model"}});
    EXPECT_EQ(Gen::draw.dir(), sysDraw) << "complete only machine-wide";
    writePack(Gen::draw.home(), {{"m.bin", 4, "model"}});
    EXPECT_EQ(Gen::draw.dir(), Gen::draw.home()) << "complete in both: the user folder";
    // Without a pack named, dir() means the drawing pack.
    EXPECT_EQ(Gen::dir(), Gen::draw.home());
    // Three bytes where the manifest says four is enough to make the user copy lose its priority.
    writeBytes(Gen::draw.home() / "m.bin", 3);
    EXPECT_EQ(Gen::draw.dir(), sysDraw) << "the user copy broke: machine-wide again";
}

TEST(PackFolder, FileByRoleGivesTheFirstWithoutTestingIt) {
    Home home("packs");
    // Two files share the role "upscale4", so the list order decides between them.
    writePack(Gen::up.home(), {{"a.bin", 1, "upscale4"}, {"b.bin", 1, "upscale4"}, {"c.bin", 1, "vae"}});
    EXPECT_EQ(Gen::file(Gen::up, "upscale4"), Gen::up.home() / "a.bin");
    fs::remove(Gen::up.home() / "c.bin");
    EXPECT_EQ(Gen::file(Gen::up, "vae"), Gen::up.home() / "c.bin") << "not tested for existence";
    // A role that no entry has gives an empty result, as a pack without a manifest does below.
    EXPECT_FALSE(Gen::file(Gen::up, "llm").has_value());
    EXPECT_FALSE(Gen::file(Gen::sdxl, "model").has_value()) << "no manifest";
}

TEST(PackTable, KeysFoldersAndLookups) {
    Home home("packs");
    std::vector<std::string> keys;
    for (const auto& p : Gen::all()) keys.push_back(p.key);
    // Compared as a list, so the order of the table is fixed too; others()[0] below also depends
    // on order.
    EXPECT_EQ(keys, (std::vector<std::string>{"draw", "upscale", "select", "sdxl", "zimage", "cutdepth", "cuthr"}));
    EXPECT_EQ(Gen::others().size(), 2u);
    EXPECT_EQ(Gen::others()[0].key, "sdxl");
    EXPECT_EQ(Gen::drawKeys(), (std::set<std::string>{"draw", "sdxl", "zimage"}));
    // No key and an unknown key both fall back to the drawing pack, so a caller gets a valid pack
    // either way.
    EXPECT_EQ(Gen::pack(std::nullopt).key, "draw");
    EXPECT_EQ(Gen::pack(std::string("nope")).key, "draw");
    // The key and the folder name differ here: "cuthr" lives in "cut-hr".
    EXPECT_EQ(Gen::pack(std::string("cuthr")).home().filename(), "cut-hr");
    EXPECT_EQ(Gen::pack(std::string("zimage")).what, "Z-Image-Turbo model");
}

TEST(PackManifest, NativeSizeIsTwoWholeSidesInRangeOrNothing) {
    struct Case {
        const char* manifest;
        std::optional<Gen::Size> want;
    };
    // Both sides must be whole numbers from 8 to 4096: 8 and 4096 pass, 7 and 4097 do not. 64.0 is
    // refused although its value is whole, because JSON reads it as a floating-point number.
    // 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1 if it were
    // read as a signed one, so it tests the range check before any narrowing.
    const std::vector<Case> cases = {
        {R"({"native_size":[64,64]})", Gen::Size{64, 64}},
        {R"({"native_size":[1024,768],"files":[]})", Gen::Size{1024, 768}},
        {R"({"native_size":[8,4096]})", Gen::Size{8, 4096}},
        {R"({"files":[]})", std::nullopt},  // an older manifest
        {R"({"native_size":null})", std::nullopt},
        {R"({"native_size":64})", std::nullopt},
        {R"({"native_size":[64]})", std::nullopt},
        {R"({"native_size":[64,64,3]})", std::nullopt},
        {R"({"native_size":["64",64]})", std::nullopt},
        {R"({"native_size":[64.5,64]})", std::nullopt},
        {R"({"native_size":[64.0,64]})", std::nullopt},
        {R"({"native_size":[7,64]})", std::nullopt},
        {R"({"native_size":[64,4097]})", std::nullopt},
        {R"({"native_size":[-64,64]})", std::nullopt},
        {R"({"native_size":[64,18446744073709551615]})", std::nullopt},
        {R"({"native_size":{"w":64,"h":64}})", std::nullopt},
        {R"([64,64])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Gen::nativeSize(parse_json(c.manifest)), c.want) << c.manifest;
}

TEST(PackTidy, TheOldEditModelIsRemovedAndLogged) {
    Home home("packs");
    const fs::path old = globals().modelsDir / Gen::kOldEditModelDir;
    writeBytes(old / "a.bin", 160'000'000);  // written, so that its blocks are allocated
    // A file in a subfolder, so removing only the top level would not be enough.
    writeBytes(old / "sub" / "b.bin", 10);
    // The log line below rounds the size: 160,000,010 bytes are 0.16 GB and appear as 0.2.
    Gen::tidyNow();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_NE(home.log().find("the Qwen-Image-Edit model was removed (" + old.string() + ") - 0.2 GB freed"),
              std::string::npos)
        << home.log();
    Gen::tidyNow();  // nothing there: silent
    // The second call found no folder, and that must not be logged as a failure.
    EXPECT_EQ(home.log().find("could not"), std::string::npos);
}
