// The engine and pack status the page is shown, and the stand-in prompt translator.
#include <gtest/gtest.h>

#include <thread>

#include "engine/downloads.h"
#include "engine/driver.h"
#include "engine/status.h"
#include "engine/translate.h"
#include "engine_fixture.h"
#include "platform/fake/fake_machine.h"

using namespace talvora;
using namespace engine_test;

namespace {

// Checks what the page is told about each model pack and about the engine, and what translating a
// prompt returns. The fixture builds a resource folder with one shipped manifest and a catalogue
// that offers two packs, then hands it to ModelDL. The tests write packs under the home,
// removable-disk or machine-wide folders and compare the status that results. The engine test also
// warms a Driver that runs a fake engine and polls it. The translation test needs no fixture and
// swaps the installed translator.
class StatusTest : public ::testing::Test {
protected:
    Home home{"status"};
    platform::FakeMachine machine;
    // Built from home.root, so it has to stay declared after home: members are initialised in
    // declaration order.
    fs::path res = home.root / "res";
    void SetUp() override {
        fs::create_directories(res / "models" / "z-image");
        std::ofstream(res / "models" / "z-image" / "model.json") << R"({"name":"shipped"})";
        Dict cat = {{ModelDL::kPacksMember,
                     {{"zimage", {{"files", {{{"name", "z.bin"}, {"bytes", 40}, {"url", "http://127.0.0.1:9/z"}},
                                            {{"name", "y.bin"}, {"bytes", 2}, {"url", "http://127.0.0.1:9/y"}}}}}},
                      {"cuthr", {{"files", {{{"name", "h.bin"}, {"bytes", 9}, {"url", "http://127.0.0.1:9/h"}}}}}}}}};
        std::ofstream(res / "models" / "catalog.json") << cat.dump();
        ModelDL::setResources(res);
    }
};

}  // namespace

TEST_F(StatusTest, PackStatusCases) {
    // On the removable disk only, and offered: the disk's manifest, and what is left to fetch.
    writePack(Gen::cuthr.usb(), {{"h.bin", 9, ""}}, {{"name", "disk"}});
    // The nine bytes the catalogue lists for h.bin already lie in the home folder, so 9 - 9 = 0
    // are left to fetch. The pack still counts as not installed, because its manifest was written
    // to the disk alone.
    writeBytes(Gen::cuthr.home() / "h.bin", 9);
    EXPECT_EQ(Gen::packStatus(Gen::cuthr),
              (Dict{{"installed", false}, {"onUSB", true}, {"canDownload", true},
                    {"model", Gen::manifest(Gen::cuthr.usb()).value()}, {"bytes", 9}, {"toFetch", 0}}));
    // Installed machine-wide: its manifest, nothing to fetch.
    writePack(globals().sysModelsDir / "select", {{"s.bin", 3, ""}, {"t.bin", 4, ""}});
    // The size is 3 + 4 = 7. The comparison covers the whole object, so it also proves that no
    // toFetch member is sent for an installed pack.
    EXPECT_EQ(Gen::packStatus(Gen::sel),
              (Dict{{"installed", true}, {"onUSB", false}, {"canDownload", false},
                    {"model", Gen::manifest(globals().sysModelsDir / "select").value()}, {"bytes", 7}}));
    // Nowhere but offered: the catalogue's size, the shipped manifest, the whole download.
    EXPECT_EQ(Gen::packStatus(Gen::zimage),
              (Dict{{"installed", false}, {"onUSB", false}, {"canDownload", true}, {"bytes", 42},
                    {"model", {{"name", "shipped"}}}, {"toFetch", 42}}));
    // Nowhere and not offered: the three flags.
    EXPECT_EQ(Gen::packStatus(Gen::cut), (Dict{{"installed", false}, {"onUSB", false}, {"canDownload", false}}));
}

TEST_F(StatusTest, ThePackStatusTellsTheModelsNativeSizeWhenItsManifestDoes) {
    writePack(Gen::draw.home(), {{"m.bin", 5, "model"}}, {{"native_size", {64, 64}}});
    EXPECT_EQ(Gen::packStatus(Gen::draw)["native_size"], Dict::array({64, 64}));
    writePack(Gen::sdxl.usb(), {{"s.bin", 2, "model"}}, {{"native_size", {1024, "1024"}}});
    EXPECT_FALSE(Gen::packStatus(Gen::sdxl).contains("native_size")) << "not two whole numbers";
    EXPECT_EQ(Gen::packStatus(Gen::sdxl)["model"]["native_size"], Dict::array({1024, "1024"})) << "the manifest as read";
    writePack(Gen::sel.home(), {{"t.bin", 1, ""}});
    EXPECT_FALSE(Gen::packStatus(Gen::sel).contains("native_size")) << "an older manifest";
    // Replaces the manifest that SetUp wrote, after the resources were set, so the new size shows
    // up only if the file is read again for this call.
    std::ofstream(res / "models" / "z-image" / "model.json") << R"({"name":"shipped","native_size":[1024,1024]})";
    EXPECT_EQ(Gen::packStatus(Gen::zimage)["native_size"], Dict::array({1024, 1024})) << "from the shipped manifest";
}

TEST_F(StatusTest, EngineStatusPutsTheDrawingPackAtTheTop) {
    Gen::Options o;
    o.engine = FAKE_ENGINE;
    o.work = home.root / "gen";
    Gen::Driver d(o);
    writePack(Gen::draw.home(), {{"m.bin", 5, "model"}}, {{"name", "Test"}, {"native_size", {96, 64}}});
    Dict s;
    // The status is taken on the driver's own queue. The lambda fills s by reference, and s is
    // read as soon as sync returns.
    d.q.sync([&] { s = d.status(); });
    EXPECT_EQ(s["native_size"], Dict::array({96, 64}));
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["engine"], true);
    EXPECT_EQ(s["loaded"], false);
    EXPECT_EQ(s["loadedKey"], "");
    EXPECT_EQ(s["arm64"], true);
    EXPECT_EQ(s["installed"], true) << "the drawing pack's members at the top level";
    EXPECT_EQ(s["bytes"], 5);
    EXPECT_EQ(s["model"]["name"], "Test");
    EXPECT_FALSE(s.contains("draw"));
    for (const char* k : {"up", "sel", "sdxl", "zimage", "cuthr", "cut"}) EXPECT_TRUE(s[k].is_object()) << k;
    // The whole catalogue entry is still missing: 40 + 2 = 42 bytes.
    EXPECT_EQ(s["zimage"]["toFetch"], 42);

    // Ready for a named engine other than the drawing one: not "loaded", but its key.
    writePack(Gen::sdxl.home(), {{"s.bin", 1, "model"}});
    d.warm("sdxl");
    // Warming goes on after warm returns, so the status is polled up to 500 times, 10 ms apart,
    // about five seconds. A timeout just ends the loop, and the expectation below it then reports
    // the failure.
    for (int i = 0; i < 500; ++i) {
        d.q.sync([&] { s = d.status(); });
        if (s["loadedKey"] == "sdxl") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s["loadedKey"], "sdxl");
    EXPECT_EQ(s["loaded"], false);
    d.warm("draw");
    for (int i = 0; i < 500; ++i) {
        d.q.sync([&] { s = d.status(); });
        if (s["loaded"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s["loaded"], true);

    // Same options except for an engine path where nothing exists, so the engine flag alone tells
    // the difference.
    Gen::Options missing = o;
    missing.engine = home.root / "nothing";
    Gen::Driver none(missing);
    none.q.sync([&] { s = none.status(); });
    EXPECT_EQ(s["engine"], false);
}

TEST(Translation, TheStandInFailsWithASentenceAndARealTranslatorFillsIn) {
    const Dict r = Tr::english("قطة حمراء");
    EXPECT_EQ(r, fail(Tr::kNoTranslator));
    EXPECT_EQ(Tr::english(""), fail(Tr::kNoTranslator)) << "an empty prompt goes to the translator too";

    // Answers with a fixed text, or throws for "boom" to show that an exception comes back as a
    // failure sentence holding its message.
    struct Echo : Tr::Translator {
        Dict english(const std::string& p) override {
            if (p == "boom") throw std::runtime_error("the service is down");
            return Dict{{"ok", true}, {"text", "a red cat"}};
        }
    } echo;
    Tr::install(&echo);
    EXPECT_EQ(Tr::english("قطة حمراء"), (Dict{{"ok", true}, {"text", "a red cat"}}));
    EXPECT_EQ(Tr::english("boom"), fail("Could not translate: the service is down"));
    // Echo lives on this function's stack, so it must be uninstalled before the test returns, or a
    // later translation would call a dead object.
    Tr::install(nullptr);
}
