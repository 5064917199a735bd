// Opt-in (TALVORA_CUPS_TESTS=1, as root): a private CUPS server on a socket of its own with a CUPS-PDF
// queue; GTK's CUPS backend finds the queue through CUPS_SERVER, and a print through the real print dialog
// comes out as a PDF in CUPS-PDF's output folder (the folder /etc/cups/cups-pdf.conf names, here
// $HOME/PDF), which the test removes again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "app/platform/linux/real_window.h"
#include "platform/linux/print/gtk_printing.h"
#include "services/print/print.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/command_output.h"
#include "app/platform/print/ppm_box.h"

extern char** environ;

namespace {

using namespace window_test;

std::string cupsRun(const std::string& cmd) { return sd_test::command_output(cmd + " 2>&1"); }

void cupsWrite(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class CupsPrinting : public RealWindow {
protected:
    void SetUp() override {
        const char* on = std::getenv("TALVORA_CUPS_TESTS");
        if (!on || std::string(on) != "1") GTEST_SKIP() << "set TALVORA_CUPS_TESTS=1 (as root) to print through a private CUPS server";
        if (geteuid() != 0) GTEST_SKIP() << "the CUPS test needs root";
        if (!fs::exists("/usr/sbin/cupsd") || !fs::exists("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"))
            GTEST_SKIP() << "cups and printer-driver-cups-pdf are not installed";
        root = sd_test::temp_dir("cups");
        for (const char* d : {"etc", "spool", "tmp", "cache", "state", "log"}) fs::create_directories(root / d);
        fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
        socket = (root / "cups.sock").string();
        cupsWrite(root / "cups-files.conf",
                  "ServerRoot " + (root / "etc").string() + "\nRequestRoot " + (root / "spool").string() +
                      "\nTempDir " + (root / "tmp").string() + "\nCacheDir " + (root / "cache").string() +
                      "\nStateDir " + (root / "state").string() + "\nAccessLog " + (root / "log/access").string() +
                      "\nErrorLog " + (root / "log/error").string() + "\nPageLog " + (root / "log/page").string() +
                      "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\nSystemGroup root\n");
        cupsWrite(root / "cupsd.conf", "Listen " + socket + "\nLogLevel warn\nBrowsing Off\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                       "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n");
        const std::string conf = (root / "cupsd.conf").string(), files = (root / "cups-files.conf").string();
        const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&cupsd, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        for (int i = 0; i < 200 && !fs::exists(socket); ++i) usleep(25000);
        ASSERT_TRUE(fs::exists(socket)) << cupsRun("cat '" + (root / "log/error").string() + "'");
        const std::string added = cupsRun("lpadmin -h '" + socket + "' -p PDF -v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd -E");
        ASSERT_NE(cupsRun("lpstat -h '" + socket + "' -p PDF").find("printer PDF"), std::string::npos) << added;
        setenv("CUPS_SERVER", socket.c_str(), 1);
        const char* home = std::getenv("HOME");
        out = fs::path(home ? home : "/root") / "PDF";
        if (fs::exists(out))
            for (const auto& f : fs::directory_iterator(out)) before.insert(f.path());
        RealWindow::SetUp();
    }
    void TearDown() override {
        FileX::usePrinting(nullptr);
        FileX::printInfo().reset();
        RealWindow::TearDown();
        if (cupsd > 0) {
            kill(cupsd, SIGTERM);
            waitpid(cupsd, nullptr, 0);
        }
        for (const fs::path& p : made) fs::remove(p);
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    fs::path root, out;
    std::string socket;
    pid_t cupsd = -1;
    std::set<fs::path> before;
    std::vector<fs::path> made;
};

TEST_F(CupsPrinting, PrintsThroughTheDialogToTheCupsPdfQueue) {
    platform::GtkPrinting printing;
    FileX::usePrinting(&printing);
    auto e = openReady();
    std::optional<Dict> info;
    ASSERT_TRUE(pumpUntil([&] {
        info = FileX::infoReply(FileX::info({{"printer", "PDF"}}));
        return (*info)["printer"] == "PDF";
    }, std::chrono::seconds(20))) << info->dump();
    bool listed = false;
    for (const auto& n : (*info)["printers"]) listed = listed || n == "PDF";
    EXPECT_TRUE(listed);

    Bitmap b{300, 200, std::vector<uint8_t>(300 * 200 * 4, 255)};
    for (size_t i = 0; i < b.rgba.size(); i += 4) b.rgba[i] = 0;
    std::optional<Dict> got;
    FileX::printPicture({{"png", base64Encode(*Img::png(b))}, {"printer", "PDF"}, {"name", "cupstest"}},
                        [&](const Dict& d) { got = d; }, *e);
    // The print dialog, with the queue chosen from the settings once GTK has listed it.
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        GListModel* all = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(all) && !dialog; ++i) {
            auto* w = static_cast<GObject*>(g_list_model_get_item(all, i));
            if (GTK_IS_PRINT_UNIX_DIALOG(w)) {
                GtkPrinter* p = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(w));
                if (p && std::string(gtk_printer_get_name(p)) == "PDF") dialog = GTK_WIDGET(w);
            }
            g_object_unref(w);
        }
        return dialog != nullptr;
    }, std::chrono::seconds(20)));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*got, Dict({{"ok", true}, {"printed", true}, {"printer", "PDF"}}));
    // CUPS-PDF writes the job's PDF into its output folder.
    fs::path pdf;
    const bool arrived = pumpUntil([&] {
        if (!fs::exists(out)) return false;
        for (const auto& f : fs::directory_iterator(out))
            if (!before.count(f.path()) && f.path().extension() == ".pdf") pdf = f.path();
        return !pdf.empty();
    }, std::chrono::seconds(30));
    ASSERT_TRUE(arrived) << cupsRun("cat '" + (root / "log/error").string() + "'");
    made.push_back(pdf);
    pump(std::chrono::milliseconds(500));  // the file is complete once the backend is done
    // The print path may embed the picture or rasterise the page (GTK's PostScript through CUPS-PDF's
    // ghostscript gives one page-sized image), so the render is what is checked: 300 × 200 points at 72 ppi.
    const std::vector<int> box = sd_test::inked_box(cupsRun("pdftoppm -r 72 -singlefile '" + pdf.string() + "'"));
    ASSERT_EQ(box.size(), 4u);
    EXPECT_NEAR(box[2] - box[0], 300, 2.0);
    EXPECT_NEAR(box[3] - box[1], 200, 2.0);
}

}  // namespace
