// The page's document and clipboard commands: flat saving by path (pictures only, never over a file of
// another), into a folder and through the save panel, the save folder, copying pictures and text.
#include "commands_fixture.h"
#include "read_only_folder.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "support/run_peer.h"

using namespace talvora;
using shell_test::Commands;

namespace {

const Dict kOk = Dict{{"ok", true}};

// The refusal of a file name of no format the flat save writes.
std::string offered(const std::string& name) {
    return std::string(DocumentCommands::kFlatFormatsOffered) + " \u201c" + name + "\u201d has none of them.";
}

class DocumentCommandsTest : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        DocumentCommands::onSaved() = [this](const fs::path& p) { saved.push_back(p); };
        out = home / "out";
        fs::create_directories(out);
    }
    // Files in a folder (temporary files included).
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    Dict post(const std::shared_ptr<Editor>& e, const Dict& request, std::optional<std::string>& got) {
        page(e).post(request.dump(), [&got](std::string t) { got = std::move(t); });
        queue.run_pending();
        return got ? parse_json(*got) : Dict();
    }
    std::vector<fs::path> saved;
    fs::path out;
    const std::string png = "\x89PNG\r\n\x1a\n picture bytes";
};

TEST_F(DocumentCommandsTest, SaveWithoutUsableDataSavesNothing) {
    auto e = Editor::create();
    for (const Dict& data : {Dict(), Dict(12), Dict("not base64!"), Dict("QUJ")}) {
        Dict req = {{"cmd", "save"}, {"path", (out / "a.png").string()}};
        if (!data.is_null()) req["data"] = data;
        EXPECT_EQ(ask(e, req), fail("nothing to save")) << data;
    }
    EXPECT_TRUE(names(out).empty());
    EXPECT_TRUE(saved.empty());
}

TEST(PictureExtensions, FollowTheBytesSignature) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"\x89PNG\r\n\x1a\nrest", V{"png"}},
        {std::string("\xff\xd8\xff\xe0", 4), V{"jpg", "jpeg"}},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), V{"webp"}},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), V()},
        {std::string("II*\0", 4), V{"tiff", "tif"}},
        {std::string("MM\0*", 4), V{"tiff", "tif"}},
        {"GIF89a", V{"gif"}},
        {"\x89PNG\r\n\x1a", V()},
        {"my notes", V()},
        {"", V()},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(DocumentCommands::pictureExtensions(bytes), want) << bytes;
}

TEST_F(DocumentCommandsTest, PathRouteWritesPicturesAndReplacesOnlyItsOwnFiles) {
    auto e = Editor::create();
    const fs::path file = out / "a.png";
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"path", file.string()}}),
              (Dict{{"ok", true}, {"path", "a.png"}, {"full", file.string()}, {"where", "out"}}));
    EXPECT_EQ(readFile(file), png);
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_EQ(names(out), std::vector<std::string>{"a.png"});  // no temporary file left
    EXPECT_EQ(saved, std::vector<fs::path>{file});
    // A file this run wrote is replaced without asking, also when named another way.
    const std::string again = png + " again";
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(again)}, {"path", out.string() + "/./a.png"}})["ok"], true);
    EXPECT_EQ(readFile(file), again);

    const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
    writeFile(out / "theirs.png", "old");
    writeFile(out / "notes.txt", "notes");
    fs::create_symlink(out / "notes.txt", out / "link.png");
    const std::string not_ours =
        " already exists in \u201cout\u201d and TALVORA did not write it: choose another name or folder.";
    struct Case {
        std::string name;
        std::string data;
        std::string error;
    };
    const std::vector<Case> refusals = {
        {"notes.txt", png, offered("notes.txt")},
        {"new", png, offered("new")},
        // Another format's name: the bytes are decoded to be written in it, and these do not decode.
        {"new.jpg", png, DocumentCommands::kPictureUnreadable},
        {"new.png", jpeg, DocumentCommands::kPictureUnreadable},
        {"new.png", "my notes", DocumentCommands::kNotAPictureToSave},
        {"theirs.png", png, "\u201ctheirs.png\u201d" + not_ours},
        {"link.png", png, "\u201clink.png\u201d" + not_ours},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(c.data)}, {"path", (out / c.name).string()}}), fail(c.error))
            << c.name;
    EXPECT_EQ(readFile(out / "theirs.png"), "old");
    EXPECT_EQ(readFile(out / "notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(out / "new.png"));
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(jpeg)}, {"path", (out / "new.JPEG").string()}})["ok"], true);
    EXPECT_EQ(saved.size(), 3u);
    // Into a folder that is not there: the sentence that sends the user to choose a folder.
    const fs::path missing = home / "missing" / "b.png";
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"path", missing.string()}}),
              fail("Could not save in \u201cmissing\u201d: No such file or directory. Click Choose\u2026 and pick "
                   "the folder."));
    EXPECT_EQ(saved.size(), 3u);
}

TEST_F(DocumentCommandsTest, FolderRouteMakesTheNameSafeAndAsksBeforeReplacing) {
    auto e = Editor::create();
    const std::string dir = out.string();
    // A relative path is ignored; the folder route takes over.
    Dict r = ask(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"path", "pictures/a.png"}, {"dir", dir},
                     {"name", "a/b:c.png"}});
    EXPECT_EQ(r, (Dict{{"ok", true}, {"path", "a-b-c.png"}, {"full", (out / "a-b-c.png").string()}, {"where", "out"}}));
    EXPECT_EQ(readFile(out / "a-b-c.png"), png);
    // The default name, and names that would mean a folder.
    for (const Dict& name : {Dict(), Dict(".."), Dict("."), Dict("")}) {
        Dict req = {{"cmd", "save"}, {"data", base64Encode(png + "p")}, {"dir", dir}, {"replace", true}};
        if (!name.is_null()) req["name"] = name;
        EXPECT_EQ(ask(e, req)["path"], "Picture.png") << name;
    }
    EXPECT_EQ(readFile(out / "Picture.png"), png + "p");

    // An existing file: the sheet asks; Cancel keeps the file.
    std::optional<std::string> got;
    post(e, {{"cmd", "save"}, {"data", base64Encode(png + "new")}, {"dir", dir}, {"name", "a-b-c.png"}}, got);
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_FALSE(got);
    EXPECT_EQ(desktop.sheets[0].alert.message, "\u201ca-b-c.png\u201d already exists in \u201cout\u201d.");
    EXPECT_EQ(desktop.sheets[0].alert.informative, "Do you want to replace it?");
    EXPECT_TRUE(desktop.sheets[0].alert.warning);
    ASSERT_EQ(desktop.sheets[0].alert.buttons.size(), 2u);
    EXPECT_EQ(desktop.sheets[0].alert.buttons[0].title, "Replace");
    EXPECT_EQ(desktop.sheets[0].alert.buttons[1].title, "Cancel");
    desktop.answer_sheet(1);
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", false}, {"cancelled", true}}));
    EXPECT_EQ(readFile(out / "a-b-c.png"), png);
    // Replace writes.
    got.reset();
    post(e, {{"cmd", "save"}, {"data", base64Encode(png + "new")}, {"dir", dir}, {"name", "a-b-c.png"}}, got);
    desktop.answer_sheet(0);
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}"))["ok"], true);
    EXPECT_EQ(readFile(out / "a-b-c.png"), png + "new");
    // "replace" true writes at once.
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(png + "newer")}, {"dir", dir}, {"name", "a-b-c.png"},
                      {"replace", true}})["ok"],
              true);
    EXPECT_EQ(readFile(out / "a-b-c.png"), png + "newer");
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_EQ(names(out), (std::vector<std::string>{"Picture.png", "a-b-c.png"}));
    // A name that is not the picture's type is refused before anything is asked.
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"dir", dir}, {"name", "notes.txt"}}),
              fail(offered("notes.txt")));
    EXPECT_TRUE(desktop.sheets.empty());
    // A folder that does not exist fails with the sentence for the folder as sent.
    EXPECT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"dir", (home / "nope").string()}}),
              fail("Could not save in \u201cnope\u201d: No such file or directory. Click Choose\u2026 and pick the "
                   "folder."));
}

TEST_F(DocumentCommandsTest, AFolderThatCannotBeWrittenGivesTheChooseAgainSentence) {
    auto e = Editor::create();
    writeFile(home / "locked" / "mine.png", png);
    shell_test::ReadOnlyFolder locked(home / "locked");
    const std::string sentence = Editor::cannotWrite("locked", error_sentence(locked.error()));
    EXPECT_EQ(sentence, "Could not save in \u201clocked\u201d: " + error_sentence(locked.error()) +
                            " Click Choose\u2026 and pick the folder.");
    // The folder route (also replacing a file there) and the path route.
    for (const Dict& req : {Dict{{"dir", locked.path().string()}, {"name", "new.png"}},
                            Dict{{"dir", locked.path().string()}, {"name", "mine.png"}, {"replace", true}},
                            Dict{{"path", (locked.path() / "new.png").string()}}}) {
        Dict r = req;
        r["cmd"] = "save";
        r["data"] = base64Encode(png + " new");
        EXPECT_EQ(ask(e, r), fail(sentence)) << req;
    }
    EXPECT_EQ(names(locked.path()), std::vector<std::string>{"mine.png"});
    EXPECT_EQ(readFile(locked.path() / "mine.png"), png);
    EXPECT_TRUE(saved.empty());
}

// File choosers open in the folder of the file the editor holds, else in the folder the last chooser was
// used in (saving or opening), not in the program's working folder.
TEST_F(DocumentCommandsTest, ChoosersOpenInTheDocumentsFolderOrTheLastOneUsed) {
    using platform::FakeFiles;
    fs::create_directories(out / "last");
    auto e = Editor::create();
    std::optional<std::string> got;
    post(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"name", "a.png"}}, got);
    ASSERT_EQ(files.saves.size(), 1u);
    FakeFiles::answer(files.saves, out / "last" / "a.png");
    queue.run_pending();
    // No file of its own: where the last one went, for saving and for opening.
    post(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"name", "b.png"}}, got);
    ASSERT_EQ(files.saves.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.folder, out / "last");
    FakeFiles::answer(files.saves, std::nullopt);
    queue.run_pending();
    e->openFiles(false, false, std::nullopt, false, [](const Dict&) {});
    ASSERT_EQ(desktop.panels.size(), 1u);
    EXPECT_EQ(desktop.panels[0].panel.folder, out / "last");
    desktop.answer_panel({});
    // A file's editor: that file's folder.
    fs::create_directories(home / "pics");
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = "coast.png";
    job->srcDir = (home / "pics").string();
    e->adopt(job);
    post(e, {{"cmd", "save"}, {"data", base64Encode(png)}, {"name", "c.png"}}, got);
    ASSERT_EQ(files.saves.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.folder, home / "pics");
    FakeFiles::answer(files.saves, std::nullopt);
    queue.run_pending();
    e->openFiles(true, true, std::nullopt, false, [](const Dict&) {});
    ASSERT_EQ(desktop.panels.size(), 1u);
    EXPECT_EQ(desktop.panels[0].panel.folder, home / "pics");
    desktop.answer_panel({});
}

TEST_F(DocumentCommandsTest, SavePanelRoute) {
    using platform::FakeFiles;
    auto e = Editor::create();
    std::optional<std::string> got;
    const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
    post(e, {{"cmd", "save"}, {"data", base64Encode(jpeg)}, {"name", "x/y.jpg"}, {"type", "image/jpeg"}}, got);
    ASSERT_EQ(files.saves.size(), 1u);
    const platform::SaveChooser& first = files.saves[0].chooser;
    EXPECT_EQ(first.name, "x/y.jpg");  // passed unchanged
    ASSERT_EQ(first.types.size(), 1u);
    EXPECT_EQ(first.types[0].mime, "image/jpeg");
    EXPECT_TRUE(first.create_folders);
    EXPECT_TRUE(first.confirm_replace);
    EXPECT_EQ(files.saves[0].window, e->window.get());
    FakeFiles::answer(files.saves, out / "chosen.jpg");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", true}, {"path", "chosen.jpg"}}));
    EXPECT_EQ(readFile(out / "chosen.jpg"), jpeg);
    EXPECT_EQ(saved, std::vector<fs::path>{out / "chosen.jpg"});
    EXPECT_TRUE(desktop.sheets.empty());  // the chooser asked about replacing, not a second sheet

    // WebP and TIFF offer their own; any other type, or none, offers PNG alone; a dismissed chooser is a
    // bare failure.
    const std::vector<std::tuple<Dict, std::string, std::string>> offers = {
        {Dict("image/png"), "Picture.png", "image/png"},   {Dict("image/webp"), "Picture.webp", "image/webp"},
        {Dict("image/tiff"), "Picture.tif", "image/tiff"}, {Dict("image/gif"), "Picture.png", "image/png"},
        {Dict(7), "Picture.png", "image/png"},             {Dict(), "Picture.png", "image/png"}};
    for (const auto& [type, name, mime] : offers) {
        got.reset();
        Dict req = {{"cmd", "save"}, {"data", base64Encode(png)}};
        if (!type.is_null()) req["type"] = type;
        post(e, req, got);
        ASSERT_EQ(files.saves.size(), 1u);
        EXPECT_EQ(files.saves[0].chooser.name, name);
        ASSERT_EQ(files.saves[0].chooser.types.size(), 1u);
        EXPECT_EQ(files.saves[0].chooser.types[0].mime, mime) << type;
        // The chooser's filter names the format offered (a CMYK TIFF's reads "TIFF picture").
        EXPECT_EQ(files.saves[0].chooser.types[0].label,
                  mime == "image/webp" ? "WebP picture" : mime == "image/tiff" ? "TIFF picture" : "PNG picture");
        FakeFiles::answer(files.saves, std::nullopt);
        queue.run_pending();
        EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", false}}));
    }

    got.reset();
    post(e, {{"cmd", "save"}, {"data", base64Encode(png)}}, got);
    FakeFiles::answer(files.saves, home / "gone" / "p.png");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), fail("Could not save: No such file or directory."));
    EXPECT_EQ(saved.size(), 1u);
}

// A picture saved under another format's name is that format, as Pillow decodes it: WebP and TIFF keep
// every pixel and its transparency, JPEG shows the see-through pixels over white. The save chooser's
// name decides too: "x.webp" typed where PNG was offered gives WebP, a name without extension the
// offered format.
TEST_F(DocumentCommandsTest, ANameOfAnotherFormatIsWrittenInThatFormat) {
    if (sd_test::run_peer("/usr/bin/python3 -c 'import PIL' 2>&1").rfind("FAILED", 0) == 0)
        GTEST_SKIP() << "python3-pil is missing (scripts/setup.sh installs it)";
    auto e = Editor::create();
    // 3 × 2: opaque red, half-transparent green, clear, then a grey ramp.
    const Bitmap picture{3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0, 0, 10, 10, 10, 255, 128, 128, 128, 255, 250, 250, 250, 255}};
    const std::string source = Img::png(picture).value();
    auto decoded = [&](const fs::path& file) {
        const std::string out = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR "/tests/app/shell/pil_pixels.py' '" +
                                                  file.string() + "' 2>&1");
        return Dict::parse(out, nullptr, false);
    };
    auto hex = [](const std::vector<uint8_t>& b) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (uint8_t v : b) s += digits[v >> 4], s += digits[v & 15];
        return s;
    };
    for (const auto& [name, format] : std::vector<std::pair<std::string, std::string>>{
             {"a.webp", "WEBP"}, {"a.tif", "TIFF"}, {"a.TIFF", "TIFF"}, {"a.png", "PNG"}}) {
        SCOPED_TRACE(name);
        const fs::path file = out / name;
        ASSERT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(source)}, {"path", file.string()}})["ok"], true);
        const Dict got = decoded(file);
        ASSERT_TRUE(got.is_object()) << got;
        EXPECT_EQ(got["format"], format);
        EXPECT_EQ(got["size"], Dict::parse("[3, 2]"));
        EXPECT_EQ(got["rgba"], hex(picture.rgba));
    }
    // JPEG, 16 × 16: a clear left half shows white, the opaque grey right half stays grey.
    Bitmap halves{16, 16, {}};
    for (int i = 0; i < 256; ++i) {
        const bool right = i % 16 >= 8;
        halves.rgba.insert(halves.rgba.end(), {100, 100, 100, static_cast<uint8_t>(right ? 255 : 0)});
    }
    ASSERT_EQ(ask(e, {{"cmd", "save"}, {"data", base64Encode(Img::png(halves).value())}, {"path", (out / "a.jpg").string()}})["ok"], true);
    const Dict jpeg = decoded(out / "a.jpg");
    ASSERT_TRUE(jpeg.is_object()) << jpeg;
    EXPECT_EQ(jpeg["format"], "JPEG");
    const std::string bytes = jpeg["rgba"];
    ASSERT_EQ(bytes.size(), 16u * 16 * 8);
    auto channel = [&](int x, int y, int c) { return std::stoi(bytes.substr(size_t((y * 16 + x) * 4 + c) * 2, 2), nullptr, 16); };
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(channel(3, 8, c), 255, 6) << c;
        EXPECT_NEAR(channel(12, 8, c), 100, 6) << c;
    }

    std::optional<std::string> got;
    for (const auto& [type, typed, written] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"image/png", "x.webp", "x.webp"}, {"image/webp", "y", "y.webp"}, {"image/tiff", "z", "z.tif"}}) {
        got.reset();
        post(e, {{"cmd", "save"}, {"data", base64Encode(source)}, {"type", type}}, got);
        ASSERT_EQ(files.saves.size(), 1u);
        platform::FakeFiles::answer(files.saves, out / typed);
        queue.run_pending();
        EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", true}, {"path", written}}));
        const Dict d = decoded(out / written);
        EXPECT_EQ(d["format"], written.ends_with(".tif") ? "TIFF" : "WEBP") << written;
        EXPECT_EQ(d["rgba"], hex(picture.rgba)) << written;
    }
    // A name of no format offered: nothing is written.
    got.reset();
    post(e, {{"cmd", "save"}, {"data", base64Encode(source)}}, got);
    platform::FakeFiles::answer(files.saves, out / "x.bmp");
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), fail(offered("x.bmp")));
    EXPECT_FALSE(fs::exists(out / "x.bmp"));
}

TEST_F(DocumentCommandsTest, SaveWhereTakesTheFirstExistingFolder) {
    auto e = Editor::create();
    writeFile(home / "plain-file", "x");
    services.pictures = home / "Pictures";
    Dict r = ask(e, {{"cmd", "save.where"},
                     {"dirs", {"", (home / "nothing").string(), (home / "plain-file").string(), 3, out.string()}}});
    EXPECT_EQ(r, (Dict{{"ok", true}, {"path", out.string()}, {"name", "out"}}));
    EXPECT_EQ(ask(e, {{"cmd", "save.where"}}), (Dict{{"ok", true}, {"path", (home / "Pictures").string()}, {"name", "Pictures"}}));
    services.pictures.reset();
    EXPECT_EQ(ask(e, {{"cmd", "save.where"}, {"dirs", "not a list"}})["path"], globals().home.string());
}

TEST_F(DocumentCommandsTest, SavePickDirAsksForAFolder) {
    auto e = Editor::create();
    std::optional<std::string> got;
    post(e, {{"cmd", "save.pickDir"}, {"dir", out.string()}}, got);
    ASSERT_EQ(files.folders.size(), 1u);
    EXPECT_EQ(files.folders[0].chooser.prompt, "Choose");
    EXPECT_EQ(files.folders[0].chooser.message, "Choose where to save the picture");
    EXPECT_EQ(files.folders[0].chooser.folder, out);
    EXPECT_TRUE(files.folders[0].chooser.create_folders);
    EXPECT_EQ(files.folders[0].window, e->window.get());
    platform::FakeFiles::answer(files.folders, out);
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", true}, {"path", out.string()}, {"name", "out"}}));
    got.reset();
    post(e, {{"cmd", "save.pickDir"}, {"dir", ""}}, got);
    ASSERT_EQ(files.folders.size(), 1u);
    EXPECT_FALSE(files.folders[0].chooser.folder);
    platform::FakeFiles::answer(files.folders, std::nullopt);
    queue.run_pending();
    EXPECT_EQ(parse_json(got.value_or("{}")), (Dict{{"ok", false}}));
}

TEST_F(DocumentCommandsTest, CopyPutsThePictureOnTheClipboardAndRemembersTheChange) {
    auto e = Editor::create();
    services.change_count = 41;
    for (const Dict& bad : {Dict(), Dict("***"), Dict(5)}) {
        Dict req = {{"cmd", "copy"}};
        if (!bad.is_null()) req["png"] = bad;
        EXPECT_EQ(ask(e, req), fail("no picture"));
    }
    EXPECT_TRUE(services.clipboard.empty());
    EXPECT_EQ(services.change_count, 41);
    EXPECT_EQ(ask(e, {{"cmd", "copy"}, {"png", base64Encode(png)}}), kOk);
    ASSERT_EQ(services.clipboard.size(), 1u);
    EXPECT_EQ(services.clipboard[0].type, "image/png");
    EXPECT_EQ(services.clipboard[0].bytes, png);
    EXPECT_EQ(Editor::lastCopyChange, 42);
}

TEST_F(DocumentCommandsTest, ClipboardTextWithAndWithoutSVG) {
    auto e = Editor::create();
    EXPECT_EQ(ask(e, {{"cmd", "clipboard.text"}}), fail("no text"));
    EXPECT_EQ(ask(e, {{"cmd", "clipboard.text"}, {"text", 3}}), fail("no text"));
    EXPECT_TRUE(services.clipboard.empty());
    EXPECT_EQ(ask(e, {{"cmd", "clipboard.text"}, {"text", "<svg/>"}, {"svg", true}}), kOk);
    ASSERT_EQ(services.clipboard.size(), 2u);
    EXPECT_EQ(services.clipboard[0].type, "text/plain;charset=utf-8");
    EXPECT_EQ(services.clipboard[1].type, "image/svg+xml");
    EXPECT_EQ(services.clipboard[1].bytes, "<svg/>");
    EXPECT_EQ(ask(e, {{"cmd", "clipboard.text"}, {"text", "\u0633\u0644\u0627\u0645"}, {"svg", "yes"}}), kOk);
    ASSERT_EQ(services.clipboard.size(), 1u);
    EXPECT_EQ(services.clipboard[0].bytes, "\u0633\u0644\u0627\u0645");
}

}  // namespace
