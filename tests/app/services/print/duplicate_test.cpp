// "file.duplicate" (the copy's job, its tab, the layer files it keeps, the log line) and "file.devSheet"
// over a scripted sheet, in development and release builds.
#include <gtest/gtest.h>

#include "services/duplicate/duplicate.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "shell_fixture.h"

namespace {

using namespace talvora;

std::string png64(int w, int h) {
    return base64Encode(*Img::png(Bitmap{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 255)}));
}

class ScriptedSheets : public platform::SheetProbe {
public:
    std::optional<platform::SheetInfo> sheet(platform::Window& w) override {
        asked.push_back(&w);
        return shown;
    }
    bool cancel(platform::Window&) override {
        ++cancels;
        return shown.has_value();
    }
    std::optional<platform::SheetInfo> shown;
    std::vector<platform::Window*> asked;
    int cancels = 0;
};

class Duplicate : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        Ext::add(Ext::FileX, FileX::duplicateHandlers());
        FileX::useSheets(&sheets);
        sender = Editor::create();
        sender->docOpen = true;
    }
    void TearDown() override {
        FileX::useSheets(nullptr);
        sender.reset();
        Shell::TearDown();
    }
    Dict dup(Dict args) {
        args["cmd"] = "file.duplicate";
        return ask(sender, args);
    }
    Dict good() const {
        return {{"merged", png64(30, 20)},
                {"manifest", R"({"layers":[{"name":"a"},{"name":"b"}],"w":30})"},
                {"files", {{"a.png", base64Encode("A")}, {"b.png", base64Encode("B")}}},
                {"name", "Harbour copy"},
                {"srcDir", "/home/me/Pictures"}};
    }

    ScriptedSheets sheets;
    std::shared_ptr<Editor> sender;
};

TEST_F(Duplicate, OpensTheCopyInANewTab) {
    EXPECT_EQ(dup(good()), Dict({{"ok", true}}));
    ASSERT_EQ(Editor::all().size(), 2u);
    auto copy = Editor::all().back();
    ASSERT_TRUE(copy->job);
    const Job& j = *copy->job;
    EXPECT_EQ(j.mode, "file");
    EXPECT_EQ(j.mime, "image/png");
    EXPECT_EQ(j.image, *base64Decode(good()["merged"].get<std::string>()));
    EXPECT_EQ(j.px.w, 30);
    EXPECT_EQ(j.px.h, 20);
    EXPECT_EQ(j.name, "Harbour copy");
    EXPECT_EQ(j.srcDir, "/home/me/Pictures");
    EXPECT_EQ(j.psd, parse_json(good()["manifest"].get<std::string>()));
    EXPECT_EQ(j.psdFiles, (std::map<std::string, std::string>{{"a.png", "A"}, {"b.png", "B"}}));
    EXPECT_FALSE(j.projectID);
    EXPECT_FALSE(sender->job);  // the sending tab is not changed
    // The page receives the layers through the job.
    const Dict web = j.web();
    EXPECT_EQ(web["psd"]["base"], "drelm://app/psd/");
    EXPECT_EQ(web["psd"]["manifest"]["layers"].size(), 2u);
    EXPECT_NE(logText().find("duplicate: Harbour copy, 2 layer(s), 2 file(s)\n"), std::string::npos);
}

TEST_F(Duplicate, UsesAFreeTabButNeverTheSender) {
    sender->docOpen = false;  // the sender would count as free
    auto busy = Editor::create();
    busy->docOpen = true;
    auto free = Editor::create();
    Dict args = good();
    args["name"] = "";
    EXPECT_EQ(dup(args)["ok"], true);
    EXPECT_EQ(Editor::all().size(), 3u);
    ASSERT_TRUE(free->job);
    EXPECT_EQ(free->job->name, "Untitled copy");
    EXPECT_FALSE(sender->job);
    EXPECT_FALSE(busy->job);
}

TEST_F(Duplicate, LayerFilesPassTheNameRule) {
    Dict args = good();
    args["files"] = {{"layers/x.png", base64Encode("X")}, {".hidden.png", base64Encode("H")},
                     {"with space.png", base64Encode("S")}, {"ü.png", base64Encode("U")},
                     {"bad64.png", "@@@"}, {"ok_1-2.png", base64Encode("K")}};
    args["manifest"] = R"({"layers":{"not":"a list"}})";
    EXPECT_EQ(dup(args)["ok"], true);
    const Job& j = *Editor::all().back()->job;
    EXPECT_EQ(j.psdFiles, (std::map<std::string, std::string>{{"x.png", "X"}, {"ok_1-2.png", "K"}}));
    EXPECT_NE(logText().find("duplicate: Harbour copy, 0 layer(s), 2 file(s)\n"), std::string::npos);
}

TEST_F(Duplicate, FilesWithANonTextValueAreAllDropped) {
    Dict args = good();
    args["files"] = {{"a.png", base64Encode("A")}, {"b.png", 5}};
    EXPECT_EQ(dup(args)["ok"], true);
    EXPECT_TRUE(Editor::all().back()->job->psdFiles.empty());
    args["files"] = Dict::array({"a.png"});
    EXPECT_EQ(dup(args)["ok"], true);
    EXPECT_TRUE(Editor::all().back()->job->psdFiles.empty());
}

TEST_F(Duplicate, NothingToDuplicate) {
    const Dict nothing = {{"ok", false}, {"msg", "nothing to duplicate"}};
    struct Case {
        const char* key;
        Dict value;
    } cases[] = {{"merged", Dict()},          {"merged", 3},
                 {"merged", "%%%"},           {"merged", base64Encode("not a picture")},
                 {"manifest", Dict()},        {"manifest", "{not json"},
                 {"manifest", "[1,2]"},       {"manifest", Dict::object()}};
    for (const auto& c : cases) {
        Dict args = good();
        if (c.value.is_null()) args.erase(c.key);
        else args[c.key] = c.value;
        EXPECT_EQ(dup(args), nothing) << c.key << " " << c.value.dump();
    }
    EXPECT_EQ(Editor::all().size(), 1u);
}

TEST_F(Duplicate, SheetProbeReportsAndCancels) {
    EXPECT_EQ(ask(sender, {{"cmd", "file.devSheet"}}), Dict({{"ok", true}, {"sheet", ""}}));
    sheets.shown = platform::SheetInfo{"GtkMessageDialog", "", std::nullopt, "", "", {"Replace", "", "Cancel"}};
    EXPECT_EQ(ask(sender, {{"cmd", "file.devSheet"}, {"cancel", "yes"}}),
              Dict({{"ok", true}, {"sheet", "GtkMessageDialog"}, {"title", ""}, {"buttons", {"Replace", "Cancel"}}}));
    EXPECT_EQ(sheets.cancels, 0);
    const Dict c = ask(sender, {{"cmd", "file.devSheet"}, {"cancel", true}});
    EXPECT_EQ(c["cancelled"], true);
    EXPECT_EQ(sheets.cancels, 1);
    EXPECT_EQ(sheets.asked.back(), sender->window.get());

    sheets.shown = platform::SheetInfo{"GtkFileChooserDialog", "Save", std::string("save"), "a.png", "/tmp", {"Cancel", "Save"}};
    const Dict panel = ask(sender, {{"cmd", "file.devSheet"}});
    EXPECT_EQ(panel["kind"], "save");
    EXPECT_EQ(panel["name"], "a.png");
    EXPECT_EQ(panel["dir"], "/tmp");
    EXPECT_FALSE(panel.contains("cancelled"));
}

class DuplicateRelease : public Duplicate {
protected:
    std::string version() const override { return "2.4.1"; }
};

TEST_F(DuplicateRelease, SheetProbeIsForDevelopmentBuildsOnly) {
    sheets.shown = platform::SheetInfo{"GtkMessageDialog", "", std::nullopt, "", "", {"Cancel"}};
    EXPECT_EQ(ask(sender, {{"cmd", "file.devSheet"}, {"cancel", true}}), Dict({{"ok", false}, {"msg", "dev builds only"}}));
    EXPECT_EQ(sheets.cancels, 0);
    EXPECT_TRUE(sheets.asked.empty());
}

}  // namespace
