// LibreOffice Impress under the display copies a cropped picture; its clipboard drawing, read through the
// GTK clipboard, gives the picture and the crop it was given.
#include "office/gvml.h"
#include "office/pb_snapshot.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_main_queue.h"
#include "platform/process.h"
#include "support/display_clipboard.h"
#include "support/temp_dir.h"
#include "uno_steps.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

namespace fs = std::filesystem;
using talvora::platform::spawn_process;

const std::string kCopyPicture = office_test::kUnoConnect + R"py(
png = sys.argv[2]
doc = desktop.loadComponentFromURL("private:factory/simpress", "_blank", 0, ())
page = doc.DrawPages.getByIndex(0)
provider = smgr.createInstanceWithContext("com.sun.star.graphic.GraphicProvider", ctx)
url = PropertyValue()
url.Name, url.Value = "URL", uno.systemPathToFileUrl(png)
shape = doc.createInstance("com.sun.star.drawing.GraphicObjectShape")
page.add(shape)
shape.Graphic = provider.queryGraphic((url,))
crop = uno.createUnoStruct("com.sun.star.text.GraphicCrop")
crop.Top, crop.Bottom, crop.Left, crop.Right = 100, 0, 500, 250
shape.GraphicCrop = crop
shape.Size = Size(4250, 2900)
shape.Position = Point(1000, 1000)
doc.CurrentController.select(shape)
helper = smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", ctx)
helper.executeDispatch(doc.CurrentController.Frame, ".uno:Copy", "", 0, ())
)py";

TEST(DrawingFormatLive, ImpressCopiesACroppedPicture) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (::access("/usr/bin/soffice", X_OK) != 0) GTEST_SKIP() << "LibreOffice is not installed";
    ASSERT_TRUE(gtk_init_check());
    talvora::platform::GtkMainQueue queue;
    talvora::platform::GtkClipboard board;
    talvora::platform::install_clipboard(&board);

    const fs::path dir = sd_test::temp_dir("impress-copy");
    fs::create_directories(dir);
    const std::string pipe = "talvora-copy-" + std::to_string(::getpid());
    const std::string png = sd_test::file_bytes(SD_TEST_DATA_DIR "/office/impress-cropped-picture.png");
    ASSERT_FALSE(png.empty());
    auto office = spawn_process("/usr/bin/soffice",
                                {"--norestore", "--nologo", "--nolockcheck", "--nodefault",
                                 "-env:UserInstallation=file://" + (dir / "profile").string(),
                                 "--accept=pipe,name=" + pipe + ";urp;"},
                                {});
    std::string copy_error;
    auto copy = spawn_process("/usr/bin/python3", {"-c", kCopyPicture + office_test::kUnoExit, pipe,
                                                   (fs::path(SD_TEST_DATA_DIR) / "office/impress-cropped-picture.png").string()},
                              {nullptr, [&](std::string b) { copy_error += b; }, nullptr});
    // The office serves its clipboard through this loop's display, so keep it turning.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string type = talvora::office::DrawingFormat::type;
    auto offered = [&] {
        const auto types = board.types();
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    while ((copy->running() || !offered()) && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
        if (!copy->running() && copy->exit_status() != 0) break;
    }
    EXPECT_EQ(copy->exit_status(), 0) << (copy->end_signal() ? "ended by signal " + std::to_string(copy->end_signal()) + "\n" : "")
                                      << copy_error;
    std::string listed;
    for (const auto& t : board.types()) listed += t + "\n";
    ASSERT_TRUE(offered()) << "no drawing on the clipboard; it offers:\n" << listed;

    const auto bytes = board.read(type);
    ASSERT_TRUE(bytes);
    const auto p = talvora::office::DrawingFormat::parse(*bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, png);
    EXPECT_EQ(p->ext, "png");
    // The crop on the picture's own 200 × 100 pixels at 96 per inch (the frame shows it scaled).
    EXPECT_EQ(p->srcRect, (std::array<double, 4>{9449, 3780, 4724, 0}));

    // The office's clipboard, a drawing and its renderings under many types, survives a snapshot, a
    // replacement and the restore: another program (xclip) reads every type's bytes as they were.
    const auto snap = talvora::office::PBSnapshot::take();
    size_t types = 0;
    for (const auto& item : snap.saved.items) types += item.size();
    EXPECT_GT(types, 2u);
    board.set({{"text/plain;charset=utf-8", "replaced"}});
    EXPECT_NE(sd_test::xclip_out(type), bytes);
    snap.restore();
    EXPECT_EQ(board.read(type), bytes);
    for (const auto& item : snap.saved.items)
        for (const auto& e : item) {
            const auto got = sd_test::xclip_out(e.type);
            EXPECT_TRUE(got && *got == e.bytes) << e.type << (got ? " differs" : " is not served");
        }

    // Ending, the office may hand its clipboard over through this loop: keep it turning meanwhile.
    auto end = spawn_process("/usr/bin/python3", {"-c", office_test::kUnoConnect + office_test::kUnoEndStep + office_test::kUnoExit, pipe}, {});
    const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((end->running() || office->running()) && std::chrono::steady_clock::now() < stop_by) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    EXPECT_FALSE(office->running()) << "LibreOffice did not end";
    if (office->running()) office->terminate();
    talvora::platform::install_clipboard(nullptr);
}

}  // namespace
