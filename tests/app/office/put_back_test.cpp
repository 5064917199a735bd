// Putting the edited picture back over a scripted office and an in-memory clipboard: the parameter
// string, how the picture travels (clipboard or staged file, JPEG then PNG), the reply and what the
// editor and job keep; and the hand-back to the word processor's companion or the pen tool through a
// fake companion on the loopback interface.
#include "office/round_trip.h"
#include "app/shell/shell_fixture.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_office.h"
#include "platform/process.h"
#include "shell/base/base64.h"
#include "shell/base/text.h"
#include "shell/img.h"

#include <fstream>
#include <future>
#include <mutex>

namespace {

using namespace talvora;
using platform::FakeClipboard;
using platform::FakeOffice;
namespace texts = office::texts;

const std::string kApplyPrefix = "TALVORA_Fenk.ppam!Yusk_Brume.";

std::string opaquePng(int w, int h) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 90)};
    for (size_t i = 3; i < b.rgba.size(); i += 4) b.rgba[i] = 255;
    return *Img::png(b);
}

class PutBack : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        office::install(control);
        office.answers[kApplyPrefix + "Yusk_Version"] = {"OK|dev", 0, ""};
        board.items = {{{"text/plain", std::string("the user's text")}}};
        editor = Editor::create();
        job = std::make_shared<Job>();
        job->pres = "file:///deck.odp";
        job->slide = "2";
        job->shape = "3";
        job->basis = "picture";
        editor->job = job;
        // The office records what it was handed when asked to apply.
        office.on_call = [this](const FakeOffice::Call& c) -> std::optional<platform::MacroResult> {
            if (c.what != kApplyPrefix + "Yusk_Apply") return std::nullopt;
            Handed h{c.args, board.items, false};
            const std::string params = c.args.at(3);
            const size_t at = params.find(";file=");
            if (at != std::string::npos) {
                h.file = params.substr(at + 6);
                h.fileBytes = sd_test::file_bytes(h.file);
            }
            handed.push_back(h);
            if (answers.empty()) return platform::MacroResult{"OK|", 0, ""};
            auto r = answers.front();
            answers.erase(answers.begin());
            return platform::MacroResult{r, 0, ""};
        };
    }
    void TearDown() override {
        Editor::pptQ().drain();
        queue.run_pending();
        Shell::TearDown();
    }
    Dict send(const Dict& request) {
        std::optional<std::string> got;
        page(editor).post(request.dump(), [&got](std::string t) { got = std::move(t); });
        EXPECT_TRUE(queue.run_until([&] { return got.has_value(); }, std::chrono::seconds(20))) << request.dump();
        queue.run_pending();
        return got ? parse_json(*got) : Dict();
    }
    Dict applyWith(Dict args) {
        args["cmd"] = "apply";
        if (!args.contains("png")) args["png"] = base64Encode(png);
        return send(args);
    }
    void expectUserClipboard() {
        ASSERT_EQ(board.items.size(), 1u);
        ASSERT_EQ(board.items[0].size(), 1u);
        EXPECT_EQ(board.items[0][0].bytes, std::string("the user's text"));
    }

    struct Handed {
        std::vector<std::string> args;
        std::vector<std::vector<FakeClipboard::Offer>> clipboard;
        bool unused;
        std::string file, fileBytes;
        std::string clipType() const { return clipboard.empty() || clipboard[0].empty() ? "" : clipboard[0][0].type; }
    };
    FakeClipboard board;
    FakeOffice office;
    office::OfficeControl control{office, "dev", {kApplyPrefix}};
    std::shared_ptr<Editor> editor;
    std::shared_ptr<Job> job;
    std::vector<Handed> handed;
    std::vector<std::string> answers;
    const std::string png = opaquePng(8, 4);
};

TEST(ApplyParameters, ItemsInOrder) {
    const struct {
        Dict args;
        std::string basis, want;
    } cases[] = {
        {{{"mode", "replace"}, {"keep", true}, {"w", 640}, {"h", 480.5}, {"geom", {1, 0, 0, 1, 12.25, -3}}},
         "x",
         "mode=replace;keep=1;w=640;h=480.5;rw=0;rh=0;basis=x;a=1;b=0;c=0;d=1;e=12.25;f=-3"},
        {{{"geom", {2, 0.5}}, {"refW", 100.123456}, {"refH", "12"}},
         "picture",
         "mode=replace;keep=0;w=0;h=0;rw=100.1235;rh=0;basis=picture;a=2;b=0.5"},
        {{{"mode", "insert"}, {"keep", "yes"}, {"geom", {1, 2, 3, 4, 5, 6, 7, 8}}},
         "shape",
         "mode=insert;keep=0;w=0;h=0;rw=0;rh=0;basis=shape;a=1;b=2;c=3;d=4;e=5;f=6"},
        {{{"geom", {1, "x"}}, {"w", -0.00001}}, "", "mode=replace;keep=0;w=0;h=0;rw=0;rh=0;basis=;a=1;b=0;c=0;d=1;e=0;f=0"},
        {{{"geom", Dict::array()}, {"mode", "other"}}, "picture", "mode=other;keep=0;w=0;h=0;rw=0;rh=0;basis=picture"},
    };
    for (const auto& k : cases) EXPECT_EQ(office::applyParameters(k.args, k.basis), k.want) << k.args.dump();
}

TEST(ApplyParameters, AnswerNumbers) {
    using V = std::vector<double>;
    const struct {
        std::string answer;
        V want;
    } cases[] = {{"OK|100|50|0|0|1|1|17", {100, 50, 0, 0, 1, 1, 17}},
                 {"OK|100||50|x|2.5", {100, 50, 0, 2.5}},
                 {"OK|", {}},
                 {"OK|1e400|-3", {0, -3}}};
    for (const auto& k : cases) EXPECT_EQ(office::answerNumbers(k.answer), k.want) << k.answer;
}

TEST_F(PutBack, ReplaceThroughTheClipboard) {
    answers = {"OK|100|50|0|0|1|1|17"};
    const Dict r = applyWith({{"w", 8}, {"h", 4}});
    EXPECT_EQ(r, (Dict{{"ok", true}, {"msg", "Done - the slide has the new picture"}, {"pw", 100}, {"ph", 50},
                       {"crop", {0, 0, 1, 1}}}));
    ASSERT_EQ(handed.size(), 1u);
    // the byte count lets the add-in wait for this picture rather than take what the clipboard held before
    EXPECT_EQ(handed[0].args, (std::vector<std::string>{"file:///deck.odp", "2", "3",
                                                        "mode=replace;keep=0;w=8;h=4;rw=0;rh=0;basis=picture;a=1;b=0;c=0;d=1;e=0;f=0;bytes=" +
                                                            std::to_string(png.size())}));
    ASSERT_EQ(handed[0].clipboard.size(), 1u);
    ASSERT_EQ(handed[0].clipboard[0].size(), 1u);
    EXPECT_EQ(handed[0].clipType(), "image/png");
    EXPECT_EQ(handed[0].clipboard[0][0].bytes, png);
    expectUserClipboard();
    EXPECT_TRUE(editor->applied);
    EXPECT_EQ(editor->lastAppliedHash, sha(png));
    EXPECT_EQ(job->shape, "17");
    EXPECT_NE(logText().find("apply replace as png (0 KB) mode=replace;keep=0;w=8;h=4;rw=0;rh=0;basis=picture;a=1;b=0;c=0;d=1;e=0;f=0 -> OK|100|50|0|0|1|1|17"),
              std::string::npos);
}

TEST_F(PutBack, TheAnswerAndTheShapeId) {
    const struct {
        std::string mode, answer;
        Dict extra;
        std::string shape;
    } cases[] = {
        {"replace", "OK|100|50", Dict::object(), "3"},
        {"replace", "OK|1|2||3|4|5|6|0", {{"pw", 1}, {"ph", 2}, {"crop", {3, 4, 5, 6}}}, "3"},
        {"replace", "OK|1|2|3|4|5|6|1e300", {{"pw", 1}, {"ph", 2}, {"crop", {3, 4, 5, 6}}}, "3"},
        {"replace", "OK|1|2|3|4|5|6|9.8", {{"pw", 1}, {"ph", 2}, {"crop", {3, 4, 5, 6}}}, "9"},
        {"insert", "OK|1|2|3|4|5|6|40", {{"pw", 1}, {"ph", 2}, {"crop", {3, 4, 5, 6}}}, "3"},
    };
    for (const auto& k : cases) {
        job->shape = "3";
        editor->lastAppliedHash.clear();
        answers = {k.answer};
        Dict want{{"ok", true},
                  {"msg", k.mode == "insert" ? "Added to the slide next to the original" : "Done - the slide has the new picture"}};
        want.update(k.extra);
        EXPECT_EQ(applyWith({{"mode", k.mode}}), want) << k.answer;
        EXPECT_EQ(job->shape, k.shape) << k.answer;
        EXPECT_EQ(editor->lastAppliedHash, k.mode == "replace" ? sha(png) : "") << k.answer;
    }
}

TEST_F(PutBack, RefusalsAndWhatIsNotAPictureFromASlide) {
    answers = {"ERR|The slide has gone.", "no bar"};
    EXPECT_EQ(applyWith({}), fail("The slide has gone."));
    EXPECT_EQ(applyWith({}), fail(std::string(texts::kUnexpected).substr(4) + "no bar"));
    expectUserClipboard();
    EXPECT_FALSE(editor->applied);
    for (const Dict& bad : {Dict(12), Dict("@@@"), Dict()}) {
        Dict args{{"cmd", "apply"}};
        if (!bad.is_null()) args["png"] = bad;
        EXPECT_EQ(send(args), fail(texts::kNoEditedPicture)) << bad;
    }
    job->mode = "word";
    EXPECT_EQ(applyWith({}), fail(texts::kNotFromSlide));
    editor->job.reset();
    EXPECT_EQ(applyWith({}), fail(texts::kNotFromSlide));
    editor->job = job;
    job->mode = "ppt";
    // An add-in that does not answer (the check is made once per run, so a fresh control).
    office.answers.erase(kApplyPrefix + "Yusk_Version");
    office::OfficeControl fresh{office, "dev", {kApplyPrefix}};
    office::install(fresh);
    EXPECT_EQ(applyWith({}), fail(std::string(office::texts::kNotLoaded).substr(4)));
    office::install(control);
    EXPECT_EQ(handed.size(), 2u);
}

TEST_F(PutBack, AnOpaquePictureFromAJpegGoesAsJpegThenAsPng) {
    const struct {
        std::string origExt;
        bool opaque;
        std::string first;
        std::vector<std::string> answers;
        std::vector<std::string> types;
    } cases[] = {
        {"jpg", true, "jpg", {"OK|"}, {"image/jpeg"}},
        {"jpeg", true, "jpg", {"ERR|LibreOffice cannot change this picture.", "OK|"}, {"image/jpeg", "image/png"}},
        {"jpg", true, "jpg", {"ERR|The slide has gone."}, {"image/jpeg"}},
        {"JPG", true, "png", {"ERR|LibreOffice cannot change this picture."}, {"image/png"}},
        {"jpg", false, "png", {"OK|"}, {"image/png"}},
        {"png", true, "png", {"OK|"}, {"image/png"}},
    };
    for (const auto& k : cases) {
        handed.clear();
        job->origExt = k.origExt;
        answers = k.answers;
        applyWith({{"opaque", k.opaque}});
        std::vector<std::string> types;
        for (const auto& h : handed) {
            types.push_back(h.clipType());
            // each call names the size of the picture on the clipboard at that moment
            const std::string sent = h.clipboard[0][0].bytes.value_or("");
            EXPECT_NE(h.args[3].find(";bytes=" + std::to_string(sent.size())), std::string::npos) << h.args[3];
        }
        EXPECT_EQ(types, k.types) << k.origExt;
        if (types.size() == 2) {
            EXPECT_EQ(handed[1].clipboard[0][0].bytes, png);
            EXPECT_EQ(editor->lastAppliedHash, sha(png));  // the PNG is what the office took
        }
        if (k.first == "jpg") EXPECT_EQ(Img::kind(handed[0].clipboard[0][0].bytes.value_or("")), PictureKind::Jpeg);
        expectUserClipboard();
    }
    EXPECT_NE(logText().find("LibreOffice did not take a JPEG from the clipboard - sending PNG"), std::string::npos);
}

TEST_F(PutBack, APictureThatFillsAShapeGoesAsAStagedFile) {
    job->info["kind"] = "fill";
    const fs::path stage = globals().supportDir / "stage";
    fs::create_directories(stage / "old-folder");
    std::ofstream(stage / "brume-OLD.png") << "old";
    EXPECT_TRUE(applyWith({})["ok"].get<bool>());
    ASSERT_EQ(handed.size(), 1u);
    const fs::path file = handed[0].file;
    EXPECT_EQ(file.parent_path(), stage);
    EXPECT_EQ(file.filename().string().size(), std::string("brume-12345678.png").size());
    EXPECT_EQ(file.filename().string().rfind("brume-", 0), 0u);
    EXPECT_EQ(handed[0].fileBytes, png);
    ASSERT_EQ(handed[0].clipboard.size(), 1u);  // the clipboard was not used
    EXPECT_EQ(handed[0].clipboard[0][0].bytes, std::string("the user's text"));
    EXPECT_TRUE(fs::is_empty(stage));             // the staged file and older entries are gone
    // Inserted beside it, it goes through the clipboard.
    EXPECT_TRUE(applyWith({{"mode", "insert"}})["ok"].get<bool>());
    EXPECT_EQ(handed[1].file, "");
    EXPECT_EQ(handed[1].clipType(), "image/png");
    // A stage that cannot be written: the failure, and the office is not asked.
    fs::remove_all(stage);
    writeFile(stage, "a file where the folder belongs");
    const Dict r = applyWith({});
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["msg"].get<std::string>().rfind(texts::kCannotWrite, 0), 0u) << r;
    EXPECT_EQ(handed.size(), 2u);
}

TEST_F(PutBack, TheProjectItem) {
    const fs::path projects = globals().projectsDir;
    // Asked for a project: a new lower-case id, kept by the job.
    EXPECT_TRUE(applyWith({{"project", true}})["ok"].get<bool>());
    ASSERT_TRUE(job->projectID);
    const std::string id = *job->projectID;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, [&] { std::string l = id; for (char& c : l) c = char(std::tolower(c)); return l; }());
    EXPECT_NE(handed[0].args[3].find(";proj=" + id), std::string::npos);
    // The same id next time.
    EXPECT_TRUE(applyWith({{"project", true}})["ok"].get<bool>());
    EXPECT_NE(handed[1].args[3].find(";proj=" + id), std::string::npos);
    // Inserted: "project" is not read, the project stays.
    fs::create_directories(projects / id);
    job->project = Dict::object();
    EXPECT_TRUE(applyWith({{"mode", "insert"}, {"project", true}})["ok"].get<bool>());
    EXPECT_EQ(handed[2].args[3].find(";proj="), std::string::npos);
    EXPECT_EQ(job->projectID, id);
    EXPECT_TRUE(fs::exists(projects / id));
    // A failed replace without a project keeps it too.
    answers = {"ERR|No."};
    EXPECT_FALSE(applyWith({})["ok"].get<bool>());
    EXPECT_NE(handed[3].args[3].find(";proj=-"), std::string::npos);
    EXPECT_TRUE(fs::exists(projects / id));
    // A replace without a project: "-", and the project folder goes.
    EXPECT_TRUE(applyWith({})["ok"].get<bool>());
    EXPECT_NE(handed[4].args[3].find(";proj=-"), std::string::npos);
    EXPECT_FALSE(job->projectID);
    EXPECT_FALSE(job->project);
    EXPECT_FALSE(fs::exists(projects / id));
    EXPECT_TRUE(fs::exists(projects));
}

TEST_F(PutBack, JobRequestsDuringAFetchWaitForIt) {
    board.items.clear();
    for (const bool fails : {false, true}) {
        auto gate = std::make_shared<std::promise<void>>();
        auto open = gate->get_future().share();
        office.answers[kApplyPrefix + "Yusk_Grab"] = {fails ? "ERR|The slide has gone." : "OK|name=Logo", 0, ""};
        office.on_call = [this, open](const FakeOffice::Call& c) -> std::optional<platform::MacroResult> {
            if (c.what == kApplyPrefix + "Yusk_Grab") {
                open.wait();
                board.items = {{{"image/png", png}}};
            }
            return std::nullopt;
        };
        auto fetching = std::make_shared<Job>();
        fetching->pres = "file:///deck.odp";
        editor->load(fetching);
        ASSERT_TRUE(editor->grabbing);
        std::vector<std::string> replies;
        for (int i = 0; i < 2; ++i)
            page(editor).post(Dict{{"cmd", "job"}}.dump(), [&replies](std::string t) { replies.push_back(std::move(t)); });
        queue.run_pending();
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(editor->waiters.size(), 2u);
        gate->set_value();
        ASSERT_TRUE(queue.run_until([&] { return replies.size() == 2; }, std::chrono::seconds(20)));
        EXPECT_FALSE(editor->grabbing);
        EXPECT_EQ(replies[0], replies[1]);
        const Dict r = parse_json(replies[0]);
        if (fails) {
            EXPECT_EQ(r, (Dict{{"ok", true}, {"mode", "none"}, {"note", "The slide has gone."}, {"error", "The slide has gone."}}));
            EXPECT_NE(logText().find("grab failed: The slide has gone."), std::string::npos);
        } else {
            EXPECT_EQ(r["mode"], "ppt") << r;
            EXPECT_EQ(r["name"], "Logo") << r;
            EXPECT_EQ(win(editor).title, "Logo - TALVORA");
        }
        // Later requests are answered at once.
        EXPECT_EQ(send({{"cmd", "job"}}), r);
    }
}

// A hand-over from the office whose picture cannot be taken leaves no empty tab: beside another window
// the tab it opened closes and an alert gives the reason; as the only window it becomes an empty one.
TEST_F(PutBack, AFailedHandOverLeavesNoEmptyTab) {
    office.answers[kApplyPrefix + "Yusk_Grab"] = {"ERR|The slide has gone.", 0, ""};
    auto tab = Editor::create();
    auto handed = std::make_shared<Job>();
    handed->pres = "file:///deck.odp";
    handed->name = "Picture";
    tab->load(handed);
    ASSERT_TRUE(queue.run_until([&] { return !tab->grabbing; }, std::chrono::seconds(20)));
    queue.run_pending();
    EXPECT_TRUE(win(tab).closed);
    ASSERT_FALSE(desktop.sheets.empty() && desktop.alerts.empty());
    const platform::Alert& said = desktop.sheets.empty() ? desktop.alerts.back() : desktop.sheets.back().alert;
    EXPECT_NE((said.message + " " + said.informative).find("The slide has gone."), std::string::npos)
        << said.message << " / " << said.informative;
    // The only window: it stays, with no picture and no name.
    Editor::all().erase(std::remove(Editor::all().begin(), Editor::all().end(), tab), Editor::all().end());
    ASSERT_EQ(Editor::all().size(), 1u);
    auto alone = std::make_shared<Job>(*handed);
    editor->load(alone);
    ASSERT_TRUE(queue.run_until([&] { return !editor->grabbing; }, std::chrono::seconds(20)));
    EXPECT_FALSE(win(editor).closed);
    EXPECT_FALSE(editor->job);
    EXPECT_EQ(win(editor).title, "TALVORA");
    EXPECT_EQ(send({{"cmd", "job"}}), (Dict{{"ok", true}, {"mode", "none"}, {"note", "The slide has gone."}, {"error", "The slide has gone."}}));
}

// A companion on the loopback interface: answers each POST with the next line of its answers file
// and appends "<path> <content type> <body>" to its log.
const char kCompanion[] = R"py(
import http.server, sys
port, answers, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(log, "ab") as f:
            f.write(("%s %s " % (self.path, self.headers.get("Content-Type"))).encode() + body + b"\n")
        lines = open(answers, "rb").read().split(b"\n")
        with open(log, "rb") as f:
            n = f.read().count(b"\n")
        out = lines[min(n, len(lines)) - 1]
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
try:
    s = http.server.HTTPServer(("127.0.0.1", port), H)
except OSError:
    print("taken", flush=True)
    sys.exit(0)
print(s.server_address[1], flush=True)
s.serve_forever()
)py";

class HandBack : public PutBack {
protected:
    void SetUp() override {
        PutBack::SetUp();
        docs = home / "docs";
        fs::create_directories(docs);
        job->mode = "word";
        job->wordFile = (docs / "Report.docx").string();
    }
    void TearDown() override {
        if (server) server->terminate(), server->wait_exit();
        PutBack::TearDown();
    }
    // Starts the companion on `port` (0: any free one); its port, or 0 when the port is taken.
    int startCompanion(int port, const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        writeFile(home / "answers", text);
        auto first = std::make_shared<std::promise<std::string>>();
        auto got = std::make_shared<std::string>();
        auto once = std::make_shared<std::once_flag>();
        server = platform::spawn_process("/usr/bin/python3",
                                         {"-c", kCompanion, std::to_string(port), (home / "answers").string(), (home / "log").string()},
                                         {[=](std::string b) {
                                              *got += b;
                                              if (got->find('\n') != std::string::npos)
                                                  std::call_once(*once, [&] { first->set_value(got->substr(0, got->find('\n'))); });
                                          },
                                          nullptr, [=](int) { std::call_once(*once, [&] { first->set_value(""); }); }});
        const std::string line = first->get_future().get();
        return line == "taken" || line.empty() ? 0 : std::stoi(line);
    }
    std::vector<std::string> applied() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(docs)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    Dict handBack(Dict args) {
        args["cmd"] = "apply.word";
        return send(args);
    }
    fs::path docs;
    std::shared_ptr<platform::Process> server;
};

TEST_F(HandBack, ThePenToolsLoopbackAddressAndItsAnswers) {
    job->mode = "scrivo";
    const int port = startCompanion(0, {R"({"ok":true})", R"({"ok":true,"msg":"Drawing updated"})",
                                        R"({"ok":false,"err":"The drawing is closed."})", R"({"ok":"yes"})", "not json", "[1]"});
    ASSERT_GT(port, 0);
    job->linkBack = "http://127.0.0.1:" + std::to_string(port) + "/back?id=7";
    const struct {
        Dict args;
        Dict reply;
        std::string ext;
    } cases[] = {
        {{{"data", base64Encode(png)}}, {{"ok", true}, {"msg", "Done - Scrivo has the new picture"}}, "png"},
        {{{"data", base64Encode("jpeg bytes")}, {"type", "image/jpeg"}}, {{"ok", true}, {"msg", "Drawing updated"}}, "jpg"},
        {{{"data", base64Encode(png)}, {"type", "image/JPEG"}}, fail("The drawing is closed."), "png"},
        {{{"data", base64Encode(png)}}, fail("Scrivo did not take the picture - is the drawing still open?"), "png"},
        {{{"data", base64Encode(png)}}, fail("Scrivo did not take the picture - is the drawing still open?"), "png"},
        {{{"data", base64Encode(png)}}, fail("Scrivo did not take the picture - is the drawing still open?"), "png"},
    };
    std::vector<std::string> files;
    for (const auto& k : cases) {
        const auto before = applied();
        EXPECT_EQ(handBack(k.args), k.reply) << k.args.dump();
        auto now = applied();
        ASSERT_EQ(now.size(), before.size() + 1);
        std::string added;
        for (const auto& n : now)
            if (std::find(before.begin(), before.end(), n) == before.end()) added = n;
        EXPECT_EQ(added.rfind("Report-applied-", 0), 0u) << added;
        EXPECT_EQ(added.size(), std::string("Report-applied-12345678.").size() + k.ext.size()) << added;
        EXPECT_EQ(fs::path(added).extension(), "." + k.ext);
        files.push_back(added);
    }
    EXPECT_EQ(sd_test::file_bytes(docs / files[0]), png);
    // Each request named the new file and the document.
    std::istringstream log(readFile(home / "log"));
    std::string line;
    for (size_t i = 0; std::getline(log, line); ++i) {
        ASSERT_LT(i, files.size());
        const Dict body = parse_json(line.substr(line.find('{')));
        EXPECT_EQ(line.substr(0, line.find('{')), "/back?id=7 application/json ");
        EXPECT_EQ(body, (Dict{{"src", (docs / files[i]).string()}, {"for", job->wordFile}}));
    }
    EXPECT_NE(logText().find("scrivo: applied " + files[0]), std::string::npos);
}

TEST_F(HandBack, AddressesThatAreNeverContacted) {
    job->mode = "scrivo";
    for (const std::string address : {"http://example.com:3941/x", "https://127.0.0.1:3941/x", "http://127.0.0.1@example.com/",
                                      "file:///tmp/x", "", "http://10.0.0.1/", "http://[::2]:80/"}) {
        job->linkBack = address;
        EXPECT_EQ(handBack({{"data", base64Encode(png)}}), fail("Ossel Scrivo could not be reached.")) << address;
    }
    EXPECT_TRUE(applied().empty());  // nothing was written for them
    const struct {
        std::string address;
        bool loopback;
    } cases[] = {{"http://127.0.0.1:9/a", true}, {"HTTP://localhost/", true}, {"http://127.2.3.4", true},
                 {"http://[::1]:8080/p", true},  {"http://128.0.0.1/", false}, {"http://localhost.example.com/", false},
                 {"http://[::1", false},        {"http://[::1]x/", false},   {"http://0x7f000001/", false}};
    for (const auto& k : cases) EXPECT_EQ(office::loopbackHttp(k.address), k.loopback) << k.address;
    // Nobody listening on a loopback port: the companion's refusal sentence, the file stays.
    job->mode = "word";
    job->linkBack.clear();
    job->mode = "scrivo";
    job->linkBack = "http://127.0.0.1:1/";
    EXPECT_EQ(handBack({{"data", base64Encode(png)}}), fail("Scrivo did not take the picture - is the drawing still open?"));
    EXPECT_EQ(applied().size(), 1u);
}

TEST_F(HandBack, WhatIsNotFromTheWordProcessorOrThePenTool) {
    for (const std::string mode : {"ppt", "file"}) {
        job->mode = mode;
        EXPECT_EQ(handBack({{"data", base64Encode(png)}}), fail(texts::kNotFromWord)) << mode;
    }
    job->mode = "word";
    job->wordFile.clear();
    EXPECT_EQ(handBack({{"data", base64Encode(png)}}), fail(texts::kNotFromWord));
    editor->job.reset();
    EXPECT_EQ(handBack({{"data", base64Encode(png)}}), fail(texts::kNotFromWord));
    editor->job = job;
    job->wordFile = (docs / "Report.docx").string();
    for (const Dict& bad : {Dict(), Dict("@@"), Dict(5)}) {
        Dict args;
        if (!bad.is_null()) args["data"] = bad;
        EXPECT_EQ(handBack(args), fail(texts::kNoEditedPicture)) << bad;
    }
    // A document folder that cannot be written.
    job->wordFile = (home / "missing" / "Report.docx").string();
    const Dict r = handBack({{"data", base64Encode(png)}});
    EXPECT_EQ(r["msg"].get<std::string>().rfind(texts::kCannotWrite, 0), 0u) << r;
    EXPECT_TRUE(applied().empty());
}

TEST_F(HandBack, TheWordProcessorsCompanionOnItsFixedPort) {
    const int port = startCompanion(3941, {R"({"ok":true})", "not json"});
    if (port == 0) GTEST_SKIP() << "port 3941 on 127.0.0.1 is taken; the companion test did not run";
    EXPECT_EQ(handBack({{"data", base64Encode(png)}}), (Dict{{"ok", true}, {"msg", "Done - Word has the new picture"}}));
    EXPECT_EQ(handBack({{"data", base64Encode(png)}}),
              fail("Word did not take the picture - is Tavrik running and the document open?"));
    EXPECT_EQ(readFile(home / "log").rfind("/api/applied application/json {", 0), 0u);
    EXPECT_EQ(applied().size(), 2u);
    EXPECT_NE(logText().find("word: applied Report-applied-"), std::string::npos);
}

}  // namespace
