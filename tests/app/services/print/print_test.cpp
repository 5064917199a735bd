// The print commands over scripted printers and panels: the settings a command starts from and what is
// remembered, the reply shapes, and where the print view puts a picture on the paper.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/fake_printing.h"
#include "services/print/print.h"
#include "shell/base/base64.h"
#include "shell_fixture.h"

namespace {

using namespace talvora;
using platform::PrintSettings;

// Encodes a picture of one colour, red 200 with green and blue 0, as the base64 text that
// "file.print" takes in "png". Four bytes per pixel are laid out without row padding, so the loop
// steps by 4 and touches only the red and alpha bytes.
std::string pngOf(int w, int h, uint8_t alpha = 255) {
    Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
    for (size_t i = 0; i < b.rgba.size(); i += 4) b.rgba[i] = 200, b.rgba[i + 3] = alpha;
    return base64Encode(*Img::png(b));
}

// Runs the print commands through an editor's page against the scripted printers. A test scripts
// the user's answer in `printing`, sends a command with cmd(), then looks at the reply, at the
// settings remembered in FileX::printInfo() and at what the fake was shown.
class PrintCommands : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        // The remembered settings outlive a single test, so they are emptied both here and in
        // TearDown. Otherwise a printer or orientation accepted in one test would be the starting
        // point of the next.
        FileX::printInfo().reset();
        FileX::usePrinting(&printing);
        Ext::add(Ext::FileX, FileX::printHandlers());
        editor = Editor::create();
    }
    void TearDown() override {
        // FileX was given the address of a member of this fixture, so it has to let go of it
        // before the fixture is destroyed.
        FileX::usePrinting(nullptr);
        FileX::printInfo().reset();
        editor.reset();
        Shell::TearDown();
    }
    // Takes the arguments by value, so adding "cmd" leaves the caller's object as it was.
    Dict cmd(const std::string& name, Dict args = Dict::object()) {
        args["cmd"] = name;
        return ask(editor, args);
    }

    platform::FakePrinting printing;
    std::shared_ptr<Editor> editor;
};

TEST_F(PrintCommands, InfoDescribesTheSharedSettingsWithThePrintableArea) {
    const Dict r = cmd("file.printInfo");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["printers"], Dict::array({"Office", "PDF"}));
    EXPECT_EQ(r["printer"], "Office");
    EXPECT_EQ(r["paper"], "A4");
    EXPECT_DOUBLE_EQ(r["w"].get<double>(), 595.28);
    EXPECT_DOUBLE_EQ(r["h"].get<double>(), 841.89);
    // Office cannot mark 12 pt at the top, 18 at the sides and 24 at the bottom.
    EXPECT_DOUBLE_EQ(r["ib"]["x"].get<double>(), 18);
    EXPECT_DOUBLE_EQ(r["ib"]["y"].get<double>(), 12);
    // The sides lose 18 + 18 points and the height loses 12 + 24, so both shrink by 36, to 559.28
    // by 805.89.
    EXPECT_DOUBLE_EQ(r["ib"]["w"].get<double>(), 595.28 - 36);
    EXPECT_DOUBLE_EQ(r["ib"]["h"].get<double>(), 841.89 - 36);
    EXPECT_EQ(r["orient"], "portrait");
}

// Only the exact lower-case text "landscape" turns the paper here. Other capitals, empty text and
// a boolean give portrait, the orientation in force while nothing is remembered. Turning swaps
// width and height, and the unprintable edges turn with the paper: the 12 points from the top
// become the left edge.
TEST_F(PrintCommands, OrientationFollowsOnlyATextArgument) {
    struct Case {
        Dict orient;
        const char* want;
    } cases[] = {{"landscape", "landscape"}, {"Landscape", "portrait"}, {"", "portrait"}, {true, "portrait"}};
    for (const auto& c : cases) {
        const Dict r = cmd("file.printInfo", {{"orient", c.orient}});
        EXPECT_EQ(r["orient"], c.want) << c.orient.dump();
        if (std::string(c.want) == "landscape") {
            EXPECT_DOUBLE_EQ(r["w"].get<double>(), 841.89);
            EXPECT_DOUBLE_EQ(r["ib"]["w"].get<double>(), 841.89 - 36);  // 12 + 24 now at the sides
            EXPECT_DOUBLE_EQ(r["ib"]["x"].get<double>(), 12);
        }
    }
    // Without "orient" the remembered orientation stays.
    printing.page_setup_answer = [](PrintSettings s) { return s; };
    // The scripted answer accepts the sheet unchanged, so landscape is now remembered. The
    // portrait request further down holds for its own reply only, and the last query shows
    // landscape again.
    ASSERT_EQ(cmd("file.pageSetup", {{"orient", "landscape"}})["orient"], "landscape");
    EXPECT_EQ(cmd("file.printInfo")["orient"], "landscape");
    EXPECT_EQ(cmd("file.printInfo", {{"orient", "portrait"}})["orient"], "portrait");
    EXPECT_EQ(cmd("file.printInfo")["orient"], "landscape");
}

TEST_F(PrintCommands, PrinterChoice) {
    // A printer named in the arguments is used if it is in the list. An unknown or empty name
    // falls back to Office, the default.
    EXPECT_EQ(cmd("file.printInfo", {{"printer", "PDF"}})["printer"], "PDF");
    EXPECT_EQ(cmd("file.printInfo", {{"printer", "Gone"}})["printer"], "Office");
    EXPECT_EQ(cmd("file.printInfo", {{"printer", ""}})["printer"], "Office");
    // A remembered printer that went away gives way to the default, else the first printer.
    printing.page_setup_answer = [](PrintSettings s) { return s; };
    ASSERT_EQ(cmd("file.pageSetup", {{"printer", "PDF"}})["printer"], "PDF");
    EXPECT_EQ(cmd("file.printInfo")["printer"], "PDF");
    // PDF is remembered but no longer listed. Office wins although it stands second, because the
    // default is tried before the first entry; once there is no default either, the first entry,
    // Lab, is taken.
    printing.printer_names = {"Lab", "Office"};
    EXPECT_EQ(cmd("file.printInfo")["printer"], "Office");
    printing.default_name.reset();
    printing.printer_names = {"Lab", "Hall"};
    EXPECT_EQ(cmd("file.printInfo")["printer"], "Lab");
    // With no printers at all the settings keep theirs.
    printing.printer_names.clear();
    const Dict none = cmd("file.printInfo");
    // Still PDF: the fallbacks to Office and Lab above changed only their own replies, not the
    // remembered settings.
    EXPECT_EQ(none["printer"], "PDF");
    EXPECT_EQ(none["printers"], Dict::array());
}

TEST_F(PrintCommands, CommandSettingsHaveNoMarginsAndClip) {
    printing.page_setup_answer = [](PrintSettings s) {
        s.margin_top = s.margin_left = 30;
        s.clip = false;
        s.centre_h = true;
        return s;
    };
    cmd("file.pageSetup");
    ASSERT_TRUE(FileX::printInfo());
    EXPECT_EQ(FileX::printInfo()->margin_top, 30);  // remembered as edited
    // info() builds the settings a command starts from out of the remembered ones. It drops the
    // margins and the centring and turns clipping on, while the remembered copy keeps its 30-point
    // margins.
    const PrintSettings s = FileX::info(Dict::object());
    EXPECT_EQ(s.margin_top + s.margin_left + s.margin_bottom + s.margin_right, 0);
    EXPECT_TRUE(s.clip);
    EXPECT_FALSE(s.centre_h || s.centre_v);
}

TEST_F(PrintCommands, PageSetupRemembersOnlyWhenAccepted) {
    // Cancelled (the default answer): nothing remembered.
    EXPECT_EQ(cmd("file.pageSetup", {{"orient", "landscape"}}), Dict({{"ok", false}, {"cancelled", true}}));
    EXPECT_FALSE(FileX::printInfo());
    // Even a cancelled sheet was shown with the orientation asked for and attached to the editor's
    // window. Nothing may be left in FileX::printing() once it has ended.
    ASSERT_EQ(printing.page_setups_shown.size(), 1u);
    EXPECT_TRUE(printing.page_setups_shown[0].landscape);
    EXPECT_EQ(printing.sheet_windows[0], editor->window.get());
    EXPECT_TRUE(FileX::printing().empty());
    // "file.printInfo" never changes what the next command starts from.
    cmd("file.printInfo", {{"orient", "landscape"}, {"printer", "PDF"}});
    EXPECT_FALSE(FileX::printInfo());
    // Accepted with US Letter: the reply shows the remembered settings.
    printing.page_setup_answer = [](PrintSettings s) {
        s.paper = "na_letter";
        return s;
    };
    const Dict r = cmd("file.pageSetup");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["paper"], "US Letter");
    // US Letter is 8.5 inches wide, and 8.5 × 72 points is 612.
    EXPECT_EQ(r["w"], 612);
    ASSERT_TRUE(FileX::printInfo());
    EXPECT_EQ(FileX::printInfo()->paper, "na_letter");
    EXPECT_EQ(cmd("file.printInfo")["paper"], "US Letter");
}

TEST_F(PrintCommands, SheetHeldUntilItEnds) {
    // The fake now keeps the sheet open until finish() is called. Meanwhile the command must not
    // reply, and FileX::printing() holds its one entry.
    printing.hold_answers = true;
    std::optional<std::string> got;
    page(editor).post(Dict{{"cmd", "file.pageSetup"}}.dump(), [&](std::string t) { got = std::move(t); });
    // The queue is run before checking that no reply came; otherwise a reply that was merely
    // waiting in the queue would go unnoticed.
    queue.run_pending();
    EXPECT_FALSE(got);
    EXPECT_EQ(FileX::printing().size(), 1u);
    printing.finish();
    queue.run_pending();
    ASSERT_TRUE(got);
    EXPECT_TRUE(FileX::printing().empty());
}

// Both kinds of panel end through the same closure, and only the first ending counts. Here the
// first call reports 1, which is OK, so the repeated call and the later `false` change neither the
// count nor the result.
TEST(PrintDone, CallsItsClosureOnce) {
    int calls = 0;
    bool last = false;
    FileX::PrintDone d;
    d.cb = [&](bool ok) { ++calls, last = ok; };
    d.pageLayoutDidEnd(1);
    d.pageLayoutDidEnd(1);
    d.printOperationDidRun(false);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last);
    FileX::PrintDone other;
    other.cb = [&](bool ok) { ++calls, last = ok; };
    other.pageLayoutDidEnd(2);  // anything but OK is a refusal
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(last);
}

TEST_F(PrintCommands, PrintWithoutAPictureFails) {
    // The cases are a missing picture, a number, text that is not base64, base64 of something that
    // is no picture, and a good picture behind a data URL prefix. The command takes bare base64
    // only, so the last one is refused as well.
    for (const Dict& png : {Dict(), Dict(12), Dict("not base64!"), Dict(base64Encode("not a picture")),
                            Dict("data:image/png;base64," + pngOf(2, 2))}) {
        Dict args = Dict::object();
        // A null entry stands for leaving "png" out altogether.
        if (!png.is_null()) args["png"] = png;
        EXPECT_EQ(cmd("file.print", args), Dict({{"ok", false}, {"msg", "no picture"}})) << png.dump();
    }
    // The picture is checked before any panel is shown or any setting remembered, so a refused
    // command leaves no trace in either.
    EXPECT_TRUE(printing.prints_shown.empty());
    EXPECT_FALSE(FileX::printInfo());
}

TEST_F(PrintCommands, PrintRepliesRemembersAndLogs) {
    const Dict r = cmd("file.print", {{"png", pngOf(40, 20)}, {"name", "Harbour"}, {"printer", "PDF"}});
    EXPECT_EQ(r, Dict({{"ok", true}, {"printed", true}, {"printer", "PDF"}}));
    ASSERT_EQ(printing.prints_shown.size(), 1u);
    EXPECT_EQ(printing.prints_shown[0].title, "Harbour");
    EXPECT_EQ(printing.sheet_windows.back(), editor->window.get());
    ASSERT_TRUE(FileX::printInfo());
    EXPECT_EQ(FileX::printInfo()->printer, "PDF");
    EXPECT_NE(logText().find("print Harbour: printed on PDF\n"), std::string::npos);
    EXPECT_EQ(printing.pdf.rfind("%PDF", 0), 0u);
    EXPECT_TRUE(FileX::printing().empty());

    // A cancelled panel is no failure, and its settings are remembered too.
    printing.print_answer = [](PrintSettings& s) {
        s.landscape = true;
        return false;
    };
    // No printer is named this time, yet the reply says PDF, because the first print's settings
    // were remembered. The empty name is replaced by "Picture" in both the title and the log.
    const Dict c = cmd("file.print", {{"png", pngOf(4, 4)}, {"name", ""}});
    EXPECT_EQ(c, Dict({{"ok", true}, {"printed", false}, {"printer", "PDF"}}));
    EXPECT_EQ(printing.prints_shown.back().title, "Picture");
    EXPECT_TRUE(FileX::printInfo()->landscape);
    EXPECT_NE(logText().find("print Picture: cancelled\n"), std::string::npos);
}

// Fractions are cut off, so 2.7 gives 2 and 0.5 gives 0. Zero, negative numbers, text and booleans
// all leave the count at 0.
TEST_F(PrintCommands, CopiesOnlyFromAWholeNumberOfAtLeastOne) {
    struct Case {
        Dict copies;
        int want;
    } cases[] = {{3, 3}, {2.7, 2}, {1, 1}, {0, 0}, {-4, 0}, {0.5, 0}, {"3", 0}, {true, 0}};
    for (const auto& c : cases) {
        cmd("file.print", {{"png", pngOf(2, 2)}, {"copies", c.copies}});
        EXPECT_EQ(printing.prints_shown.back().settings.copies, c.want) << c.copies.dump();
        // Printing remembers its settings, so without this the 3 copies of the first case could
        // carry over into the cases that expect 0.
        FileX::printInfo().reset();
    }
}

// Where the print view puts the picture: fitted, or at a resolution and scale; centred or at an offset.
TEST(FilePrintView, Placement) {
    // The printable area spans x 20 to 580 and y 10 to 780, so its centre is (300, 395). Unfitted
    // sizes are pixels × 72 / ppi × scale / 100: 3000 pixels at 300 ppi and 50 % give 360 points.
    // Fitting takes the smaller ratio: 4000 by 1000 pixels is limited by 560 / 4000 = 0.14 and
    // becomes 560 by 140.
    PrintSettings paper;
    paper.paper_w = 600;
    paper.paper_h = 800;
    paper.imageable = {20, 10, 560, 770};
    struct Case {
        const char* what;
        double pxW, pxH;
        Dict o;
        platform::PrintRect want;
    } cases[] = {
        {"fit wide", 4000, 1000, {{"fit", true}}, {20, 10 + 385 - 70, 560, 140}},
        {"fit tall", 1000, 4000, {{"fit", true}}, {20 + 280 - 96.25, 10, 192.5, 770}},
        {"fit only when true", 720, 360, {{"fit", "yes"}}, {300 - 360, 395 - 180, 720, 360}},
        {"300 ppi at 50 %", 3000, 1500, {{"ppi", 300}, {"scale", 50}}, {300 - 180, 395 - 90, 360, 180}},
        {"72 ppi at 100 %", 720, 72, Dict::object(), {300 - 360, 395 - 36, 720, 72}},
        {"ppi 0 is 1", 2, 1, {{"ppi", 0}}, {300 - 72, 395 - 36, 144, 72}},
        {"scale 0 is 0.01 %", 10000, 10000, {{"scale", 0}}, {300 - 0.5, 395 - 0.5, 1, 1}},
        {"text numbers are ignored", 72, 72, {{"ppi", "300"}, {"scale", "50"}}, {300 - 36, 395 - 36, 72, 72}},
        {"top-left of the area", 72, 72, {{"center", false}}, {20, 10, 72, 72}},
        {"offset, negative allowed", 72, 72, {{"center", false}, {"left", -30}, {"top", 15.5}}, {-10, 25.5, 72, 72}},
        {"centred unless false", 72, 72, {{"center", 0}, {"left", 100}}, {300 - 36, 395 - 36, 72, 72}},
        {"fitted at an offset", 4000, 1000, {{"fit", true}, {"center", false}, {"left", 5}}, {25, 10, 560, 140}},
    };
    for (const auto& c : cases) {
        // The bitmap may be empty because place() works from the pixel counts and options passed
        // beside it.
        FileX::FilePrintView v(Bitmap{}, c.pxW, c.pxH, c.o, 600, 800);
        const platform::PrintRect r = v.place(paper);
        EXPECT_NEAR(r.x, c.want.x, 1e-9) << c.what;
        EXPECT_NEAR(r.y, c.want.y, 1e-9) << c.what;
        EXPECT_NEAR(r.w, c.want.w, 1e-9) << c.what;
        EXPECT_NEAR(r.h, c.want.h, 1e-9) << c.what;
    }
}

TEST(FilePrintView, OnePageTheSizeOfThePaperInForce) {
    FileX::FilePrintView v(Bitmap{}, 10, 10, Dict::object(), 595, 842);
    PrintSettings letter;
    letter.paper_w = 612;
    letter.paper_h = 792;
    int first = 0, count = 0;
    // The view was made for a 595 by 842 page. This call hands it the paper in force, and the
    // width, height and page rectangle checked below follow from that, so it has to come first.
    EXPECT_TRUE(v.knowsPageRange(first, count, letter));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(v.width(), 612);
    EXPECT_EQ(v.height(), 792);
    const platform::PrintRect page = v.rectForPage(1);
    EXPECT_EQ(page.x, 0);
    EXPECT_EQ(page.y, 0);
    EXPECT_EQ(page.w, 612);
    EXPECT_EQ(page.h, 792);
}

// The drawn page: a fitted 4000 × 1000 picture spans the printable width, centred vertically; a paper
// changed in the panel gets the picture placed on the new paper.
TEST_F(PrintCommands, DrawnPagePlacesThePicture) {
    cmd("file.print", {{"png", pngOf(4000, 1000)}, {"fit", true}});
    // Office on A4: area x 18..577.28, y 12..817.89; height 559.28 / 4 = 139.82, centred at 414.945.
    std::vector<int> box = printing.inked();
    // The box holds left, top, right and bottom, with the last two just past the ink. The picture
    // covers y 345.035 to 484.855 and touches the rows from 345 up to 485; the right edge at
    // 577.28 likewise becomes 578.
    EXPECT_EQ(box, (std::vector<int>{18, 345, 578, 485}));
    EXPECT_EQ(printing.raster_w, 596);

    printing.print_answer = [](PrintSettings& s) {
        s.paper = "na_letter";
        return true;
    };
    // 720 pixels at 144 ppi are 360 points. Uncentred and without offsets, the picture starts at
    // the corner of the printable area, (18, 12), on the paper chosen in the panel.
    cmd("file.print", {{"png", pngOf(720, 720)}, {"ppi", 144}, {"center", false}});
    EXPECT_EQ(printing.raster_w, 612);
    EXPECT_EQ(printing.inked(), (std::vector<int>{18, 12, 18 + 360, 12 + 360}));
}

TEST_F(PrintCommands, TranslucentPicturesAreDrawnOver) {
    cmd("file.print", {{"png", pngOf(100, 100, 0)}, {"fit", true}});
    EXPECT_EQ(printing.inked(), (std::vector<int>{0, 0, 0, 0}));  // fully transparent: the paper stays white
    // Half-transparent red mixes with the white paper and leaves a visible mark, so the box is no
    // longer empty.
    cmd("file.print", {{"png", pngOf(100, 100, 128)}, {"fit", true}});
    EXPECT_NE(printing.inked(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(PrintCommands, WithoutPrintingThePanelsCountAsCancelled) {
    // Undoes the setup's choice, leaving no printing service. The panels then answer as if
    // cancelled, and the printer list is an empty array instead of an error.
    FileX::usePrinting(nullptr);
    EXPECT_EQ(cmd("file.pageSetup"), Dict({{"ok", false}, {"cancelled", true}}));
    EXPECT_EQ(cmd("file.print", {{"png", pngOf(2, 2)}})["printed"], false);
    EXPECT_EQ(cmd("file.printInfo")["printers"], Dict::array());
}

}  // namespace
