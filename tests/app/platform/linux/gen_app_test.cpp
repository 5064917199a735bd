// Drawing from the real editor page through the running application: the page's own drawing request
// goes over the bridge to the engine driver, which starts the real engine program with the default
// packs the build installs; the engine's events reach the page's `Yusk.GEN.onEvent`, the reply carries
// the picture, and a cancel in the middle of a drawing answers "stopped". The page's agent tools fill a
// selected square of an open picture and keep the rest.
#include "real_window.h"

#include <signal.h>

#include <stb/stb_image_write.h>

#include "shell/base/base64.h"
#include <cstdlib>
#include "shell/img.h"

using namespace talvora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class GenApp : public window_test::RealWindow {
protected:
    fs::path webFolder() const override { return fs::path(SD_SOURCE_DIR) / "app/page"; }

    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        engine = std::make_unique<window_test::DefaultEngine>(home, *delegate);
    }
    void TearDown() override {
        engine.reset();
        RealWindow::TearDown();
    }

    std::shared_ptr<Editor> editorWithPicture() {
        std::vector<unsigned char> px(32 * 32 * 3, 128);
        const fs::path p = home / "grey.png";
        stbi_write_png(p.c_str(), 32, 32, 3, px.data(), 32 * 3);
        delegate->open_urls({p.string()});
        EXPECT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
        if (Editor::all().empty()) return nullptr;
        auto e = Editor::all()[0];
        EXPECT_TRUE(waitFor(e, "window.Yusk && Yusk.GEN"));
        return e;
    }
    // Starts the page's drawing request for `steps` steps, recording the events the page is sent;
    // the reply lands in window.__genReply.
    void startDrawing(const std::shared_ptr<Editor>& e, int steps) {
        eval(e, R"(
            window.__genEvents = [];
            const before = Yusk.GEN.onEvent;
            Yusk.GEN.onEvent = (ev) => { window.__genEvents.push(ev); before.call(Yusk.GEN, ev); };
            const g = await import(new URL('js/gen.js', document.baseURI).href);
            const settings = g.drawSettings({ prompt: 'a red circle', negative: '', w: 64, h: 64, steps: )" +
                    std::to_string(steps) + R"(, cfg: 7, seed: 42, sampler: 'euler', scheduler: 'discrete', engine: 'draw' });
            const req = g.buildDrawRequest(settings, { mode: 'draw', image: btoa('unused') });
            window.__genReply = null;
            window.webkit.messageHandlers.yusk.postMessage(JSON.stringify(req)).then((raw) => { window.__genReply = JSON.parse(raw); });
            return true;)");
    }
    Dict waitReply(const std::shared_ptr<Editor>& e, std::chrono::seconds timeout = 300s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            Dict r = eval(e, "return window.__genReply && { ok: __genReply.ok, msg: __genReply.msg ?? '', w: __genReply.w ?? 0, "
                             "h: __genReply.h ?? 0, png: (__genReply.png ?? '').slice(0, 32), kinds: __genEvents.map((v) => v.ev) }");
            if (r.is_object()) return r;
            pump(100ms);
        }
        return Dict();
    }

    // The open picture as the page's agent tool gives it.
    std::optional<Bitmap> picture(const std::shared_ptr<Editor>& e) {
        const Dict r = eval(e, "return await Yusk.MCP.call('talvora_get_picture', {})");
        const auto bytes = base64DecodeData(r.value("png", ""));
        return bytes ? Img::cg(*bytes) : std::nullopt;
    }
    // With $TALVORA_SCREENSHOT_DIR set, a screenshot of the display under that name.
    static void screenshot(const std::string& name) {
        if (const char* dir = std::getenv("TALVORA_SCREENSHOT_DIR"); dir && *dir) RealWindow::screenshot(fs::path(dir) / name);
    }

    std::unique_ptr<window_test::DefaultEngine> engine;
};

TEST_F(GenApp, ThePageDrawsWithTheDefaultPackAndHearsTheEngine) {
    auto e = editorWithPicture();
    ASSERT_TRUE(e);
    startDrawing(e, 6);
    const Dict r = waitReply(e);
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    // The PNG's signature and header: 64 by 64.
    const auto head = base64Decode(r["png"].get<std::string>()).value_or("");
    ASSERT_EQ(head.size(), 24u);
    EXPECT_EQ(head.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(head.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
    std::map<std::string, int> kinds;
    for (const auto& k : r["kinds"]) ++kinds[k.get<std::string>()];
    EXPECT_TRUE(kinds.count("load") && kinds.count("start")) << r["kinds"].dump();
    EXPECT_EQ(kinds["step"], 6) << r["kinds"].dump();
}

TEST_F(GenApp, ACancelFromThePageStopsTheDrawing) {
    auto e = editorWithPicture();
    ASSERT_TRUE(e);
    startDrawing(e, 150);
    ASSERT_TRUE(pumpUntil(
        [&] { return eval(e, "return __genEvents.some((v) => v.ev === 'step')") == Dict(true); }, 300s));
    EXPECT_EQ(eval(e, "return JSON.parse(await window.webkit.messageHandlers.yusk.postMessage('{\"cmd\":\"gen.cancel\"}'))"),
              (Dict{{"ok", true}}));
    const Dict r = waitReply(e, 120s);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["msg"], "stopped");
    int steps = 0;
    for (const auto& k : r["kinds"]) steps += k == "step";
    EXPECT_LT(steps, 150);
}

// A drawing into a window with no picture opens as a new document that no file holds: it is marked
// unsaved, the application hears it is changed, and both closing it and quitting ask about it first.
TEST_F(GenApp, ADrawingIntoANewDocumentIsUnsavedAndClosingOrQuittingAsks) {
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.GEN && !Yusk.state.doc"));
    eval(e, R"(for (const [id, v] of [['g-prompt', 'a red circle'], ['g-w', '64'], ['g-h', '64'], ['g-steps', '2']]) {
  const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true }));
}
document.getElementById('g-draw').click();
return true;)");
    ASSERT_TRUE(waitFor(e, "Yusk.state.doc && !Yusk.state.drawing"));
    EXPECT_EQ(eval(e, "return document.getElementById('doc-name').textContent"), Dict("a red circle.png \u2022"));
    ASSERT_TRUE(pumpUntil([&] { return e->dirty; }));

    const std::string dialog = "document.getElementById('confirm-dialog').open";
    const std::string cancel = "document.querySelector('#confirm-dialog button[value=cancel]').click(); return true";
    e->window->perform_close();
    ASSERT_TRUE(waitFor(e, dialog));
    EXPECT_EQ(eval(e, "return document.getElementById('confirm-text').textContent"),
              Dict("Save the changes to \u201ca red circle.png\u201d before closing it?"));
    eval(e, cancel);
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(Editor::all().size(), 1u);
    EXPECT_TRUE(waitFor(e, "Yusk.state.doc"));

    desktop->activate_action("terminate:");
    ASSERT_TRUE(waitFor(e, dialog));
    eval(e, cancel);
    pump(std::chrono::milliseconds(200));
    EXPECT_FALSE(delegate->quitting);
    EXPECT_TRUE(waitFor(e, "Yusk.state.doc"));
}

// The engine killed in the middle of a drawing started with the panel's Draw button: the status line and
// the drawing panel say how it ended, not a line the engine logged before (the real engine logs a warning
// about LoRAs while it builds its network).
TEST_F(GenApp, AnEngineKilledWhileDrawingIsSaidToBeKilled) {
    auto e = editorWithPicture();
    ASSERT_TRUE(e);
    eval(e, R"(for (const [id, v] of [['g-prompt', 'a red circle'], ['g-w', '64'], ['g-h', '64'], ['g-steps', '150']]) {
  const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true }));
}
document.getElementById('g-draw').click();
return true;)");
    // under way: the engine has drawn a step
    ASSERT_TRUE(waitFor(e, "Yusk.state.drawing && parseFloat(document.getElementById('g-bar').style.width) > 0"));
    int pid = 0;
    engine->driver->q.sync([&] { pid = engine->driver->pid(); });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor(e, "!Yusk.state.drawing && document.getElementById('st-msg').classList.contains('error')"));
    // the page ends the driver's sentence with a full stop
    const std::string said = "The drawing engine stopped: it was killed by signal 9 (Killed) - the computer may have run out of memory.";
    EXPECT_EQ(eval(e, "return [document.getElementById('st-msg').textContent, document.getElementById('g-label').textContent]"),
              Dict::array({said, said}));
    EXPECT_NE(logText().find("drawing engine ended (status 9)"), std::string::npos);
}

TEST_F(GenApp, GenerativeFillRedrawsTheSelectionAndKeepsTheRest) {
    // A red square on blue, 128 by 128; the fill covers the square.
    std::vector<unsigned char> px(128 * 128 * 3);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const bool in = x >= 32 && x < 96 && y >= 32 && y < 96;
            unsigned char* p = &px[(size_t(y) * 128 + x) * 3];
            p[0] = in ? 220 : 30, p[1] = in ? 30 : 60, p[2] = in ? 30 : 200;
        }
    const fs::path file = home / "square.png";
    stbi_write_png(file.c_str(), 128, 128, 3, px.data(), 128 * 3);
    delegate->open_urls({file.string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.MCP"));
    ASSERT_TRUE(pumpUntil([&] { return eval(e, "return await Yusk.MCP.call('talvora_status', {})").value("open", false); }));
    const auto before = picture(e);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->w, 128);
    screenshot("talvora-fill-before.png");

    const Dict sel = eval(e, "return await Yusk.MCP.call('talvora_set_selection', {kind: 'rect', x: 32, y: 32, w: 64, h: 64})");
    ASSERT_EQ(sel.value("ok", false), true) << sel.dump();
    std::optional<platform::ScriptResult> got;
    e->web->call_async("return await Yusk.MCP.call('talvora_generative_fill', {prompt: 'a green square', steps: 6, "
                       "seed: 1, width: 64, height: 64})",
                       Dict::object(), [&](platform::ScriptResult r) { got = std::move(r); });
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }, 300s));
    ASSERT_TRUE(got->ok) << got->error;
    ASSERT_EQ(got->value.value("ok", false), true) << got->value.dump();
    const auto after = picture(e);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->w, 128);
    ASSERT_EQ(after->h, 128);
    screenshot("talvora-fill-after.png");

    double inside = 0, outside = 0;
    int nIn = 0, nOut = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const size_t i = (size_t(y) * 128 + x) * 4;
            double d = 0;
            for (int c = 0; c < 3; ++c) d += std::abs(int(before->rgba[i + c]) - int(after->rgba[i + c]));
            if (x >= 32 && x < 96 && y >= 32 && y < 96) inside += d / 3, ++nIn;
            else outside += d / 3, ++nOut;
        }
    EXPECT_GT(inside / nIn, 20) << "the selected square is redrawn";
    EXPECT_LT(outside / nOut, 2) << "the rest of the picture stays";
}

}  // namespace
