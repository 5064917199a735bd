// The page's file commands: writing by full path, into a folder (made safe, unique, replaced or asked
// about, created on request) and through the save chooser; whether a file exists; choosing a folder;
// showing a file or folder in the file manager.
#include "commands_fixture.h"
#include "read_only_folder.h"
#include "services/files/files.h"
#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"

using namespace talvora;
using platform::FakeFiles;

namespace {

// Sends file commands to a real Editor the way the page does, with fake choosers and sheets in
// place of real ones, and checks the reply, the disk and what the user was shown. send() posts a
// request, runs the queue and returns the reply, or nothing while a question is open. The test
// then answers the chooser or sheet and fetches the outcome with reply(). Both share one stored
// reply, which send() clears first, so requests go one at a time. The base class has to be set up
// before the rest, as the output folder lies in its home folder.
class FileCommands : public shell_test::Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        // Registers the file commands, so that requests posted by a test find their handlers.
        Ext::provide(Ext::FileX, FileX::handlers());
        out = home / "out";
        fs::create_directories(out);
        e = Editor::create();
    }
    // Sorted, because a directory is listed in no fixed order. Folders are included, so a stray
    // one shows up too.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> n;
        for (const auto& entry : fs::directory_iterator(dir)) n.push_back(entry.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    // Posts a request and returns the reply once there is one (nothing while a chooser or sheet waits).
    std::optional<Dict> send(const Dict& request) {
        // Without this, the reply of an earlier request would pass for an answer to one that is
        // still waiting.
        got.reset();
        // The callback may run long after send() has returned, once a sheet or chooser is
        // answered; it stores into the fixture, which is still there.
        page(e).post(request.dump(), [this](std::string t) { got = std::move(t); });
        queue.run_pending();
        return reply();
    }
    std::optional<Dict> reply() {
        // Runs what an answer given since the last call has queued. The reply is not cleared, so
        // asking twice gives the same one.
        queue.run_pending();
        return got ? std::optional<Dict>(parse_json(*got)) : std::nullopt;
    }
    // The full reply to a successful write. For out/a.bin, "path" is only "a.bin", "full" is the
    // whole path, "dir" the folder's path and "where" its last part, "out".
    Dict written(const fs::path& file, size_t bytes) const {
        return Dict{{"ok", true},
                    {"path", file.filename().string()},
                    {"full", file.string()},
                    {"dir", file.parent_path().string()},
                    {"where", file.parent_path().filename().string()},
                    {"bytes", bytes}};
    }
    // Fills in data only if the test gave none; the command is set in either case.
    Dict writeIn(const Dict& more) {
        Dict r = more;
        r["cmd"] = "file.write";
        if (!r.contains("data")) r["data"] = base64Encode(bytes);
        return r;
    }

    std::shared_ptr<Editor> e;
    fs::path out;
    std::optional<std::string> got;
    // The length is given because a string built from the literal alone would end at the first
    // NUL. 25 is the 24 characters written plus the literal's own closing zero, so NUL bytes and
    // 0xff must all survive base64 and the disk.
    const std::string bytes = std::string("page bytes \0\xff with a NUL", 25);
    const Dict cancelled = Dict{{"ok", false}, {"cancelled", true}};
};

TEST_F(FileCommands, WriteWithoutUsableDataTouchesNothing) {
    // In order: left out, a number, not base64, base64 behind a data address prefix, and base64
    // broken by a newline.
    for (const Dict& data : {Dict(), Dict(12), Dict("not base64!"), Dict("data:image/png;base64,QUJD"), Dict("QUJ\nD")}) {
        // The path is good and "ask" is set, so the data alone is at fault; that no chooser opens
        // shows the data is checked before anything is asked.
        Dict req = {{"cmd", "file.write"}, {"path", (out / "a.bin").string()}, {"ask", true}};
        if (!data.is_null()) req["data"] = data;
        EXPECT_EQ(send(req), fail("nothing to write")) << data;
    }
    EXPECT_TRUE(names(out).empty());
    EXPECT_TRUE(files.saves.empty());
}

TEST_F(FileCommands, AFullPathIsWrittenAsItIsWithoutQuestions) {
    writeFile(out / "old.txt", "old contents");
    // Replaced without asking, even with "replace" false and "ask" true; "name" is not used.
    EXPECT_EQ(send(writeIn({{"path", (out / "old.txt").string()}, {"replace", false}, {"ask", true}, {"name", "x.png"},
                            {"unique", true}})),
              written(out / "old.txt", bytes.size()));
    EXPECT_EQ(readFile(out / "old.txt"), bytes);
    EXPECT_TRUE(desktop.sheets.empty());
    EXPECT_TRUE(files.saves.empty());
    EXPECT_EQ(names(out), std::vector<std::string>{"old.txt"});  // no temporary file left
    // A path that is not absolute does not count: with an absolute folder it is the folder route.
    EXPECT_EQ(send(writeIn({{"path", "rel/a.bin"}, {"dir", out.string()}, {"name", "a.bin"}})),
              written(out / "a.bin", bytes.size()));
}

TEST_F(FileCommands, FolderRouteNamesAndNumbers) {
    struct Case {
        Dict name;  // null: not sent
        bool unique;
        std::string want;
    };
    writeFile(out / "Picture.png", "1");
    writeFile(out / "Picture 2.png", "2");
    writeFile(out / "Notes", "n");
    fs::create_directories(out / "Folder.d");
    // The order matters, since files written by earlier cases stay: the first three take Picture
    // 3, 4 and 5 in turn.
    const std::vector<Case> cases = {
        {Dict(), true, "Picture 3.png"},    // the default name, numbered past what is there
        {Dict(""), true, "Picture 4.png"},  // an empty name is the default
        {Dict(5), true, "Picture 5.png"},   // so is a name that is not a text
        {Dict("Notes"), true, "Notes 2"},   // no extension: the number alone after the space
        {Dict("Folder.d"), true, "Folder 2.d"},  // a folder of that name counts as taken
        {Dict("a/b:c.png"), false, "a-b-c.png"},
        {Dict(".."), false, "Picture.png"},  // never a name that means a folder
        {Dict("fresh.tar.gz"), true, "fresh.tar.gz"},
    };
    for (const Case& c : cases) {
        // "replace" is on so that no case stops at a question: ".." becomes Picture.png, which
        // exists and is overwritten. Where "unique" is on as well, it wins and a new number is
        // used.
        Dict req = writeIn({{"dir", out.string()}, {"unique", c.unique}, {"replace", true}});
        if (!c.name.is_null()) req["name"] = c.name;
        EXPECT_EQ(send(req), written(out / c.want, bytes.size())) << c.name;
        EXPECT_EQ(readFile(out / c.want), bytes) << c.want;
    }
    writeFile(out / "fresh.tar 2.gz", "");  // the last extension only
    // fresh.tar.gz is there from the last case and number 2 was just made, so 3 is the first free
    // one. A free name, as in the next check, comes back unchanged.
    EXPECT_EQ(FileX::uniqueURL(out / "fresh.tar.gz"), out / "fresh.tar 3.gz");
    EXPECT_EQ(FileX::uniqueURL(out / "none.png"), out / "none.png");
    EXPECT_TRUE(desktop.sheets.empty());
}

TEST_F(FileCommands, AnExistingFileIsReplacedOnlyAfterTheQuestion) {
    writeFile(out / "keep.png", "original");
    // Neither "unique" nor "replace" is sent, so the write waits for an answer and there is no
    // reply yet.
    EXPECT_EQ(send(writeIn({{"dir", out.string()}, {"name", "keep.png"}})), std::nullopt);
    ASSERT_EQ(desktop.sheets.size(), 1u);
    EXPECT_EQ(desktop.sheets[0].window, e->window.get());
    EXPECT_EQ(desktop.sheets[0].alert.message, "\u201ckeep.png\u201d already exists in \u201cout\u201d.");
    EXPECT_EQ(desktop.sheets[0].alert.informative, "Do you want to replace it?");
    desktop.answer_sheet(1);  // Cancel
    EXPECT_EQ(reply(), cancelled);
    EXPECT_EQ(readFile(out / "keep.png"), "original");
    EXPECT_EQ(names(out), std::vector<std::string>{"keep.png"});

    // Only a true boolean counts as consent; the text "yes" still brings up the question.
    EXPECT_EQ(send(writeIn({{"dir", out.string()}, {"name", "keep.png"}, {"replace", "yes"}})), std::nullopt);
    desktop.answer_sheet(0);  // Replace
    EXPECT_EQ(reply(), written(out / "keep.png", bytes.size()));
    EXPECT_EQ(readFile(out / "keep.png"), bytes);
    // A new name is written at once.
    EXPECT_EQ(send(writeIn({{"dir", out.string()}, {"name", "new.png"}})), written(out / "new.png", bytes.size()));
    EXPECT_TRUE(desktop.sheets.empty());
}

TEST_F(FileCommands, MissingAndLockedFoldersGiveTheCannotWriteSentence) {
    const fs::path deep = home / "made" / "deeper";
    // The sentence is about the folder, not the file, and ends with the system's reason, here that
    // it does not exist.
    const std::string missing = Editor::cannotWrite(deep.string(), error_sentence(ENOENT));
    EXPECT_EQ(send(writeIn({{"dir", deep.string()}, {"name", "a.png"}})), fail(missing));
    // Not even the first missing level may be created without "mkdirs"; the next request, which
    // has it, creates both.
    EXPECT_FALSE(fs::exists(home / "made"));
    EXPECT_EQ(send(writeIn({{"dir", deep.string()}, {"name", "a.png"}, {"mkdirs", true}})), written(deep / "a.png", bytes.size()));
    EXPECT_EQ(readFile(deep / "a.png"), bytes);

    shell_test::ReadOnlyFolder locked(home / "locked");
    // The reason is taken from the locked folder itself, so the test does not settle on one error
    // number.
    const std::string sentence = Editor::cannotWrite(locked.path().string(), error_sentence(locked.error()));
    // Spells the wording out once, with only the last part of the path in it. The other checks
    // build the sentence through cannotWrite and would not notice a change in its text.
    EXPECT_EQ(sentence, "Could not save in \u201clocked\u201d: " + error_sentence(locked.error()) +
                            " Click Choose\u2026 and pick the folder.");
    EXPECT_EQ(send(writeIn({{"dir", locked.path().string()}, {"name", "a.png"}})), fail(sentence));
    // A full path gives the same sentence, made from the folder that holds the file.
    EXPECT_EQ(send(writeIn({{"path", (locked.path() / "a.png").string()}})), fail(sentence));
    // Creating a folder inside it fails before anything is written.
    EXPECT_EQ(send(writeIn({{"dir", (locked.path() / "sub").string()}, {"mkdirs", true}})),
              fail(Editor::cannotWrite((locked.path() / "sub").string(), error_sentence(locked.error()))));
    EXPECT_TRUE(names(locked.path()).empty());
}

TEST_F(FileCommands, TheSaveChooserWhenAskedOrWithoutAFolder) {
    // A relative folder: the chooser, with the safe name and the kind of its extension.
    EXPECT_EQ(send(writeIn({{"dir", "Pictures"}, {"name", "a:b.tiff"}})), std::nullopt);
    ASSERT_EQ(files.saves.size(), 1u);
    EXPECT_EQ(files.saves[0].window, e->window.get());
    EXPECT_EQ(files.saves[0].chooser.name, "a-b.tiff");
    ASSERT_EQ(files.saves[0].chooser.types.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.types[0].suffix, "tiff");
    EXPECT_TRUE(files.saves[0].chooser.types[0].mime.empty());
    // The relative folder is dropped and not resolved against some current folder, so the chooser
    // opens without one.
    EXPECT_FALSE(files.saves[0].chooser.folder);
    EXPECT_TRUE(files.saves[0].chooser.create_folders);
    // The chooser asks about replacing by itself, which is why no sheet may follow when an
    // existing file is chosen.
    EXPECT_TRUE(files.saves[0].chooser.confirm_replace);
    writeFile(out / "chosen.tiff", "old");
    // Answering also takes the entry off the list: the next request finds one entry again, so
    // index 0 is the chooser now open.
    FakeFiles::answer(files.saves, out / "chosen.tiff");
    EXPECT_EQ(reply(), written(out / "chosen.tiff", bytes.size()));
    EXPECT_EQ(readFile(out / "chosen.tiff"), bytes);
    EXPECT_TRUE(desktop.sheets.empty());  // the chooser asked; no second question

    // "ask" with an absolute folder opens there; no extension offers any kind; dismissed is cancelled.
    EXPECT_EQ(send(writeIn({{"dir", out.string()}, {"name", "README"}, {"ask", true}})), std::nullopt);
    ASSERT_EQ(files.saves.size(), 1u);
    EXPECT_EQ(files.saves[0].chooser.folder, out);
    EXPECT_TRUE(files.saves[0].chooser.types.empty());
    FakeFiles::answer(files.saves, std::nullopt);
    EXPECT_EQ(reply(), cancelled);

    // A chosen place that cannot be written.
    EXPECT_EQ(send(writeIn({})), std::nullopt);
    EXPECT_EQ(files.saves[0].chooser.name, "Picture.png");
    // The chosen folder does not exist. This route does not create it and reports the failure as
    // the folder route does.
    FakeFiles::answer(files.saves, home / "gone" / "Picture.png");
    EXPECT_EQ(reply(), fail(Editor::cannotWrite((home / "gone").string(), error_sentence(ENOENT))));
}

TEST_F(FileCommands, ExistsAnswersForFilesAndFoldersAndNeverFails) {
    writeFile(out / "a-b.png", "x");
    fs::create_directories(out / "sub");
    struct Case {
        Dict args;
        bool exists;
    };
    const std::vector<Case> cases = {
        {{{"dir", out.string()}, {"name", "a-b.png"}}, true},
        {{{"dir", out.string()}, {"name", "a/b.png"}}, true},  // the name is made safe first
        {{{"dir", out.string()}, {"name", "sub"}}, true},
        {{{"dir", out.string()}, {"name", "none.png"}}, false},
        {{{"dir", out.string()}, {"name", ""}}, false},
        {{{"dir", out.string()}}, false},
        {{{"dir", "out"}, {"name", "a-b.png"}}, false},
        {{{"dir", 3}, {"name", "a-b.png"}}, false},
        {Dict::object(), false},
    };
    for (const Case& c : cases) {
        Dict req = c.args;
        req["cmd"] = "file.exists";
        // Arguments that are missing or of the wrong type give "exists" false with "ok" still
        // true, so the page has no error to handle here.
        EXPECT_EQ(send(req), (Dict{{"ok", true}, {"exists", c.exists}})) << c.args;
    }
}

TEST_F(FileCommands, PickFolderDefaultsAndAnswers) {
    EXPECT_EQ(send({{"cmd", "file.pickFolder"}, {"dir", out.string()}, {"prompt", "Use"}, {"message", "Where?"}}), std::nullopt);
    ASSERT_EQ(files.folders.size(), 1u);
    EXPECT_EQ(files.folders[0].window, e->window.get());
    EXPECT_EQ(files.folders[0].chooser.prompt, "Use");
    EXPECT_EQ(files.folders[0].chooser.message, "Where?");
    EXPECT_EQ(files.folders[0].chooser.folder, out);
    EXPECT_TRUE(files.folders[0].chooser.create_folders);
    FakeFiles::answer(files.folders, out);
    EXPECT_EQ(reply(), (Dict{{"ok", true}, {"path", out.string()}, {"name", "out"}}));

    // A relative folder, an empty prompt and a message that is not a text are each ignored: the
    // chooser opens with the default texts and no folder.
    EXPECT_EQ(send({{"cmd", "file.pickFolder"}, {"dir", "relative"}, {"prompt", ""}, {"message", 4}}), std::nullopt);
    EXPECT_EQ(files.folders[0].chooser.prompt, "Choose");
    EXPECT_EQ(files.folders[0].chooser.message, "Choose a folder");
    EXPECT_FALSE(files.folders[0].chooser.folder);
    FakeFiles::answer(files.folders, std::nullopt);
    EXPECT_EQ(reply(), cancelled);
}

TEST_F(FileCommands, RevealOpensFoldersAndShowsEverythingElse) {
    writeFile(out / "a b%.png", "x");
    const Dict ok = Dict{{"ok", true}};
    EXPECT_EQ(send({{"cmd", "file.reveal"}, {"path", out.string()}}), ok);
    EXPECT_EQ(send({{"cmd", "file.reveal"}, {"path", (out / "a b%.png").string()}}), ok);
    // A file that is not there is still handed to the file manager, and the reply does not tell
    // the difference.
    EXPECT_EQ(send({{"cmd", "file.reveal"}, {"path", (out / "nothing.png").string()}}), ok);
    // A path that is missing, relative or not a text gets the same reply, but the lists checked
    // below show that nothing was opened or revealed for it.
    for (const Dict& bad : {Dict(), Dict("out/a.png"), Dict(true)}) {
        Dict req = {{"cmd", "file.reveal"}};
        if (!bad.is_null()) req["path"] = bad;
        EXPECT_EQ(send(req), ok) << bad;
    }
    // A folder is opened by its address, whereas the rest is revealed by plain path, so the space
    // and the percent sign in "a b%.png" stay unencoded there.
    EXPECT_EQ(files.opened, std::vector<std::string>{platform::file_uri(out)});
    EXPECT_EQ(files.revealed, (std::vector<fs::path>{out / "a b%.png", out / "nothing.png"}));
}

TEST(FileUri, EncodesWhatAnAddressCannotHold) {
    // Slashes stay, as they divide the path. The percent sign must itself be encoded, or "%b"
    // would be read as the start of an escape; # and ? would end the path.
    EXPECT_EQ(platform::file_uri("/home/u/My Pictures/a%b#c?.png"), "file:///home/u/My%20Pictures/a%25b%23c%3F.png");
    // Encoding goes by UTF-8 byte, so é becomes the two escapes C3 and A9, while ~, _, - and . are
    // left as they are.
    EXPECT_EQ(platform::file_uri("/tmp/caf\u00e9~_-.x"), "file:///tmp/caf%C3%A9~_-.x");
}

}  // namespace
