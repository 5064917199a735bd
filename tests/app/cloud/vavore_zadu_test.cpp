// The hand-over of pictures made in the provider's web app: the input pictures and the prompt going out,
// and the results coming back from a temporary Downloads folder, on the test queue's virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cloud/handover/vavore_zadu.h"
#include "cloud/openai.h"
#include "cloud_fixture.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_folder_watch.h"
#include "shell/img.h"
#include "shell_fixture.h"

using namespace talvora;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// Runs the hand-over against fakes. start() sends the `sn.start` command as the page would, drop()
// plays the browser saving a download, tick() lets the folder be looked at, and calls() reads back
// what the editor's page was told. Nothing waits for real time: timers and file ages both follow
// `queue`.
class Handover : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        watch = std::make_unique<platform::FakeFolderWatch>(home / "Downloads");
        fs::create_directories(home / "Downloads");
        VavoreZadu::reset();
        // The hand-over reads its time from the same virtual clock that drives its timers. On the
        // wall clock, a jump such as advance(seconds(5000)) would fire timers without making
        // anything older.
        VavoreZadu::clock() = [this] { return base + queue.now(); };
        VavoreZadu::install();
        // Records the address in place of opening a browser; the return value tells the caller
        // whether the page was taken.
        OpenAI::openPage() = [this](const std::string& uri) { opened.push_back(uri); return browserTakes; };
    }
    void TearDown() override {
        // Order matters: the hand-over is reset first, then two virtual seconds let work that is
        // already queued run while the fake watch still exists, and only then is the watch
        // destroyed.
        VavoreZadu::reset();
        OpenAI::openPage() = nullptr;
        queue.advance(seconds(2));
        watch.reset();
        Shell::TearDown();
    }

    fs::path downloads() const { return home / "Downloads"; }
    system_clock::time_point now() const { return base + queue.now(); }

    // A file in Downloads created `offset` from now (the fake takes the modification time as creation).
    fs::path drop(const std::string& name, const std::string& bytes, seconds offset = seconds(0)) {
        const fs::path p = downloads() / name;
        writeFile(p, bytes);
        // Writing stamps the file with wall time, which lags behind once the queue has been
        // advanced, so the stamp is set again from the virtual clock. A negative offset gives a
        // file older than the moment of the call.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(now() + offset));
        return p;
    }
    // Moves one interval at a time, so n ticks give a running watch n separate looks at the
    // folder. A picture needs two looks with the same size, which is why many tests use tick(2).
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) queue.advance(VavoreZadu::kInterval);
    }
    // `args` is a copy, so adding `cmd` leaves the caller's object alone. The return value is the
    // command's reply.
    Dict start(const std::shared_ptr<Editor>& e, Dict args = Dict::object()) {
        args["cmd"] = "sn.start";
        return ask(e, args);
    }
    // The page calls of `what` ("result" or "limit") the editor received, as their JSON objects.
    static std::vector<Dict> calls(const std::shared_ptr<Editor>& e, const std::string& what) {
        // A script such as `Yusk.SN && Yusk.SN.result({"name":"a.png"})` is cut to the text
        // between the outer brackets, `{"name":"a.png"}`, and parsed. Scripts of other shapes are
        // passed over. The page's list is not cleared here, so counts add up over a whole test.
        const std::string head = "Yusk.SN && Yusk.SN." + what + "(";
        std::vector<Dict> out;
        for (const std::string& s : page(e).scripts)
            if (s.rfind(head, 0) == 0 && s.back() == ')')
                out.push_back(parse_json(s.substr(head.size(), s.size() - head.size() - 1)));
        return out;
    }
    static std::vector<std::string> names(const std::vector<Dict>& results) {
        std::vector<std::string> out;
        for (const Dict& r : results) out.push_back(r["name"].get<std::string>());
        return out;
    }
    // Follows a result's `url` to the bytes and media type the editor holds for it: the part after
    // the prefix is the key in `blobs`. The reference points into the editor's map, so the editor
    // has to outlive it.
    static const std::pair<std::string, std::string>& blobOf(const std::shared_ptr<Editor>& e, const Dict& result) {
        const std::string url = result["url"].get<std::string>();
        const std::string prefix = "drelm://app/tmp/";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return e->blobs.at(url.substr(prefix.size()));
    }
    // Gives "" for an empty clipboard, for several items and for an item without bytes alike.
    // Tests that must prove the clipboard was not touched look at `board.items` instead.
    std::string clipboardText() const {
        if (board.items.size() != 1 || board.items[0].empty()) return "";
        return board.items[0][0].bytes.value_or("");
    }

    // Taken once per test, so virtual time zero is close to the wall time. Files written without
    // drop() therefore still look fresh near the start of a test.
    system_clock::time_point base = system_clock::now();
    std::unique_ptr<platform::FakeFolderWatch> watch;
    platform::FakeClipboard board;
    // Keeps the paths the program asked to have shown in the file manager, in `revealed`.
    platform::FakeFiles files;
    std::vector<std::string> opened;
    bool browserTakes = true;  // false: the desktop has no browser for web links
};

// Small enough to appear as 0 KB in the log; tests compare it byte for byte with what was written
// or delivered.
const std::string kPng = cloud_test::pngOf(3, 2, 200);

// Lists hidden names too and does not descend into folders. The set makes the comparison
// independent of the order in which the directory is read.
std::set<std::string> entriesOf(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST_F(Handover, StartWritesTheUsablePicturesAndPutsThePromptOnTheClipboard) {
    // The folder starts with a plain file, a hidden file, a subfolder and a link. A start clears
    // out all of these but the hidden one before it writes its pictures.
    const fs::path folder = downloads() / VavoreZadu::kFolderName;
    writeFile(folder / "old.png", "earlier");
    writeFile(folder / ".keep", "hidden");
    fs::create_directories(folder / "old folder");
    writeFile(home / "outside.txt", "outside");
    fs::create_symlink(home / "outside.txt", folder / "link.txt");

    auto e = Editor::create(nullptr);
    const std::string b64 = base64Encode(kPng);
    // Three of the ten entries are usable. Separators turn into "-" before the name is judged, so
    // "a/../../up.png" becomes the visible "a-..-..-up.png", while names that then begin with a
    // dot are skipped. A bad entry does not fail the start.
    const Dict files = Dict::array({
        {{"name", "a.png"}, {"b64", b64}},
        {{"name", "x/y:z.png"}, {"b64", b64}},             // written with "-" for "/" and ":"
        {{"name", "a/../../up.png"}, {"b64", b64}},        // one name inside the folder
        {{"name", "../up.png"}, {"b64", b64}},             // "..-up.png" would be hidden: skipped
        {{"name", "spaced.png"}, {"b64", b64.substr(0, 8) + "\n" + b64.substr(8)}},  // not plain Base64
        {{"name", "nob64.png"}, {"b64", 12}},
        {{"b64", b64}},
        {{"name", ".hidden.png"}, {"b64", b64}},
        {{"name", ".."}, {"b64", b64}},
        "not an object",
    });
    const Dict reply = start(e, {{"files", files}, {"prompt", "a red fox"}, {"open", false}});

    EXPECT_EQ(reply, (Dict{{"ok", true}, {"folder", folder.string()}}));
    EXPECT_EQ(entriesOf(folder), (std::set<std::string>{".keep", "a.png", "x-y-z.png", "a-..-..-up.png"}));
    EXPECT_FALSE(fs::exists(downloads() / "up.png"));
    EXPECT_EQ(readFile(folder / "x-y-z.png"), kPng);
    EXPECT_EQ(readFile(home / "outside.txt"), "outside");  // the link went, not its target
    EXPECT_EQ(clipboardText(), "a red fox");
    EXPECT_EQ(board.items[0][0].type, "text/plain;charset=utf-8");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(VavoreZadu::watching());
    // The number logged is the length of the list sent, 10, not the 3 files written.
    EXPECT_NE(logText().find("Vavore Zadu: 10 picture(s) handed over, prompt on the clipboard\n"), std::string::npos);

    // Without a prompt the clipboard stays as it was.
    board.items = {{{"text/plain", std::string("mine")}}};
    // An empty list still clears the folder: the three pictures of the first start go and ".keep"
    // stays.
    start(e, {{"files", Dict::array()}, {"open", false}});
    EXPECT_EQ(clipboardText(), "mine");
    EXPECT_EQ(entriesOf(folder), (std::set<std::string>{".keep"}));
    // The line break directly after "handed over" matters: it shows that the part about the prompt
    // was left out.
    EXPECT_NE(logText().find("Vavore Zadu: 0 picture(s) handed over\n"), std::string::npos);
}

TEST_F(Handover, TheAddressOpenedFollowsOpenAndUrl) {
    struct Case {
        const char* what;
        Dict args;
        std::vector<std::string> opened;
    };
    // A missing or empty `url` gives the default address, but an unusable one opens nothing at
    // all. `open` counts only as a real boolean, so the string "no" is treated as if it were
    // absent.
    const std::vector<Case> cases = {
        {"default", Dict::object(), {VavoreZadu::defaultURL()}},
        {"empty url", {{"url", ""}}, {VavoreZadu::defaultURL()}},
        {"open true", {{"open", true}, {"url", "https://example.org/gem?x=1"}}, {"https://example.org/gem?x=1"}},
        {"open false", {{"open", false}, {"url", "https://example.org/"}}, {}},
        {"open not a flag", {{"open", "no"}}, {VavoreZadu::defaultURL()}},
        {"not a web address", {{"url", "file:///etc/passwd"}}, {}},
        {"a program's address", {{"url", "javascript:alert(1)"}}, {}},
        {"no host", {{"url", "https://"}}, {}},
        {"blank inside", {{"url", "https://a.example/ b"}}, {}},
    };
    auto e = Editor::create(nullptr);
    for (const Case& c : cases) {
        opened.clear();
        // The reply is ok even where the address is refused; the pictures and the watch do not
        // depend on the page being opened.
        EXPECT_EQ(start(e, c.args)["ok"], true) << c.what;
        EXPECT_EQ(opened, c.opened) << c.what;
    }
}

TEST_F(Handover, APictureIsDeliveredOnceItsSizeHasStayedTheSame) {
    auto e = Editor::create(nullptr);
    start(e, {{"open", false}});
    // Sizes by look: 10 bytes, then the full picture (changed, so not delivered), then three
    // failed listings, then the full size again, which delivers. That one good look is enough
    // after the failures shows that they do not wipe the remembered size.
    const fs::path p = drop("ossel-vavore-zadu-1.png", kPng.substr(0, 10));
    tick();  // first seen
    writeFile(p, kPng);
    tick();  // grew
    EXPECT_TRUE(calls(e, "result").empty());
    watch->fail = true;  // a listing that fails is tried again at the next tick
    tick(3);
    EXPECT_TRUE(calls(e, "result").empty());
    watch->fail = false;
    tick();

    const auto results = calls(e, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["name"], "ossel-vavore-zadu-1.png");
    EXPECT_EQ(blobOf(e, results[0]), std::make_pair(kPng, std::string("image/png")));
    // A delivery also makes the editor's window the key window.
    EXPECT_TRUE(win(e).key);
    EXPECT_TRUE(fs::exists(p));  // the download stays where it is
    EXPECT_NE(logText().find("Vavore Zadu: result ossel-vavore-zadu-1.png (0 KB)\n"), std::string::npos);

    // Never again, also not after a new start.
    tick(3);
    start(e, {{"open", false}});
    // The new stamp makes the file look created after the second start, so its age cannot be what
    // holds it back; only the memory of earlier deliveries can.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now()));
    tick(3);
    EXPECT_EQ(calls(e, "result").size(), 1u);
}

TEST_F(Handover, OnlyNewNonEmptyResultPicturesAndNotesAreTaken) {
    auto e = Editor::create(nullptr);
    const std::string jpeg = cloud_test::jpegOf(4, 4, 90);
    start(e, {{"open", false}});
    struct Case {
        std::string name, bytes;
        seconds created;
        bool taken;
    };
    // Creation is measured against the start with a little slack: one second before still counts,
    // five seconds before does not. The name, the extension and the content must all fit, so
    // "ossel-vavore-zadu-png", which has no extension, and a .png holding plain text are both left
    // out.
    const std::vector<Case> cases = {
        {"Gen-Art.PNG", kPng, seconds(-1), true},  // names and extensions compared in lower case
        {"gen-early.png", kPng, seconds(-5), false},
        {"ossel-vavore-zadu-2.JPEG", jpeg, seconds(0), true},
        {"ossel-vavore-zadu-3.jpg", jpeg, seconds(0), true},
        {"photo.png", kPng, seconds(0), false},
        {"ossel-vavore-zadu.gif", kPng, seconds(0), false},
        {"ossel-vavore-zadu-empty.png", "", seconds(0), false},
        {"ossel-vavore-zadu-text.png", "this is no picture", seconds(0), false},
        {"ossel-vavore-zadu-png", kPng, seconds(0), false},
    };
    for (const Case& c : cases) drop(c.name, c.bytes, c.created);
    // Over the size limits (sparse files): never read.
    fs::resize_file(drop("ossel-vavore-zadu-huge.png", kPng), VavoreZadu::kMaxPictureBytes + 1);
    // One byte over the limit. An accepted note would be deleted, so finding the file still there
    // at the end proves it was left alone.
    fs::resize_file(drop("vavore-zadu-limit-huge.txt", "x"), VavoreZadu::kMaxNoteBytes + 1);
    // A folder and a link with fitting names are not regular files and must not be delivered, even
    // though the link leads to a real picture.
    fs::create_directories(downloads() / "gen-folder.png");
    writeFile(home / "elsewhere.png", kPng);
    fs::create_symlink(home / "elsewhere.png", downloads() / "ossel-vavore-zadu-link.png");
    tick(4);

    std::set<std::string> want, got;
    for (const Case& c : cases)
        if (c.taken) want.insert(c.name);
    // insert() reports a name that is already present; comparing the sets alone would hide a
    // picture delivered twice.
    for (const std::string& n : names(calls(e, "result"))) EXPECT_TRUE(got.insert(n).second) << n << " twice";
    EXPECT_EQ(got, want);
    for (const Dict& r : calls(e, "result"))
        EXPECT_EQ(blobOf(e, r).second, r["name"] == "Gen-Art.PNG" ? "image/png" : "image/jpeg") << r["name"];
    EXPECT_NE(logText().find("Vavore Zadu: ossel-vavore-zadu-text.png is not a picture\n"), std::string::npos);
    EXPECT_TRUE(calls(e, "limit").empty());
    EXPECT_TRUE(fs::exists(downloads() / "vavore-zadu-limit-huge.txt"));
}

TEST_F(Handover, AHeicResultReachesThePageAsPng) {
    if (::access("/usr/bin/heif-enc", X_OK) != 0) GTEST_SKIP() << "heif-enc is not installed (libheif-examples)";
    // Outside Downloads, so that neither the source nor the half-written output of the encoder is
    // seen by the watch.
    const fs::path scratch = home / "scratch";
    writeFile(scratch / "in.png", cloud_test::pngOf(64, 48, 120));
    const std::string cmd = "/usr/bin/heif-enc -q 90 -o '" + (scratch / "out.heic").string() + "' '" +
                            (scratch / "in.png").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string heic = readFile(scratch / "out.heic");
    // Makes sure the encoder really produced HEIC; otherwise the test could pass without any
    // conversion.
    ASSERT_EQ(Img::kind(heic), PictureKind::Heic);

    auto e = Editor::create(nullptr);
    start(e, {{"open", false}});
    drop("ossel-vavore-zadu-4.heic", heic);
    tick(2);
    const auto results = calls(e, "result");
    ASSERT_EQ(results.size(), 1u);
    const auto& [bytes, type] = blobOf(e, results[0]);
    EXPECT_EQ(type, "image/png");
    // Checks the bytes themselves, since the media type alone would not show that the picture was
    // converted.
    ASSERT_EQ(Img::kind(bytes), PictureKind::Png);
    const auto picture = Img::cg(bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->w, 64);
    EXPECT_EQ(picture->h, 48);
}

TEST_F(Handover, TheLimitNoteGivesThePageItsFirstCharactersAndIsDeleted) {
    auto e = Editor::create(nullptr);
    start(e, {{"open", false}});
    std::string note;
    // Each round adds a two-byte "é" and a one-byte "z". The page should get 2000 characters,
    // which is 1000 rounds or 3000 bytes; a cut at 2000 bytes would leave only 1333 characters.
    for (int i = 0; i < 2500; ++i) note += "\xC3\xA9z";  // 5000 characters, 7500 bytes
    const fs::path p = drop("Vavore-Zadu-Limit (1).TXT", note);
    // A note that is not valid UTF-8 still counts as reaching the limit: the page is told with an
    // empty text, and the file is deleted like the other.
    const fs::path bad = drop("vavore-zadu-limit-2.txt", "ok \xFF\xFE not UTF-8");
    tick(2);

    const auto limits = calls(e, "limit");
    ASSERT_EQ(limits.size(), 2u);
    std::string first;
    for (int i = 0; i < 1000; ++i) first += "\xC3\xA9z";
    // The two notes may be listed in either order, so the texts are compared without regard to it.
    std::multiset<std::string> texts = {limits[0]["text"].get<std::string>(), limits[1]["text"].get<std::string>()};
    EXPECT_EQ(texts, (std::multiset<std::string>{first, ""}));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(calls(e, "result").empty());
    EXPECT_NE(logText().find("Vavore Zadu: the free limit was reached\n"), std::string::npos);
}

TEST_F(Handover, TheWatchEndsAnHourAndAHalfAfterTheLastDelivery) {
    auto e = Editor::create(nullptr);
    start(e, {{"open", false}});
    // Most of the first 5400 seconds pass before the picture arrives. Still watching 5398 seconds
    // after its delivery is possible only if the delivery moved the end; counted from the start,
    // the watch would be long over.
    queue.advance(seconds(5000));
    drop("ossel-vavore-zadu-5.png", kPng);
    tick(2);
    ASSERT_EQ(calls(e, "result").size(), 1u);
    queue.advance(seconds(5398));  // 5400 s after the delivery: still watching
    EXPECT_TRUE(VavoreZadu::watching());
    queue.advance(seconds(3));
    EXPECT_FALSE(VavoreZadu::watching());
    const int listings = watch->listings;
    drop("ossel-vavore-zadu-6.png", kPng);
    queue.advance(seconds(60));
    EXPECT_EQ(watch->listings, listings);  // no timer left
    // Stronger than the unchanged listing count: nothing delayed is left in the queue at all.
    EXPECT_EQ(queue.delayed_count(), 0u);
    EXPECT_EQ(calls(e, "result").size(), 1u);
}

TEST_F(Handover, ASecondStartKeepsOneTimerAndMovesTheResultsToItsEditor) {
    auto first = Editor::create(nullptr);
    auto second = Editor::create(nullptr);
    start(first, {{"open", false}});
    const fs::path early = drop("ossel-vavore-zadu-7.png", kPng);
    tick();
    start(second, {{"open", false}});
    // A start does not look at the folder itself; the first look comes one interval later. Two
    // timers would push the count to 3 at the next tick.
    EXPECT_EQ(watch->listings, 1);
    tick();
    EXPECT_EQ(watch->listings, 2);  // one look per interval
    tick();                         // the sizes started again: seen twice only now
    EXPECT_TRUE(calls(first, "result").empty());
    EXPECT_EQ(names(calls(second, "result")), std::vector<std::string>{early.filename().string()});

    EXPECT_EQ(ask(second, {{"cmd", "sn.stop"}}), (Dict{{"ok", true}}));
    EXPECT_FALSE(VavoreZadu::watching());
    // Showing the folder works without a running watch.
    EXPECT_EQ(ask(second, {{"cmd", "sn.folder"}}), (Dict{{"ok", true}}));
    EXPECT_EQ(files.revealed, std::vector<fs::path>{downloads() / VavoreZadu::kFolderName});
}

TEST_F(Handover, AClosedOwnerGetsNothingAndWithNoEditorTheResultIsDropped) {
    auto owner = Editor::create(nullptr);
    auto other = Editor::create(nullptr);
    start(owner, {{"open", false}});
    // Watches the editor's lifetime without extending it, to find out whether the hand-over keeps
    // a closed editor alive.
    std::weak_ptr<Editor> gone = owner;
    win(owner).close();
    // A reference, not a copy: a second shared pointer would keep the editor alive and make the
    // expired() check below fail.
    const auto& closed = owner;  // the test still holds it; the hand-over must not
    drop("ossel-vavore-zadu-8.png", kPng);
    tick(2);
    EXPECT_TRUE(calls(closed, "result").empty());
    // With its owner closed, the result goes to another editor that is still open.
    EXPECT_EQ(calls(other, "result").size(), 1u);

    win(other).close();
    owner.reset();
    other.reset();
    EXPECT_TRUE(gone.expired());
    drop("ossel-vavore-zadu-9.png", kPng);
    tick(2);  // no editor: dropped
    // The picture is not kept for later: an editor opened afterwards does not receive it, although
    // the file is still in Downloads.
    auto later = Editor::create(nullptr);
    tick(3);
    EXPECT_TRUE(calls(later, "result").empty());
}

TEST_F(Handover, AFolderThatCannotBeMadeFailsAndStartsNothing) {
    // A regular file under the folder's name makes creating the folder fail. That failure has to
    // come before any other effect, so the clipboard, the browser and the watch are all checked
    // below.
    writeFile(downloads() / VavoreZadu::kFolderName, "a file in the way");
    auto e = Editor::create(nullptr);
    const Dict reply = start(e, {{"prompt", "p"}});
    EXPECT_EQ(reply["ok"], false);
    const std::string msg = reply["msg"].get<std::string>();
    // Only the beginning is fixed; details of the failure may follow it.
    EXPECT_EQ(msg.rfind(VavoreZadu::kCannotWrite, 0), 0u) << msg;
    // "System Settings" is a macOS term and would mislead here.
    EXPECT_EQ(msg.find("System Settings"), std::string::npos) << msg;
    EXPECT_FALSE(VavoreZadu::watching());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(board.items.empty());

    // A link in the folder's place is refused too: the clean-up would empty what it points at.
    fs::remove(downloads() / VavoreZadu::kFolderName);
    fs::create_directories(home / "precious");
    writeFile(home / "precious" / "keep.png", kPng);
    fs::create_directory_symlink(home / "precious", downloads() / VavoreZadu::kFolderName);
    EXPECT_EQ(start(e, {{"open", false}})["ok"], false);
    EXPECT_TRUE(fs::exists(home / "precious" / "keep.png"));
    EXPECT_FALSE(VavoreZadu::watching());
}

// Adds nothing, but gives the developer tests their own suite. They rely on the inherited
// version() counting as a developer build.
class HandoverDev : public Handover {};

class HandoverRelease : public Handover {
protected:
    // Makes the program take itself for a release, where `devDir` has no effect.
    std::string version() const override { return "1.0"; }
};

TEST_F(HandoverDev, ATestFolderUnderTheTemporaryFolderReplacesDownloads) {
    auto e = Editor::create(nullptr);
    // Outside the temporary folders, also through a link: ignored, but still a developer test.
    const fs::path link = home / "to-etc";
    fs::create_directory_symlink("/etc", link);
    // The folder is judged by where it really leads: `link / "x"` lies under the home folder by
    // name, and "/tmp/../etc" begins with "/tmp", yet both end up under /etc. A relative path is
    // refused as well.
    for (const fs::path& dir : {fs::path("/etc"), link / "x", fs::path("relative/dir"), fs::path("/tmp/../etc")}) {
        start(e, {{"open", false}, {"prompt", "p"}, {"devDir", dir.string()}});
        EXPECT_EQ(VavoreZadu::downloads(), downloads()) << dir;
    }
    EXPECT_TRUE(board.items.empty());  // developer tests leave the clipboard alone
    start(e, {{"open", false}, {"prompt", "not a test"}, {"devDir", ""}});  // an empty folder names none
    EXPECT_EQ(clipboardText(), "not a test");
    board.items.clear();

    const fs::path test = home / "dev downloads";
    const Dict reply = start(e, {{"open", false}, {"prompt", "p"}, {"devDir", test.string()}});
    // The reply holds the resolved path, so `home` is resolved too; otherwise a link somewhere
    // above it would make the two differ.
    EXPECT_EQ(reply["folder"], (fs::canonical(home) / "dev downloads" / VavoreZadu::kFolderName).string());
    drop("ossel-vavore-zadu-10.png", kPng);  // in the real Downloads: no longer watched
    // Results are expected beside the hand-over folder, in its parent, not inside it. drop()
    // writes only to the real Downloads, so this file is written and stamped by hand.
    const fs::path p = fs::path(reply["folder"].get<std::string>()).parent_path() / "ossel-vavore-zadu-11.png";
    writeFile(p, kPng);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now()));
    tick(2);
    EXPECT_EQ(names(calls(e, "result")), std::vector<std::string>{"ossel-vavore-zadu-11.png"});
    EXPECT_TRUE(board.items.empty());
}

TEST_F(HandoverRelease, TheTestFolderIsIgnored) {
    auto e = Editor::create(nullptr);
    const fs::path test = home / "dev downloads";
    // The same request as in the developer test, but here the folder is not even created and the
    // prompt does reach the clipboard.
    const Dict reply = start(e, {{"open", false}, {"prompt", "p"}, {"devDir", test.string()}});
    EXPECT_EQ(reply["folder"], (downloads() / VavoreZadu::kFolderName).string());
    EXPECT_FALSE(fs::exists(test));
    EXPECT_EQ(clipboardText(), "p");
}

}  // namespace
