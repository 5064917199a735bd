// The page scheme as a table: path -> status, headers, body, including every refusal of paths that
// would leave the web folder.
#include <sys/stat.h>

#include "shell_fixture.h"
#include "shell/base/platform_words.h"

using namespace talvora;
using shell_test::Shell;
namespace fs = std::filesystem;

namespace {

// SetUp lays out a web folder with files and links in and around it, a project, a model and packs,
// then installs services with fixed answers and an editor holding a job. The tests pass paths to a
// scheme's answer() and inspect the response, so no page or network is involved. Paths that an
// editor rule does not take can fall through to the web folder, which is why some files there sit
// under the rules' own prefixes. The services are shared by the whole process and are put back to
// their defaults after each test.
class PageScheme : public Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        const fs::path web = home / "web";
        writeFile(web / "index.html", "<html>start</html>");
        writeFile(web / "js" / "app.js", "let a;");
        // The web folder matches extensions by case: this file is served as
        // application/octet-stream while b.png is image/png. Project files differ, since x.JPG
        // there is still image/jpeg.
        writeFile(web / "a.PNG", "upper");
        writeFile(web / "b.png", "lower");
        // An empty file must answer 200 with length 0, and not be mistaken for a missing one.
        writeFile(web / "empty.css", "");
        writeFile(web / "tmp" / "nokey", "a web file under the blob prefix");
        writeFile(home / "secret.txt", "outside");
        // The folder's path begins with the same characters as the web folder's, so a plain string
        // prefix check would let it through; the comparison has to respect whole path pieces.
        writeFile(home / "web-evil" / "secret.txt", "sibling");
        // Links are judged by where they end: this one and linkdir lead outside and are refused,
        // while inner-link.html stays inside and is served.
        fs::create_symlink(home / "secret.txt", web / "link.txt");
        fs::create_symlink(home, web / "linkdir");
        fs::create_symlink(web / "index.html", web / "inner-link.html");
        ::mkfifo((web / "fifo").c_str(), 0600);

        // projectsDir and modelFile come from the globals that Shell::SetUp initialises, so that
        // call has to run first. The folder name matches the job's projectID below.
        const fs::path project = globals().projectsDir / "p1";
        writeFile(project / "manifest.json", R"({"v":1})");
        writeFile(project / "p.png", "proj-png");
        writeFile(project / "x.JPG", "proj-jpg");
        writeFile(globals().modelFile, "lama");
        writeFile(home / "packs" / "cutdepth" / "model.json", R"({"k":"cutdepth"})");
        writeFile(home / "packs" / "cutdepth" / "w.bin", "weights");
        writeFile(home / "packs" / "sel" / "sel.txt", "labels");

        SchemeServices& s = Scheme::services();
        // The size is part of the returned text, so "star@96" in the table proves that the scheme
        // asks for 96 pixels.
        s.symbol = [](const std::string& name, int px) -> std::optional<std::string> {
            if (name != "star") return std::nullopt;
            return "star@" + std::to_string(px);
        };
        const fs::path packs = home / "packs";
        // A folder is returned for any key, present or not. The 404 for "cuthr" thus comes from
        // the missing file, while "sel" is refused by the pack rule itself, as its file exists and
        // is served under /fs/.
        s.packDir = [packs](const std::string& key) -> std::optional<fs::path> { return packs / key; };
        s.font = [](const std::string& name) -> std::optional<std::string> {
            // The name arrives percent-decoded: the request /font/Serif%20Bold reaches this
            // service as "Serif Bold".
            if (name == "Serif Bold") return std::string("sfnt");
            return std::nullopt;
        };

        editor = Editor::create();
        auto job = std::make_shared<Job>();
        job->mode = "file";
        job->image = "JOBPNG";
        job->mime = "image/png";
        job->projectID = "p1";
        // Looked up by safe name: "..%2Flayer1.png" decodes to "../layer1.png", is cut down to
        // "layer1.png" and finds this entry.
        job->psdFiles["layer1.png"] = "L1";
        editor->job = job;
        blob = editor->blob("BLOB", "image/webp").substr(std::string("drelm://app").size());
    }
    void TearDown() override {
        // Reset here because the lambdas would otherwise stay in the shared table and answer for
        // later tests in the same process.
        Scheme::services() = SchemeServices{};
        Shell::TearDown();
    }

    // This reference keeps the editor alive after Shell::TearDown clears Editor::all(). It is
    // released with the fixture, before the base class's queue and desktop are destroyed.
    std::shared_ptr<Editor> editor;
    std::string blob;
};

struct Row {
    std::string path;
    int status;
    std::string type;  // Content-Type
    std::string body;  // expected body ("" with check_body false: not compared)
    bool check_body = true;
};

TEST_F(PageScheme, AnswersEveryRuleAndRefusesPathsOutOfTheWebFolder) {
    const std::string notFound = "Not found";
    const std::string plain = "text/plain; charset=utf-8";
    // Several refused targets, such as secret.txt and its sibling in web-evil, really exist, so
    // their 404 comes from the refusal and not from absence. "//etc/passwd" matters because it is
    // still absolute after one slash is removed, and joining an absolute path to a folder with
    // std::filesystem discards the folder. Dot-dot alone is no reason to refuse: /js/../index.html
    // ends inside and is served.
    const std::vector<Row> rows = {
        // web folder
        {"/", 200, "text/html; charset=utf-8", "<html>start</html>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<html>start</html>"},
        {"/js/app.js", 200, "text/javascript; charset=utf-8", "let a;"},
        {"/js/../index.html", 200, "text/html; charset=utf-8", "<html>start</html>"},
        {"/b.png", 200, "image/png", "lower"},
        {"/a.PNG", 200, "application/octet-stream", "upper"},
        {"/empty.css", 200, "text/css; charset=utf-8", ""},
        {"/inner-link.html", 200, "text/html; charset=utf-8", "<html>start</html>"},
        // refusals: dot-dot, absolute escapes, a sibling with the folder's name as prefix, symbolic
        // links leaving the folder, things that are not regular files, missing files
        {"/../secret.txt", 404, plain, notFound},
        {"/js/../../secret.txt", 404, plain, notFound},
        {"/../web-evil/secret.txt", 404, plain, notFound},
        {"//etc/passwd", 404, plain, notFound},
        {"/" + (home / "secret.txt").string(), 404, plain, notFound},
        {"/..", 404, plain, notFound},
        {"/.", 404, plain, notFound},
        {"/link.txt", 404, plain, notFound},
        {"/linkdir/secret.txt", 404, plain, notFound},
        {"/fifo", 404, plain, notFound},
        {"/js", 404, plain, notFound},
        {"/nothing.html", 404, plain, notFound},
        {"/%2e%2e/secret.txt", 404, plain, notFound},
        // the job's picture
        {"/job/image", 200, "image/png", "JOBPNG"},
        {"/job/anything", 200, "image/png", "JOBPNG"},
        // project files, by safe name only
        {"/project/manifest.json", 200, "application/json", R"({"v":1})"},
        {"/project/p.png", 200, "image/png", "proj-png"},
        {"/project/x.JPG", 200, "image/jpeg", "proj-jpg"},
        {"/project/..%2F..%2Fsecret.txt", 404, plain, notFound},  // safeName keeps "secret.txt", not in the project
        {"/project/.env", 404, plain, notFound},                 // refused: passed on to the web folder
        {"/project/missing.json", 404, plain, notFound},
        // blobs: an unknown key passes on to the web folder
        {blob, 200, "image/webp", "BLOB"},
        {"/tmp/nokey", 200, "application/octet-stream", "a web file under the blob prefix"},
        {"/tmp/missing", 404, plain, notFound},
        // layer pictures
        {"/psd/layer1.png", 200, "image/png", "L1"},
        {"/psd/none.png", 404, plain, notFound},
        {"/psd/..%2Flayer1.png", 200, "image/png", "L1"},
        // symbols
        {"/sym/star", 200, "image/png", "star@96"},
        {"/sym/star.png", 200, "image/png", "star@96"},
        {"/sym/none", 404, plain, notFound},
        // the inpainting model
        {"/model/lama.onnx", 200, "application/octet-stream", "lama"},
        // packs: exactly three pieces, a cut-out pack key, a safe name
        {"/pack/cutdepth/model.json", 200, "application/json", R"({"k":"cutdepth"})"},
        {"/pack/cutdepth/w.bin", 200, "application/octet-stream", "weights"},
        {"/pack/cutdepth/x/model.json", 404, plain, notFound},
        {"/pack/cutdepth", 404, plain, notFound},
        {"/pack/sel/sel.txt", 404, plain, notFound},
        {"/pack/cutdepth/.hidden", 404, plain, notFound},
        {"/pack/cuthr/model.json", 404, plain, notFound},  // the pack is not there
        // the find-and-select pack
        {"/fs/sel.txt", 200, "text/plain; charset=utf-8", "labels"},
        {"/fs/.env", 404, plain, notFound},
        {"/fs/none.json", 404, plain, notFound},
        // fonts
        {"/font/Serif%20Bold", 200, "font/sfnt", "sfnt"},
        {"/font/Missing", 404, plain, notFound},
        // this system's words for the page's texts
        {"/platform-words.json", 200, "application/json", platform_words_json()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const platform::SchemeResponse r = editor->scheme->answer(row.path);
        EXPECT_EQ(r.status, row.status);
        // ASSERT rather than EXPECT, because the body is dereferenced next; a failure ends the
        // whole table. Refusals need a body as well.
        ASSERT_TRUE(r.body);
        const std::string body(r.body->data(), r.body->size());
        if (row.check_body) {
            EXPECT_EQ(body, row.body);
        }
        ASSERT_TRUE(r.header("Content-Type"));
        EXPECT_EQ(*r.header("Content-Type"), row.type);
        ASSERT_TRUE(r.header("Content-Length"));
        EXPECT_EQ(*r.header("Content-Length"), std::to_string(body.size()));
        // A found symbol may be cached for 365 days, which is 31536000 seconds. A missing one
        // stays "no-store", so the miss is not remembered if the symbol becomes available.
        const bool symbol = row.path.rfind("/sym/", 0) == 0 && row.status == 200;
        EXPECT_EQ(*r.header("Cache-Control"), symbol ? "max-age=31536000" : "no-store");
    }
    EXPECT_NE(logText().find("  font not found: Missing\n"), std::string::npos);
}

// The job starts with a file path and no picture bytes. The first request reads the file, hands
// its bytes and its extension without the dot to forWeb, and keeps the result in the job for later
// requests.
TEST_F(PageScheme, TheJobPictureIsPreparedFromItsFileOnce) {
    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->imageURL = home / "in" / "pic.png";
    writeFile(*job->imageURL, "first");
    editor->job = job;
    int conversions = 0;
    Scheme::services().forWeb = [&](const std::string& bytes, const std::string& ext)
        -> std::optional<std::pair<std::string, std::string>> {
        ++conversions;
        return std::make_pair("web:" + bytes + ":" + ext, std::string("image/png"));
    };
    auto r = editor->scheme->answer("/job/image");
    EXPECT_EQ(std::string(r.body->data(), r.body->size()), "web:first:png");
    // The file changes between the requests, so a second read would show up as "web:second:png".
    writeFile(*job->imageURL, "second");
    r = editor->scheme->answer("/job/image");
    EXPECT_EQ(std::string(r.body->data(), r.body->size()), "web:first:png");
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(job->mime, "image/png");

    // An unreadable file or a failed conversion leaves the job as it was: not found.
    auto broken = std::make_shared<Job>();
    broken->imageURL = home / "in" / "missing.png";
    editor->job = broken;
    // The working converter is still installed, so this 404 comes from the missing file alone. The
    // next case reverses that: the file exists and the conversion fails.
    EXPECT_EQ(editor->scheme->answer("/job/image").status, 404);
    Scheme::services().forWeb = [](const std::string&, const std::string&)
        -> std::optional<std::pair<std::string, std::string>> { return std::nullopt; };
    broken->imageURL = home / "in" / "pic.png";
    EXPECT_EQ(editor->scheme->answer("/job/image").status, 404);
    EXPECT_TRUE(broken->image.empty());
}

// The same blob and project paths answer 200 through the editor's scheme. Here no editor owns
// them, so each is looked up in the web folder, where only job/image exists.
TEST_F(PageScheme, WithoutItsEditorTheEditorRulesPassOn) {
    Scheme orphan(home / "web");
    writeFile(home / "web" / "job" / "image", "a web file");
    EXPECT_EQ(orphan.answer("/job/image").status, 200);
    EXPECT_EQ(orphan.answer(blob).status, 404);
    EXPECT_EQ(orphan.answer("/project/manifest.json").status, 404);
}

TEST(PercentDecode, DecodesOnceAndRefusesBrokenEscapes) {
    EXPECT_EQ(percentDecode("a%20b%2Fc"), std::optional<std::string>("a b/c"));
    // One pass turns %25 into a percent sign and leaves the "2e" after it alone. A second pass
    // would produce a dot, letting a doubly escaped dot-dot appear after the path was checked.
    EXPECT_EQ(percentDecode("%252e"), std::optional<std::string>("%2e"));
    EXPECT_EQ(percentDecode("%zz"), std::nullopt);
    EXPECT_EQ(percentDecode("abc%4"), std::nullopt);
    // A zero byte would end the path early in C file calls, so it is refused like a broken escape.
    EXPECT_EQ(percentDecode("%00"), std::nullopt);
    // Empty input is a success with an empty result, distinct from the nullopt of a refusal.
    EXPECT_EQ(percentDecode(""), std::optional<std::string>(""));
}

}  // namespace
