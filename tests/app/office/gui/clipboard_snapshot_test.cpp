// Clipboard snapshots on a real display: what xclip (another program) or this program put on the
// clipboard is copied, replaced and put back, and xclip then reads every type's bytes unchanged.
#include "office/pb_snapshot.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_main_queue.h"
#include "shell/base/base64.h"
#include "support/display_clipboard.h"
#include "support/temp_dir.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>

namespace {

using sd_test::pump_until;
using sd_test::xclip_out;
using talvora::office::PBSnapshot;
using talvora::platform::ClipEntry;

// A 2×1 PNG.
const std::string kPng = *talvora::base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAEElEQVR4nGP4z8DAwMDAAAAHBQEA"
    "fF6ukwAAAABJRU5ErkJggg==");
// The length is spelled out because the first byte is zero and would otherwise end the string. The
// bytes are not valid UTF-8 either, so any treatment as text would change them.
const std::string kPrivate = std::string("\x00\x01private\xFF\xFE bytes\n", 18);
const std::string kText = "Hello, clipboard \xE2\x9C\x93 | \"quoted\" \\ end\n";

// Puts real content on the X clipboard, either through an xclip process or through board, takes a
// PBSnapshot, replaces the content and restores it. Results are read both through board and
// through xclip, so that another program's view is checked as well. serve() starts the xclip
// processes and TearDown ends them.
class ClipboardSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        // Static, so GTK is initialised once per process and later tests reuse the result.
        static bool started = gtk_init_check();
        ASSERT_TRUE(started);
        queue = std::make_unique<talvora::platform::GtkMainQueue>();
        // PBSnapshot is given no clipboard of its own, so board has to be installed before take()
        // is called.
        talvora::platform::install_clipboard(&board);
    }
    // GoogleTest calls this after a skipped SetUp too; servers is then empty and the loop does
    // nothing.
    void TearDown() override {
        talvora::platform::install_clipboard(nullptr);
        for (pid_t pid : servers) {
            ::kill(pid, SIGTERM);
            // Waiting for the process after the signal reaps it, so no zombies pile up over the
            // tests.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }


    // xclip serving `bytes` as `type` until it loses the clipboard.
    void serve(const std::string& type, const std::string& bytes) {
        const auto file = sd_test::temp_dir("clip") / "in.bin";
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before xclip opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        const pid_t pid = sd_test::xclip_serve(type, file);
        ASSERT_GT(pid, 0) << "xclip did not start";
        // Recorded before the wait below, so that TearDown stops the process even when that wait
        // fails.
        servers.push_back(pid);
        GdkClipboard* cb = gdk_display_get_clipboard(gdk_display_get_default());
        // The main loop has to run for GDK to hear about the new owner. Without the wait a
        // snapshot could still copy the previous content.
        ASSERT_TRUE(pump_until([&] {
            return !gdk_clipboard_is_local(cb) &&
                   gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(cb), type.c_str());
        })) << "xclip did not take the clipboard";
    }


    // Returns the first entry of that type, or null. The pointer leads into the snapshot and is
    // valid as long as that lives.
    static const ClipEntry* find(const talvora::platform::ClipSnapshot& s, const std::string& type) {
        for (const auto& item : s.items)
            for (const ClipEntry& e : item)
                if (e.type == type) return &e;
        return nullptr;
    }

    std::unique_ptr<talvora::platform::GtkMainQueue> queue;
    talvora::platform::GtkClipboard board;
    std::vector<pid_t> servers;
};

TEST_F(ClipboardSnapshot, AnotherProgramsTypeSurvivesTheRoundTrip) {
    const struct {
        std::string type, bytes;
    } cases[] = {{"text/plain", kText},
                 {"image/png", kPng},
                 {"application/x-talvora-private", kPrivate},
                 // Names with capitals and parameters, as the office suite's types have them.
                 {"application/x-talvora-drawing;windows_formatname=\"Drawing Format\"", kPrivate}};
    for (const auto& k : cases) {
        serve(k.type, k.bytes);
        const PBSnapshot snap = PBSnapshot::take();
        const ClipEntry* saved = find(snap.saved, k.type);
        ASSERT_NE(saved, nullptr) << k.type;
        EXPECT_EQ(saved->bytes, k.bytes) << k.type;

        board.set({{"text/plain;charset=utf-8", "replaced"}});
        EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::string("replaced"));
        // Checked from inside and outside that the old bytes are gone, or the match after
        // restore() could come from content that was never replaced. Plain text may still be
        // answered with the new words, so the bytes are compared rather than expected to be
        // missing.
        EXPECT_NE(board.read(k.type), k.bytes) << k.type;
        EXPECT_NE(xclip_out(k.type), k.bytes) << k.type;

        snap.restore();
        const auto targets = xclip_out("TARGETS");
        ASSERT_TRUE(targets) << k.type;
        EXPECT_NE(targets->find(k.type), std::string::npos) << *targets;
        EXPECT_EQ(xclip_out(k.type), k.bytes) << k.type;
    }
}

TEST_F(ClipboardSnapshot, SeveralTypesOfThisProgramComeBackInOrder) {
    const std::vector<ClipEntry> mine = {
        {"image/png", kPng}, {"application/x-talvora-private", kPrivate}, {"text/plain;charset=utf-8", kText}};
    board.set(mine);
    const PBSnapshot snap = PBSnapshot::take();
    ASSERT_EQ(snap.saved.items.size(), 1u);
    std::vector<std::string> order;
    for (const ClipEntry& e : snap.saved.items[0]) order.push_back(e.type);
    for (const ClipEntry& e : mine) {
        const ClipEntry* saved = find(snap.saved, e.type);
        ASSERT_NE(saved, nullptr) << e.type;
        EXPECT_EQ(saved->bytes, e.bytes) << e.type;
    }
    // Checks that the PNG stays ahead of the private type; where the text type ends up is not
    // compared.
    EXPECT_LT(std::find(order.begin(), order.end(), "image/png"),
              std::find(order.begin(), order.end(), "application/x-talvora-private"));

    // Another program takes the clipboard over, so restore() has to win it back and serve all
    // three types again.
    serve("text/plain", "someone else");
    snap.restore();
    for (const ClipEntry& e : mine) EXPECT_EQ(xclip_out(e.type), e.bytes) << e.type;
}

TEST_F(ClipboardSnapshot, AnEmptyClipboardRestoresEmpty) {
    gdk_clipboard_set_content(gdk_display_get_clipboard(gdk_display_get_default()), nullptr);
    const PBSnapshot snap = PBSnapshot::take();
    EXPECT_TRUE(snap.saved.items.empty());
    // Something must be there for the empty snapshot to remove; restoring it has to clear the
    // clipboard, not leave it alone.
    board.set({{"text/plain;charset=utf-8", "x"}});
    snap.restore();
    EXPECT_TRUE(board.types().empty());
    EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::nullopt);
}

}  // namespace
