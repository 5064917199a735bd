// The round trip with LibreOffice Impress under the display: a presentation written by the test holds a
// cropped picture and a filled box on slide 2; the grab takes the picture with its crop and fields, the
// apply puts an edited picture of another size in its place (its shape keeping its size and crop) and a
// picture into the box, and a second grab of the applied picture brings its project back. The add-in's
// entry in Impress's menus, chosen on the selected picture, hands it to the application through the
// desktop's handler of its address, and the round trip it starts ends with the edited picture in the slide.
#include "office/office_runner.h"
#include "office/round_trip.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_main_queue.h"
#include "platform/process.h"
#include "shell/base/base64.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/serial_queue.h"
#include "shell/base/text.h"
#include "shell/bridge.h"
#include "shell/editor.h"
#include "shell/img.h"
#include "shell/handover.h"
#include "shell/opening.h"
#include "support/temp_dir.h"
#include "uno_steps.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace talvora;
using platform::spawn_process;

// Writes the presentation and opens it: slide 2 holds "Logo" (the picture, 10 % cut away on the left and
// 20 % at the bottom) and "Box" (a rectangle); the picture's graphic is exported as the office holds it.
const char kMakeDeck[] = R"py(
odp, png, export = sys.argv[2], sys.argv[3], sys.argv[4]
provider = smgr.createInstanceWithContext("com.sun.star.graphic.GraphicProvider", ctx)
doc = desktop.loadComponentFromURL("private:factory/simpress", "_blank", 0, ())
doc.DrawPages.insertNewByIndex(0)
page = doc.DrawPages.getByIndex(1)
shape = doc.createInstance("com.sun.star.drawing.GraphicObjectShape")
page.add(shape)
shape.Name = "Logo"
shape.Graphic = provider.queryGraphic((prop("URL", uno.systemPathToFileUrl(png)),))
gw, gh = graphic_size(shape.Graphic)
crop = uno.createUnoStruct("com.sun.star.text.GraphicCrop")
crop.Left, crop.Bottom = round(gw * 0.1), round(gh * 0.2)
shape.GraphicCrop = crop
shape.Size = Size(round(gw * 0.9 * 4), round(gh * 0.8 * 4))
shape.Position = Point(2000, 3000)
box = doc.createInstance("com.sun.star.drawing.RectangleShape")
page.add(box)
box.Name = "Box"
box.Size = Size(3000, 2000)
box.Position = Point(12000, 3000)
provider.storeGraphic(shape.Graphic, (prop("URL", uno.systemPathToFileUrl(export)), prop("MimeType", "image/png")))
url = uno.systemPathToFileUrl(odp)
doc.storeAsURL(url, (prop("FilterName", "impress8"),))
doc.close(True)
doc = desktop.loadComponentFromURL(url, "_blank", 0, ())
print(doc.getURL())
)py";

// The two shapes of slide 2 as the office holds them now.
const char kReadBack[] = R"py(
from com.sun.star.drawing.FillStyle import BITMAP
page = find(sys.argv[2]).DrawPages.getByIndex(1)
out = {}
for i in range(page.Count):
    s = page.getByIndex(i)
    d = {"size": [s.Size.Width, s.Size.Height]}
    if s.supportsService("com.sun.star.drawing.GraphicObjectShape"):
        gw, gh = graphic_size(s.Graphic)
        c = s.GraphicCrop
        d["px"] = [s.Graphic.SizePixel.Width, s.Graphic.SizePixel.Height]
        d["crop"] = [c.Left / gw, c.Top / gh, c.Right / gw, c.Bottom / gh]
    else:
        d["fill"] = s.FillStyle == BITMAP
    out[s.Name or str(i)] = d
print(json.dumps(out))
)py";

std::string patternPng(int w, int h, uint8_t seed) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &b.rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t(seed + x * y), p[3] = 255;
        }
    return *Img::png(b);
}

class RoundTripLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        if (::access("/usr/bin/soffice", X_OK) != 0) GTEST_SKIP() << "LibreOffice is not installed";
        ASSERT_TRUE(gtk_init_check());
        dir = sd_test::temp_dir("round-trip");
        fs::create_directories(dir);
        GlobalsSource s;
        s.home = (dir / "home;x=1").string();  // a path that holds the parameter string's separators
        init_globals(s);
        // The desktop's handler of the application's address, for the office: a script that keeps the
        // address it is given.
        fs::create_directories(dir / "xdg-data/applications");
        fs::create_directories(dir / "xdg-config");
        std::ofstream(dir / "handler.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "handed.txt").string() << "'\n";
        fs::permissions(dir / "handler.sh", fs::perms::owner_all);
        std::ofstream(dir / "xdg-data/applications/talvora-test.desktop")
            << "[Desktop Entry]\nType=Application\nName=TALVORA test\nExec=" << (dir / "handler.sh").string()
            << " %u\nMimeType=x-scheme-handler/talvora;\n";
        std::ofstream(dir / "xdg-config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/talvora=talvora-test.desktop\n";
        ::setenv("XDG_DATA_HOME", (dir / "xdg-data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "xdg-config").c_str(), 1);
        queue = std::make_unique<platform::GtkMainQueue>();
        platform::install_clipboard(&board);
        pipe = "talvora-trip-" + std::to_string(::getpid());
        office = spawn_process("/usr/bin/soffice",
                               {"--norestore", "--nologo", "--nolockcheck", "--nodefault",
                                "-env:UserInstallation=file://" + (dir / "profile").string(),
                                "--accept=pipe,name=" + pipe + ";urp;"},
                               {});
        options.pipe = pipe;
        options.runner = fs::path(TALVORA_OFFICE_DIR) / "talvora_office_runner.py";
        options.addin_dir = fs::path(TALVORA_OFFICE_DIR) / "addin";
        libre = std::make_unique<office::LibreOffice>(options);
        control = std::make_unique<office::OfficeControl>(*libre, "dev", globals().MACRO_PREFIXES);
        office::install(*control);
    }
    void TearDown() override {
        if (office) {
            python(office_test::kUnoEndStep, {});
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (office->running() && std::chrono::steady_clock::now() < until) pump();
            EXPECT_FALSE(office->running()) << "LibreOffice did not end";
            if (office->running()) office->terminate();
        }
        Editor::all().clear();
        Editor::pptQ().drain();
        platform::install_clipboard(nullptr);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    static void pump() {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    // Runs `f` on a thread of its own while this loop serves the display (the office's clipboard).
    template <class F>
    auto offMain(F f) {
        auto task = std::async(std::launch::async, f);
        while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) pump();
        return task.get();
    }
    // A Python step against the office; its standard output.
    std::string python(const std::string& step, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"-c", office_test::kUnoConnect + step + office_test::kUnoExit, pipe};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = std::make_shared<std::string>(), err = std::make_shared<std::string>();
        auto p = spawn_process("/usr/bin/python3", argv,
                               {[out](std::string b) { *out += b; }, [err](std::string b) { *err += b; }, nullptr});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (p->running() && std::chrono::steady_clock::now() < until) pump();
        EXPECT_EQ(p->exit_status(), 0) << *err;
        return *out;
    }
    Dict send(const std::shared_ptr<Editor>& e, const Dict& request) {
        std::optional<std::string> got;
        static_cast<platform::FakeWebView&>(*e->web).post(request.dump(), [&got](std::string t) { got = std::move(t); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!got && std::chrono::steady_clock::now() < until) pump();
        EXPECT_TRUE(got) << request.dump();
        return got ? parse_json(*got) : Dict();
    }

    fs::path dir;
    std::unique_ptr<platform::GtkMainQueue> queue;
    platform::FakeDesktop desktop;
    platform::GtkClipboard board;
    std::string pipe;
    std::shared_ptr<platform::Process> office;
    office::RunnerOptions options;
    std::unique_ptr<office::LibreOffice> libre;
    std::unique_ptr<office::OfficeControl> control;
};

TEST_F(RoundTripLive, GrabApplyAndGrabAgain) {
    const std::string picture = patternPng(40, 20, 7);
    const fs::path png = dir / "logo.png", exported = dir / "exported.png", odp = dir / "deck.odp";
    std::ofstream(png, std::ios::binary) << picture;
    const std::string url = python(kMakeDeck, {odp.string(), png.string(), exported.string()});
    ASSERT_FALSE(url.empty());
    const std::string deck = url.substr(0, url.find('\n'));
    control->reload();

    // The user's clipboard before the round trip.
    board.set({{"text/plain;charset=utf-8", "the user's words"}});
    auto job = std::make_shared<Job>();
    job->pres = deck;
    job->slide = "2";
    job->shape = "1";
    ASSERT_EQ(offMain([&] { return office::grab(*job, *control); }), "");
    EXPECT_EQ(job->name, "Logo");
    EXPECT_EQ(job->info["kind"], "picture");
    EXPECT_EQ(job->info["slideIndex"], "2");
    EXPECT_EQ(job->info["shapeIndex"], "1");
    EXPECT_EQ(job->basis, "picture");
    EXPECT_EQ(job->origExt, "png");
    EXPECT_EQ(job->px.w, 40);
    EXPECT_EQ(job->px.h, 20);
    ASSERT_TRUE(job->frame) << Dict(job->info).dump();
    const std::array<double, 4> frame{0.1, 0, 0.9, 0.8};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*job->frame)[i], frame[i], 2e-3) << i;
    // The very picture the slide holds, pixel for pixel.
    const auto got = Img::cg(job->image), want = Img::cg(sd_test::file_bytes(exported)), orig = Img::cg(picture);
    ASSERT_TRUE(got && want && orig);
    EXPECT_EQ(got->rgba, want->rgba);
    EXPECT_EQ(got->rgba, orig->rgba);
    EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::string("the user's words"));
    // The crop read from the clipboard's drawing and the one the add-in's sizes and offset imply agree.
    Log::flush();
    {
        const std::string log = sd_test::file_bytes(globals().logFile);
        const size_t at = log.find("grab: Logo 40x20 png, srcRect ");
        ASSERT_NE(at, std::string::npos) << log;
        double l = -1, t = -1, r = -1, b = -1, model = -1;
        ASSERT_EQ(std::sscanf(log.c_str() + at, "grab: Logo 40x20 png, srcRect l=%lf t=%lf r=%lf b=%lf, crop-model left=%lf",
                              &l, &t, &r, &b, &model),
                  5)
            << log.substr(at, 120);
        EXPECT_NEAR(l, 0.1, 1e-3);
        EXPECT_NEAR(t, 0, 1e-3);
        EXPECT_NEAR(r, 0, 1e-3);
        EXPECT_NEAR(b, 0.2, 1e-3);
        EXPECT_NEAR(model, l, 1e-3);
    }

    // The box is no picture: the office's rendering of the shape stands in for it.
    Job boxGrab;
    boxGrab.pres = deck;
    boxGrab.slide = "2";
    boxGrab.shape = "Box";
    ASSERT_EQ(offMain([&] { return office::grab(boxGrab, *control); }), "");
    EXPECT_EQ(boxGrab.info["kind"], "fill");
    EXPECT_EQ(boxGrab.info["shapeIndex"], "2");
    EXPECT_EQ(boxGrab.basis, "shape");
    EXPECT_EQ(boxGrab.mime, "image/png");
    EXPECT_GT(boxGrab.px.w, 0);
    EXPECT_EQ(boxGrab.notes, std::vector<std::string>{office::texts::kDrawingNote});
    // A slide that is not there: the add-in's sentence, and the user's clipboard as it was.
    Job missing = boxGrab;
    missing.slide = "9";
    EXPECT_EQ(offMain([&] { return office::grab(missing, *control); }),
              "The slide of this picture is no longer in the presentation.");
    EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::string("the user's words"));

    // Apply an edited picture of twice the pixels, with a project.
    auto editor = Editor::create(job);
    const std::string edited = patternPng(80, 40, 99);
    const Dict r = send(editor, {{"cmd", "apply"}, {"png", base64Encode(edited)}, {"project", true}, {"keep", true}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["pw"], 80);
    EXPECT_EQ(r["ph"], 40);
    ASSERT_TRUE(job->projectID);
    EXPECT_EQ(editor->lastAppliedHash, sha(edited));
    EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::string("the user's words"));

    // The box is filled through a staged file, which is gone afterwards.
    auto box = std::make_shared<Job>(*job);
    box->shape = "2";
    box->info["kind"] = "fill";
    box->projectID.reset();
    auto boxEditor = Editor::create(box);
    ASSERT_EQ(send(boxEditor, {{"cmd", "apply"}, {"png", base64Encode(edited)}})["ok"], true);
    const fs::path stage = globals().supportDir / "stage";
    EXPECT_TRUE(fs::is_directory(stage));
    EXPECT_TRUE(fs::is_empty(stage));

    const Dict back = parse_json(python(kReadBack, {deck}));
    ASSERT_TRUE(back.contains("Logo")) << back;
    EXPECT_EQ(back["Logo"]["px"], Dict::array({80, 40}));
    const Dict size = back["Logo"]["size"];
    EXPECT_NEAR(size[0].get<double>(), std::round(job->d("sw") * 2540 / 72), 3) << back;
    EXPECT_NEAR(size[1].get<double>(), std::round(job->d("sh") * 2540 / 72), 3) << back;
    const std::array<double, 4> crop{0.1, 0, 0, 0.2};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(back["Logo"]["crop"][i].get<double>(), crop[i], 2e-3) << back;
    EXPECT_EQ(back["Box"]["fill"], true) << back;

    // The project's save records the applied picture; a second grab of it brings the project back.
    const fs::path project = globals().projectsDir / *job->projectID;
    fs::create_directories(project);
    std::ofstream(project / "manifest.json") << Dict{{"applied", editor->lastAppliedHash}, {"layers", {Dict::object()}}}.dump();
    auto again = std::make_shared<Job>();
    again->pres = deck;
    again->slide = "2";
    again->shape = job->shape;
    ASSERT_EQ(offMain([&] { return office::grab(*again, *control); }), "");
    EXPECT_EQ(again->projectID, job->projectID);
    ASSERT_TRUE(again->project);
    EXPECT_EQ((*again->project)["applied"], editor->lastAppliedHash);
    EXPECT_EQ(again->px.w, 80);
    EXPECT_EQ(board.read("text/plain;charset=utf-8"), std::string("the user's words"));
}

// The add-in's entry in Impress: where the reload put it, and the command its items carry.
const char kEntries[] = R"py(
supplier = smgr.createInstanceWithContext("com.sun.star.ui.ModuleUIConfigurationManagerSupplier", ctx)
manager = supplier.getUIConfigurationManager("com.sun.star.presentation.PresentationDocument")
def labelled(container):
    out = {}
    for i in range(container.Count):
        item = {p.Name: p.Value for p in container.getByIndex(i)}
        if item.get("Label") == "Edit Picture in TALVORA":
            out[item["CommandURL"]] = out.get(item["CommandURL"], 0) + 1
    return out
found = {}
menubar = manager.getSettings("private:resource/menubar/menubar", False)
for i in range(menubar.Count):
    item = {p.Name: p.Value for p in menubar.getByIndex(i)}
    if item.get("CommandURL") == ".uno:ToolsMenu":
        found["tools"] = labelled(item["ItemDescriptorContainer"])
found["picture"] = labelled(manager.getSettings("private:resource/popupmenu/graphic", False))
print(json.dumps(found))
)py";

// Selects shape number argv[3] of slide 2 in the view of presentation argv[2] and chooses the menu item
// of command argv[4] there, as a click on it does.
const char kChooseEntry[] = R"py(
doc = find(sys.argv[2])
page = doc.DrawPages.getByIndex(1)
controller = doc.CurrentController
controller.setCurrentPage(page)
controller.select(page.getByIndex(int(sys.argv[3]) - 1))
helper = smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", ctx)
helper.executeDispatch(controller.Frame, sys.argv[4], "", 0, ())
print("chosen")
)py";

TEST_F(RoundTripLive, TheEntryInImpressStartsTheRoundTripOnTheSelectedPicture) {
    const fs::path png = dir / "logo.png", exported = dir / "exported.png", odp = dir / "deck.odp";
    std::ofstream(png, std::ios::binary) << patternPng(40, 20, 7);
    const std::string url = python(kMakeDeck, {odp.string(), png.string(), exported.string()});
    ASSERT_FALSE(url.empty());
    const std::string deck = url.substr(0, url.find('\n'));
    // The add-in's install puts one entry in the Tools menu and one in the picture's context menu, and a
    // second install adds none.
    control->reload();
    control->reload();
    const Dict entries = parse_json(python(kEntries, {}));
    const std::string command = "vnd.sun.star.script:talvora_fenk.py$Yusk_EditSelected?language=Python&location=user";
    EXPECT_EQ(entries, (Dict{{"tools", {{command, 1}}}, {"picture", {{command, 1}}}})) << entries;

    // The entry, chosen on the picture, hands its address to the desktop's handler.
    ASSERT_EQ(python(kChooseEntry, {deck, "1", command}), "chosen\n");
    const fs::path handed = dir / "handed.txt";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(handed) && std::chrono::steady_clock::now() < until) pump();
    ASSERT_TRUE(fs::exists(handed)) << "the office opened no address";
    const std::string address = sd_test::file_bytes(handed);
    const auto a = parse_address(address);
    ASSERT_TRUE(a) << address;
    EXPECT_EQ(a->scheme, "talvora");
    EXPECT_EQ(a->host, "edit");
    EXPECT_EQ(a->value("pres"), deck);
    EXPECT_EQ(a->value("slide"), "2");
    EXPECT_EQ(a->value("shape"), "1");

    // The application opens the address: an editor grabs the picture, and its apply puts the edited one
    // of twice the pixels back in the slide.
    Opening::openURLs({address});
    ASSERT_EQ(Editor::all().size(), 1u);
    auto editor = Editor::all()[0];
    const auto grabbed = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while ((editor->grabbing || !editor->job || editor->job->image.empty()) && std::chrono::steady_clock::now() < grabbed)
        pump();
    ASSERT_FALSE(editor->grabError) << *editor->grabError;
    ASSERT_TRUE(editor->job && !editor->job->image.empty());
    EXPECT_EQ(editor->job->name, "Logo");
    EXPECT_EQ(editor->job->px.w, 40);
    const Dict r = send(editor, {{"cmd", "apply"}, {"png", base64Encode(patternPng(80, 40, 99))}, {"keep", true}});
    ASSERT_EQ(r["ok"], true) << r;
    const Dict back = parse_json(python(kReadBack, {deck}));
    ASSERT_TRUE(back.contains("Logo")) << back;
    EXPECT_EQ(back["Logo"]["px"], Dict::array({80, 40})) << back;
}

}  // namespace
