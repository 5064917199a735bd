// "project.save": the checks before any work, the pictures written under safe names, the keep set and
// the clean-up, the stamps in "manifest.json", the original picture, the log line, and the manifest's
// atomic replacement (a process killed between writing and renaming leaves the old manifest whole).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>

#include "saving_fixture.h"
#include "shell/base/text.h"

using namespace talvora;
using saving_test::Saving;

namespace {

// Set in a child process: the next rename kills the process, as a crash between a file's write and its
// rename would.
std::atomic<bool> dieAtRename{false};

}  // namespace

// With C linkage and the C library's signature, this definition takes the place of rename for
// calls the dynamic linker binds to the test program, so a save passes through here without
// knowing it. With dieAtRename unset the call is handed on unchanged.
extern "C" int rename(const char* from, const char* to) {
    // SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay exactly as
    // they were before the rename.
    if (dieAtRename) ::raise(SIGKILL);
    using Fn = int (*)(const char*, const char*);
    // RTLD_NEXT looks for the next definition after this one. Calling rename by name would come
    // back here without end. Being static, the pointer is looked up once.
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

namespace {

class ProjectSaveTest : public Saving {
protected:
    void SetUp() override {
        Saving::SetUp();
        job = std::make_shared<Job>();
        job->name = "Slide picture";
        job->projectID = "p1";
        // The path is worked out but not created: the first test relies on the projects folder not
        // existing at all.
        folder = globals().projectsDir / "p1";
    }
    // Directory order is unspecified, so the names are sorted for comparison. Hidden files are
    // listed too, and a leading dot sorts before letters, which the last test uses to find the
    // temporary file at index 0.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    // The manifest travels as JSON text inside the request, while the files stay an object from
    // name to Base64.
    static Dict request(const Dict& manifest, const Dict& files) {
        return Dict{{"cmd", "project.save"}, {"manifest", manifest.dump()}, {"files", files}};
    }
    Dict manifestOnDisk() { return parse_json(readFile(folder / "manifest.json")); }
    JobRef job;
    fs::path folder;
};

const std::string kB64 = base64Encode("picture");

TEST_F(ProjectSaveTest, NothingIsTouchedWithoutAProjectOrAnObjectManifest) {
    const Dict manifest = {{"layers", Dict::array()}};
    const Dict files = {{"layer1.png", kB64}};
    struct Case {
        const char* what;
        std::optional<std::string> id;  // the job's project id; nothing: no job at all
        Dict request;
    };
    // Each copy starts as a valid request and is then spoilt in one place, so the refusal can have
    // no other cause.
    Dict arrayManifest = request(manifest, files), notJSON = arrayManifest, missing = arrayManifest,
         notText = arrayManifest;
    arrayManifest["manifest"] = "[1,2]";
    notJSON["manifest"] = "{\"layers\":";
    missing.erase("manifest");
    notText["manifest"] = manifest;
    const std::vector<Case> cases = {
        {"no job", std::nullopt, request(manifest, files)},
        {"an empty id", "", request(manifest, files)},
        {"an id that is a path", "../p1", request(manifest, files)},
        {"a manifest that is an array", "p1", arrayManifest},
        {"a manifest that is not JSON", "p1", notJSON},
        {"no manifest", "p1", missing},
        {"a manifest that is not text", "p1", notText},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Editor> e;
        // An empty id and a missing job are separate cases: nullopt makes an editor with no job,
        // while "" keeps the job and empties its id.
        if (c.id) {
            job->projectID = *c.id;
            e = Editor::create(job);
        } else {
            e = Editor::create();
        }
        EXPECT_EQ(ask(e, c.request), fail("no project to save")) << c.what;
    }
    // Checked once after the loop, because a folder made by any of the cases would still be there.
    EXPECT_FALSE(fs::exists(globals().projectsDir));
}

TEST_F(ProjectSaveTest, WritesSafeNamesOnlyInsideTheFolder) {
    auto e = Editor::create(job);
    const Dict files = {{".DS_Store", kB64}, {"a b.png", kB64}, {"layer1.png", kB64}, {"../x.png", kB64},
                        {"../y.png", kB64}};
    // y.png is named without its "../" and so matches the name on disk. That is why y.png survives
    // and x.png does not.
    const Dict manifest = {{"layers", Dict::array({Dict{{"file", "layer1.png"}}})}, {"extra", Dict::array({"y.png"})}};
    EXPECT_EQ(askAndWait(e, request(manifest, files)), (Dict{{"ok", true}}));
    // x.png was written, then cleaned up: the keep set holds "../x.png" as sent; the manifest names y.png.
    EXPECT_EQ(names(folder), (std::vector<std::string>{"layer1.png", "manifest.json", "y.png"}));
    EXPECT_EQ(readFile(folder / "y.png"), "picture");
    // The projects folder is the parent of p1, which is where "../x.png" would land if the name
    // were joined to the folder as sent.
    EXPECT_FALSE(fs::exists(globals().projectsDir / "x.png"));
    EXPECT_FALSE(fs::exists(globals().projectsDir / "y.png"));
    // The count is of the entries sent: 5 here, though two pictures are left after the clean-up.
    EXPECT_NE(logText().find("  saved the layers of Slide picture: 5 file(s), ok\n"), std::string::npos);
}

TEST_F(ProjectSaveTest, KeepsWhatTheManifestNamesAndRemovesTheRest) {
    for (const char* n : {"layer1.png", "layer2.png", "old.png", "mask2.png", ".hidden"}) writeFile(folder / n, n);
    fs::create_directories(folder / "stale-folder");
    // The clean-up has to remove the link itself and not follow it: the file it points to, written
    // next, must still hold its text afterwards.
    fs::create_symlink(home / "outside.png", folder / "link.png");
    writeFile(home / "outside.png", "outside");
    auto e = Editor::create(job);
    e->lastAppliedHash = "abc123";
    // Entries of the wrong type (7, 3, "text") are passed over without spoiling their neighbours:
    // mask2.png counts although its layer's "file" is a number.
    const Dict manifest = {
        {"layers", Dict::array({Dict{{"file", "layer1.png"}, {"mask", ""}}, Dict{{"file", 7}, {"mask", "mask2.png"}}, "text"})},
        {"extra", Dict::array({"old.png", 3})},
        {"applied", "stale"},
        {"saved", "long ago"},
        {"page", Dict{{"zoom", 2}}}};
    EXPECT_EQ(askAndWait(e, request(manifest, Dict{{"layer3.png", kB64}, {"layer1.png", "not base64!"}})), (Dict{{"ok", true}}));
    EXPECT_EQ(names(folder), (std::vector<std::string>{"layer1.png", "layer3.png", "manifest.json", "mask2.png", "old.png"}));
    EXPECT_EQ(readFile(folder / "layer1.png"), "layer1.png");  // not Base64: left as it was
    EXPECT_EQ(readFile(home / "outside.png"), "outside");
    EXPECT_NE(logText().find("saved the layers of Slide picture: 2 file(s), ok"), std::string::npos);

    const Dict stored = manifestOnDisk();
    // The editor's hash replaces the "stale" value that the page sent.
    EXPECT_EQ(stored["applied"], "abc123");
    EXPECT_TRUE(std::regex_match(stored["saved"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << stored["saved"];
    // Without the two stamped keys, the stored manifest must equal the sent one, including keys
    // such as "page" and the oddly typed entries.
    Dict rest = stored;
    rest.erase("applied"), rest.erase("saved");
    Dict sent = manifest;
    sent.erase("applied"), sent.erase("saved");
    EXPECT_EQ(rest, sent);
    EXPECT_FALSE(job->hasOriginal);
}

TEST_F(ProjectSaveTest, TheOriginalPictureSurvivesAndIsReported) {
    auto e = Editor::create(job);
    const Dict manifest = {{"layers", Dict::array()}};
    EXPECT_EQ(askAndWait(e, request(manifest, Dict{{"original.png", kB64}})), (Dict{{"ok", true}}));
    EXPECT_TRUE(job->hasOriginal);
    // Cleared by hand, so the next save has to set it again although its request carries no
    // original.png.
    job->hasOriginal = false;
    EXPECT_EQ(askAndWait(e, request(manifest, Dict{{"layer1.png", kB64}})), (Dict{{"ok", true}}));
    EXPECT_TRUE(job->hasOriginal);
    EXPECT_EQ(readFile(folder / "original.png"), "picture");
    // "files" of another shape counts as empty.
    EXPECT_EQ(askAndWait(e, request(manifest, Dict{{"layer1.png", 5}})), (Dict{{"ok", true}}));
    // With the files counted as empty, layer1.png is neither sent nor named and is removed.
    // original.png stays without being named.
    EXPECT_EQ(names(folder), (std::vector<std::string>{"manifest.json", "original.png"}));
}

TEST_F(ProjectSaveTest, AManifestThatCannotBeWrittenIsReported) {
    // A file cannot be renamed over a directory, so the manifest's last step fails while the
    // pictures can still be written.
    fs::create_directories(folder / "manifest.json" / "in-the-way");
    auto e = Editor::create(job);
    EXPECT_EQ(askAndWait(e, request(Dict{{"layers", Dict::array()}}, Dict{{"layer1.png", kB64}})),
              fail("Could not keep the layers"));
    EXPECT_EQ(readFile(folder / "layer1.png"), "picture");  // the pictures are in place
    EXPECT_NE(logText().find("saved the layers of Slide picture: 1 file(s), FAILED"), std::string::npos);
}

TEST_F(ProjectSaveTest, AProcessKilledBeforeTheRenameLeavesTheOldManifestWhole) {
    auto e = Editor::create(job);
    const Dict first = {{"layers", Dict::array({Dict{{"file", "layer1.png"}}})}, {"n", 1}};
    ASSERT_EQ(askAndWait(e, request(first, Dict{{"layer1.png", kB64}})), (Dict{{"ok", true}}));
    const std::string before = readFile(folder / "manifest.json");

    Dict second = first;
    second["n"] = 2;
    // A text of 1,048,576 characters makes the new manifest large, so parsing the leftover file
    // later shows that all of it was written before the rename.
    second["big"] = std::string(1 << 20, 'x');
    // The child has its own copy of memory, so the flag set there leaves the parent's renames
    // alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dieAtRename = true;
        // A forked child has just the thread that called fork, so the save runs directly in it and
        // needs no other thread. If it never reached a rename, the child would exit with 0 and the
        // signal check below would fail.
        ProjectSave::write({folder, second, {{"layer1.png", base64Encode("new picture")}}, "h"});
        ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(readFile(folder / "manifest.json"), before);
    EXPECT_EQ(readFile(folder / "layer1.png"), "new picture");  // pictures are plain writes
    // The whole new manifest waits in a hidden temporary file, which the next save removes.
    std::vector<std::string> left = names(folder);
    // The three are the temporary file, layer1.png and manifest.json. The assertion also guards
    // the index 0 used next.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".manifest.json.", 0), 0u) << left[0];
    EXPECT_EQ(parse_json(readFile(folder / left[0]))["n"], 2);

    // No pictures are sent, yet layer1.png stays because the first manifest names it.
    EXPECT_EQ(askAndWait(e, request(first, Dict())), (Dict{{"ok", true}}));
    EXPECT_EQ(names(folder), (std::vector<std::string>{"layer1.png", "manifest.json"}));
}

}  // namespace
