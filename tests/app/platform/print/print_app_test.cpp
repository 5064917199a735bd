// Printing through GTK under a display: the settings from GtkPageSetup, the real print operation exporting
// a PDF (checked with pdfinfo, pdfimages and a pdftoppm render), the real page-setup dialog, and the sheet
// probe on real dialogs; and a duplicate opening in a real second tab.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cstdio>
#include <regex>

#include "app/platform/linux/real_window.h"
#include "platform/linux/print/gtk_printing.h"
#include "services/duplicate/duplicate.h"
#include "services/print/print.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/command_output.h"
#include "app/platform/print/ppm_box.h"

namespace {

using namespace window_test;

std::string runOut(const std::string& cmd) { return sd_test::command_output(cmd); }

std::string png64(int w, int h) {
    Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
    for (size_t i = 0; i < b.rgba.size(); i += 4) b.rgba[i + 2] = 180, b.rgba[i + 3] = 255;
    return base64Encode(*Img::png(b));
}

class RealPrinting : public RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped()) return;
        pdf = home / "printed.pdf";
        printing = std::make_unique<platform::GtkPrinting>(platform::GtkPrinting::Options{pdf.string()});
        FileX::usePrinting(printing.get());
        FileX::useSheets(&probe);
        FileX::printInfo().reset();
    }
    void TearDown() override {
        FileX::usePrinting(nullptr);
        FileX::useSheets(nullptr);
        FileX::printInfo().reset();
        RealWindow::TearDown();
    }
    // Runs a handler and pumps until it replies.
    Dict run(void (*handler)(const Dict&, Reply, Editor&), Editor& e, const Dict& args) {
        std::optional<Dict> got;
        handler(args, [&](const Dict& d) { got = d; }, e);
        EXPECT_TRUE(pumpUntil([&] { return got.has_value(); })) << args.dump();
        return got.value_or(Dict());
    }
    // A4 portrait on the file printer, as an accepted page setup would leave it.
    void useA4(bool landscape = false) {
        platform::PrintSettings s;
        s.printer = "Print to File";
        s.paper = "iso_a4";
        s.landscape = landscape;
        FileX::printInfo() = printing->resolve(s);
    }

    fs::path pdf;
    std::unique_ptr<platform::GtkPrinting> printing;
    platform::GtkSheetProbe probe;
};

TEST_F(RealPrinting, InfoComesFromGtkPageSetup) {
    auto e = openReady();
    const Dict r = run([](const Dict& a, Reply rp, Editor&) { rp(FileX::infoReply(FileX::info(a))); }, *e, Dict::object());
    bool fileOne = false;
    for (const auto& n : r["printers"]) fileOne = fileOne || n == "Print to File";
    EXPECT_TRUE(fileOne) << r.dump();
    EXPECT_FALSE(r["printer"].get<std::string>().empty());

    for (const char* orient : {"portrait", "landscape"}) {
        useA4(std::string(orient) == "landscape");
        const Dict a = FileX::infoReply(FileX::info(Dict::object()));
        GtkPageSetup* setup = gtk_page_setup_new();
        GtkPaperSize* paper = gtk_paper_size_new("iso_a4");
        gtk_page_setup_set_paper_size_and_default_margins(setup, paper);
        gtk_page_setup_set_orientation(setup, a["orient"] == "landscape" ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
        EXPECT_EQ(a["orient"], orient);
        EXPECT_EQ(a["paper"], "A4");
        EXPECT_NEAR(a["w"].get<double>(), gtk_page_setup_get_paper_width(setup, GTK_UNIT_POINTS), 1e-6);
        EXPECT_NEAR(a["h"].get<double>(), gtk_page_setup_get_paper_height(setup, GTK_UNIT_POINTS), 1e-6);
        EXPECT_NEAR(a["ib"]["w"].get<double>(), gtk_page_setup_get_page_width(setup, GTK_UNIT_POINTS), 1e-6) << orient;
        EXPECT_NEAR(a["ib"]["h"].get<double>(), gtk_page_setup_get_page_height(setup, GTK_UNIT_POINTS), 1e-6) << orient;
        if (a["orient"] == "portrait") {
            EXPECT_NEAR(a["ib"]["x"].get<double>(), gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS), 1e-6);
            EXPECT_NEAR(a["ib"]["y"].get<double>(), gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS), 1e-6);
        }
        gtk_paper_size_free(paper);
        g_object_unref(setup);
    }
}

TEST_F(RealPrinting, FittedPictureSpansThePrintableWidthCentredVertically) {
    auto e = openReady();
    useA4();
    const platform::PrintSettings s = *FileX::printInfo();
    const Dict r = run(FileX::printPicture, *e, {{"png", png64(4000, 1000)}, {"fit", true}, {"name", "Wide"}});
    EXPECT_EQ(r, Dict({{"ok", true}, {"printed", true}, {"printer", "Print to File"}}));
    ASSERT_TRUE(fs::exists(pdf));
    const std::string info = runOut("pdfinfo '" + pdf.string() + "'");
    EXPECT_TRUE(std::regex_search(info, std::regex(R"(Pages:\s+1\n)"))) << info;
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
    // One image of 4000 × 1000 pixels, at 4000 pixels over the printable width.
    const std::string list = runOut("pdfimages -list '" + pdf.string() + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list, m, std::regex(R"(\n\s*1\s+0\s+image\s+(\d+)\s+(\d+)\s+\w+\s+\d+\s+\d+\s+\w+\s+\w+\s+\d+\s+\d+\s+(\d+)\s+(\d+))")))
        << list;
    EXPECT_EQ(m[1], "4000");
    EXPECT_EQ(m[2], "1000");
    EXPECT_NEAR(std::stod(m[3]), 4000 / (s.imageable.w / 72), 1.0) << list;
    // The render at 72 dpi: one pixel a point.
    const std::vector<int> box = sd_test::inked_box(runOut("pdftoppm -r 72 -singlefile '" + pdf.string() + "'"));
    ASSERT_EQ(box.size(), 4u);
    const double h = s.imageable.w / 4, y = s.imageable.y + s.imageable.h / 2 - h / 2;
    EXPECT_NEAR(box[0], s.imageable.x, 1.0);
    EXPECT_NEAR(box[2], s.imageable.x + s.imageable.w, 1.0);
    EXPECT_NEAR(box[1], y, 1.0);
    EXPECT_NEAR(box[3], y + h, 1.0);
    EXPECT_NE(logText().find("print Wide: printed on Print to File\n"), std::string::npos);
    ASSERT_TRUE(FileX::printInfo());
    EXPECT_EQ(FileX::printInfo()->paper, "iso_a4");
}

TEST_F(RealPrinting, FixedResolutionAndScale) {
    auto e = openReady();
    useA4();
    const platform::PrintSettings s = *FileX::printInfo();
    const Dict r = run(FileX::printPicture, *e, {{"png", png64(3000, 1500)}, {"ppi", 300}, {"scale", 50}});
    EXPECT_EQ(r["printed"], true);
    const std::string list = runOut("pdfimages -list '" + pdf.string() + "'");
    EXPECT_TRUE(std::regex_search(list, std::regex(R"(image\s+3000\s+1500\s.*\s600\s+600\s)"))) << list;
    const std::vector<int> box = sd_test::inked_box(runOut("pdftoppm -r 72 -singlefile '" + pdf.string() + "'"));
    ASSERT_EQ(box.size(), 4u);
    EXPECT_NEAR(box[2] - box[0], 360, 1.0);  // 5 inches
    EXPECT_NEAR(box[3] - box[1], 180, 1.0);
    EXPECT_NEAR((box[0] + box[2]) / 2.0, s.imageable.x + s.imageable.w / 2, 1.0);
}

TEST_F(RealPrinting, PageSetupDialogCancelledAndAccepted) {
    auto e = openReady();
    useA4();
    FileX::printInfo().reset();
    std::optional<Dict> got;
    FileX::pageSetup({{"orient", "landscape"}}, [&](const Dict& d) { got = d; }, *e);
    ASSERT_TRUE(pumpUntil([&] { return probe.sheet(*e->window).has_value(); }));
    const Dict seen = run(FileX::devSheet, *e, {{"cancel", true}});
    EXPECT_EQ(seen["sheet"], "GtkPageSetupUnixDialog") << seen.dump();
    EXPECT_EQ(seen["cancelled"], true);
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, Dict({{"ok", false}, {"cancelled", true}}));
    EXPECT_FALSE(FileX::printInfo());

    useA4();
    got.reset();
    FileX::pageSetup({{"printer", "Print to File"}, {"orient", "landscape"}}, [&](const Dict& d) { got = d; }, *e);
    ASSERT_TRUE(pumpUntil([&] { return probe.sheet(*e->window).has_value(); }));
    pump(std::chrono::milliseconds(300));
    GListModel* all = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(all); ++i) {
        auto* w = static_cast<GObject*>(g_list_model_get_item(all, i));
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (GTK_IS_PAGE_SETUP_UNIX_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(w);
    }
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ((*got)["ok"], true) << got->dump();
    EXPECT_EQ((*got)["orient"], "landscape");  // the dialog opened with the orientation it was given
    EXPECT_EQ((*got)["paper"], "A4");
    EXPECT_EQ((*got)["printer"], "Print to File");
    ASSERT_TRUE(FileX::printInfo());
    EXPECT_EQ(FileX::printInfo()->paper, "iso_a4");
    EXPECT_TRUE(FileX::printInfo()->landscape);
    EXPECT_EQ(FileX::infoReply(FileX::info(Dict::object())), *got);
}

TEST_F(RealPrinting, SheetProbeOnAMessageDialog) {
    auto e = openReady();
    EXPECT_EQ(run(FileX::devSheet, *e, Dict::object()), Dict({{"ok", true}, {"sheet", ""}}));
    std::optional<int> chosen;
    platform::Alert replace{true, "\"a.png\" already exists. Do you want to replace it?", "", {{"Replace", "r"}, {"Cancel", ""}}, std::nullopt};
    desktop->show_sheet(*e->window, replace, [&](int b) { chosen = b; });
    ASSERT_TRUE(pumpUntil([&] { return probe.sheet(*e->window).has_value(); }));
    const Dict seen = run(FileX::devSheet, *e, {{"cancel", true}});
    EXPECT_EQ(seen["sheet"], "GtkMessageDialog");
    EXPECT_EQ(seen["buttons"], Dict::array({"Replace", "Cancel"})) << seen.dump();
    EXPECT_EQ(seen["cancelled"], true);
    ASSERT_TRUE(pumpUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, 1);  // Cancel was clicked

    // Without a Cancel button the sheet ends as dismissed.
    chosen.reset();
    desktop->show_sheet(*e->window, platform::Alert{false, "Done.", "", {{"OK", ""}}, std::nullopt}, [&](int b) { chosen = b; });
    ASSERT_TRUE(pumpUntil([&] { return probe.sheet(*e->window).has_value(); }));
    EXPECT_EQ(run(FileX::devSheet, *e, {{"cancel", true}})["buttons"], Dict::array({"OK"}));
    ASSERT_TRUE(pumpUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, -1);
    EXPECT_TRUE(pumpUntil([&] { return !probe.sheet(*e->window); }));
}

TEST_F(RealPrinting, DuplicateOpensASecondTab) {
    auto e = openReady();
    e->docOpen = true;
    const Dict r = run(FileX::duplicate, *e,
                       {{"merged", png64(8, 6)}, {"manifest", R"({"layers":[{"name":"one"}]})"},
                        {"files", {{"one.png", png64(8, 6)}}}, {"name", "Copy"}});
    EXPECT_EQ(r, Dict({{"ok", true}}));
    ASSERT_EQ(Editor::all().size(), 2u);
    auto copy = Editor::all().back();
    ASSERT_TRUE(copy->job);
    EXPECT_EQ(copy->job->psdFiles.count("one.png"), 1u);
    EXPECT_EQ(e->window->tab_group().size(), 2u);
}

}  // namespace
