// Clipboard snapshots over an in-memory clipboard: items and their types in order, unreadable types left
// out, empty items kept, and the calls from another thread carried out on the main thread.
#include "office/pb_snapshot.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using talvora::office::PBSnapshot;
using talvora::platform::FakeClipboard;

TEST(PBSnapshotTest, ItemsAndTypesComeBackInOrder) {
    talvora::platform::FakeMainQueue main;
    FakeClipboard board;
    board.items = {{{"image/png", std::string("\x89PNG\0x", 6)}, {"image/tiff", std::string("II*\0", 4)}},
                   {{"text/plain", "words"}, {"application/x-promised", std::nullopt}},
                   {{"application/x-gone", std::nullopt}}};
    const PBSnapshot snap = PBSnapshot::take();
    board.set({{"text/plain", "mine"}});
    snap.restore();
    ASSERT_EQ(board.items.size(), 3u);
    ASSERT_EQ(board.items[0].size(), 2u);
    EXPECT_EQ(board.items[0][0].type, "image/png");
    EXPECT_EQ(board.items[0][0].bytes, std::string("\x89PNG\0x", 6));
    EXPECT_EQ(board.items[0][1].type, "image/tiff");
    EXPECT_EQ(board.items[0][1].bytes, std::string("II*\0", 4));
    ASSERT_EQ(board.items[1].size(), 1u);  // the promised type without data is left out
    EXPECT_EQ(board.items[1][0].type, "text/plain");
    EXPECT_EQ(board.items[1][0].bytes, "words");
    EXPECT_TRUE(board.items[2].empty());  // an item with nothing readable comes back empty
}

TEST(PBSnapshotTest, AnEmptyClipboardRestoresCleared) {
    talvora::platform::FakeMainQueue main;
    FakeClipboard board;
    const PBSnapshot snap = PBSnapshot::take();
    EXPECT_TRUE(snap.saved.items.empty());
    board.set({{"text/plain", "mine"}});
    const int before = board.changes;
    snap.restore();
    EXPECT_TRUE(board.items.empty());
    EXPECT_EQ(board.changes, before + 1);
}

TEST(PBSnapshotTest, AnotherThreadWaitsForTheMainThread) {
    talvora::platform::FakeMainQueue main;
    FakeClipboard board;
    board.items = {{{"text/plain", "before"}}};
    std::atomic<bool> done{false};
    PBSnapshot snap;
    std::thread worker([&] {
        snap = PBSnapshot::take();
        board.set({{"text/plain", "after"}});  // the fake itself does not care about threads
        snap.restore();
        done = true;
    });
    while (!done) {
        main.run_pending();
        std::this_thread::yield();
    }
    worker.join();
    ASSERT_EQ(board.items.size(), 1u);
    EXPECT_EQ(board.items[0][0].bytes, "before");
}

}  // namespace
