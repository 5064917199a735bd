// A layered Photoshop file handed to the application with its real editor page: the file opens as a job
// with its layers, the page loads the layer and mask pictures from the scheme, shows them in the layer
// panel and composites them, a blend mode chosen in the panel changes the picture, and Save as Photoshop
// writes the change into a file psd-tools reads; Save as Layered TIFF writes the TIFF (with the
// project in its archive) and PDF pair.
#include "real_window.h"

#include <gtk/gtk.h>

#include "documents/layered/compose.h"
#include "documents/layered/layered_tiff.h"
#include "documents/layered/psd_reader.h"
#include "documents/layered/psd_writer.h"
#include "documents/saving/layered_saving.h"
#include "documents/saving/psd_save.h"
#include "platform/linux/gtk_services.h"
#include "shell/native_menu.h"
#include "support/run_peer.h"

#ifdef TALVORA_XTEST
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>
#endif

using namespace talvora;
namespace fs = std::filesystem;

namespace {

// 8 × 4: a grey backdrop, a red layer multiplied over it, and a hidden white layer masked to its right half.
fs::path writePsd(const fs::path& file) {
    const int w = 8, h = 4;
    std::vector<PSD::Layer> layers(3);
    const uint8_t colours[3][3] = {{128, 128, 128}, {255, 0, 0}, {255, 255, 255}};
    const char* names[3] = {"Backdrop", "Red", "White"};
    for (int i = 0; i < 3; ++i) {
        layers[size_t(i)].name = names[i];
        for (int p = 0; p < w * h; ++p)
            layers[size_t(i)].rgba.insert(layers[size_t(i)].rgba.end(), {colours[i][0], colours[i][1], colours[i][2], 255});
    }
    layers[1].blend = "multiply";
    layers[2].visible = false;
    layers[2].mask = PSD::Bytes(size_t(w * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) (*layers[2].mask)[size_t(y * w + x)] = 255;
    const PSD::Bytes merged = *PSD::composite(layers, w, h);
    const PSD::Bytes bytes = PSD::write(w, h, layers, merged);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file;
}

const char* kPixel = R"(const { drawLayers } = await import('/js/canvas.js');
const d = Yusk.state.doc, c = document.createElement('canvas'); c.width = d.width; c.height = d.height;
drawLayers(c.getContext('2d'), d);
return Array.from(c.getContext('2d').getImageData(1, 1, 1, 1).data);)";

using LayeredPage = window_test::RealPage;

// The menu item button of `popover` whose label reads `label`, or null.
GtkWidget* menuButton(GtkWidget* w, const std::string& label) {
    if (GTK_IS_LABEL(w) && label == gtk_label_get_text(GTK_LABEL(w))) {
        for (GtkWidget* up = w; up; up = gtk_widget_get_parent(up))
            if (std::string(G_OBJECT_TYPE_NAME(up)) == "GtkModelButton") return up;
        return nullptr;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = menuButton(c, label)) return found;
    return nullptr;
}

TEST_F(LayeredPage, APhotoshopFileOpensWithItsLayersInThePanel) {
    delegate->open_urls({writePsd(home / "art.psd").string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(e->job->psd) << "the reader found no layers";
    EXPECT_EQ(e->job->psdFiles.size(), 4u);  // three layers and a mask
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 3"));
    EXPECT_EQ(eval(e, "return [...document.querySelectorAll('#layer-list li')].map((li) => "
                      "[li.querySelector('.name').textContent, li.querySelector('.blend').textContent, "
                      "li.classList.contains('hidden'), !!li.querySelector('canvas.mask')])"),
              Dict::parse(R"([["White", "", true, true], ["Red", "Multiply", false, false], ["Backdrop", "", false, false]])"));
    EXPECT_EQ(eval(e, kPixel), Dict::parse("[128, 0, 0, 255]"));  // grey × red

    // Screen instead of multiply, chosen in the panel.
    EXPECT_EQ(eval(e, R"(const li = [...document.querySelectorAll('#layer-list li')].find((l) => l.querySelector('.name').textContent === 'Red');
li.click();
const s = document.getElementById('layer-blend'); s.value = 'screen'; s.dispatchEvent(new Event('change'));
return Yusk.state.doc.layers.map((l) => l.blend);)"),
              Dict::parse(R"(["source-over", "screen", "source-over"])"));
    EXPECT_EQ(eval(e, kPixel), Dict::parse("[255, 128, 128, 255]"));
    if (const char* shot = std::getenv("TALVORA_SCREENSHOT")) screenshot(shot);
    EXPECT_NE(logText().find("open art.psd: 3 layer(s) from the PSD"), std::string::npos);

    // Save as Photoshop into the save folder: the new mode is in the file.
    PSDSave::install();
    const fs::path out = home / "out";
    fs::create_directories(out);
    eval(e, "Yusk.state.prefs.dir = " + Dict(out.string()).dump() + "; Yusk.menuInvoke({ id: 'save.psd' }); return true;");
    ASSERT_TRUE(waitFor(e, "document.body.textContent.includes('Saved as ')"));
    ASSERT_TRUE(fs::exists(out / "art.psd"));
    if (sd_test::run_peer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0)
        GTEST_SKIP() << "psd-tools is not installed (scripts/setup.sh)";
    const std::string listed = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                                 "/tests/app/documents/layered/psd_tools_layers.py' '" +
                                                 (out / "art.psd").string() + "' 2>&1");
    const Dict got = Dict::parse(listed, nullptr, false);
    ASSERT_TRUE(got.is_object()) << listed;
    EXPECT_EQ(got["size"], Dict::parse("[8, 4]"));
    ASSERT_EQ(got["layers"].size(), 3u) << listed;
    std::vector<std::tuple<std::string, std::string, bool>> layers;
    for (const Dict& l : got["layers"]) layers.emplace_back(l["name"], l["blend"], l["visible"]);
    EXPECT_EQ(layers, (std::vector<std::tuple<std::string, std::string, bool>>{
                          {"Backdrop", "norm", true}, {"Red", "scrn", true}, {"White", "norm", false}}));
    // The hidden layer keeps its mask: the left half hidden.
    EXPECT_EQ(got["layers"][2]["mask"], Dict::parse(R"({"bbox": [0, 0, 4, 4], "default": 255, "disabled": false})"));
    EXPECT_EQ(got["layers"][0]["mask"], nullptr);
    EXPECT_NE(logText().find("saved art.psd: 3 layer(s), 8x4, "), std::string::npos);
}

// A Photoshop file cut short is never shown as the intact picture it was: cut near its start it is refused
// with a sentence saying it is damaged; cut in the pixels of its top layer it opens what could be read,
// with a dialog naming the layer whose pixels are missing, and unsaved.
TEST_F(LayeredPage, ACutPhotoshopFileIsNotShownAsAnIntactPicture) {
    std::ifstream in(writePsd(home / "whole.psd"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t in_top_layer = 0;
    for (size_t n = whole.size(); in_top_layer == 0 && n-- > 0;) {
        std::vector<std::string> emptied;
        PSD::read(std::span(reinterpret_cast<const uint8_t*>(whole.data()), n), PSD::kReadLimit, &emptied);
        if (emptied == std::vector<std::string>{"White"}) in_top_layer = n;
    }
    ASSERT_GT(in_top_layer, 0u);
    const auto cut = [&](const std::string& name, size_t length) {
        std::ofstream(home / name, std::ios::binary).write(whole.data(), std::streamsize(length));
        return (home / name).string();
    };

    delegate->open_urls({cut("start.psd", 40)});
    // The refusal's sentence is on the display, in the alert that tells what could not be opened.
    const std::function<bool(GtkWidget*)> says = [&says](GtkWidget* w) {
        if (GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).find("start.psd cannot be opened: it is damaged (the file ends too soon") != std::string::npos)
            return true;
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            if (says(c)) return true;
        return false;
    };
    EXPECT_TRUE(pumpUntil([&] {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
            g_object_unref(w);
            if (gtk_widget_get_visible(w) && says(w)) return true;
        }
        return false;
    }));
    EXPECT_NE(logText().find("open start.psd refused: it is damaged: the file ends too soon"), std::string::npos);
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1; }));
    auto e = Editor::all()[0];
    EXPECT_FALSE(e->job);

    delegate->open_urls({cut("cut.psd", in_top_layer)});
    ASSERT_TRUE(pumpUntil([] {
        for (const auto& ed : Editor::all())
            if (ed->job && ed->job->name == "cut.psd") return true;
        return false;
    }));
    for (const auto& ed : Editor::all())
        if (ed->job && ed->job->name == "cut.psd") e = ed;
    ASSERT_TRUE(waitFor(e, "Yusk.state.doc && Yusk.state.doc.layers.length === 3 && document.getElementById('damaged-dialog')?.open"));
    const std::string said = eval(e, "return document.getElementById('damaged-text').textContent").get<std::string>();
    EXPECT_EQ(said.rfind("\u201ccut.psd\u201d is damaged: the file ends too soon, inside its layers", 0), 0u) << said;
    EXPECT_NE(said.find("The pixels of 1 of its 3 layers are missing (\u201cWhite\u201d): they open empty."), std::string::npos) << said;
    EXPECT_EQ(eval(e, kPixel), Dict::parse("[128, 0, 0, 255]"));  // the layers before the cut, as written
    EXPECT_TRUE(pumpUntil([&] { return e->dirty; }));
    EXPECT_NE(eval(e, "return document.getElementById('doc-name').textContent").get<std::string>().find("\u2022"), std::string::npos);
}

// The Layer menu's group commands on the real page: Red and White (Ctrl-clicked together in the panel)
// become a group, Red alone a group nested in it, and a new empty group joins them; Undo takes the
// nested group away and Redo brings it back; the Photoshop file saved then holds the groups as
// psd-tools reads them.
TEST_F(LayeredPage, GroupCommandsMakeNestAndUndoGroupsThatASavedPhotoshopFileKeeps) {
    delegate->open_urls({writePsd(home / "art.psd").string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 3"));
    const std::string tree = "return Yusk.state.doc.layers.map((l) => l.name + (l.group ? '/' : '') + '<' + "
                             "(l.parent != null ? Yusk.state.doc.layer(l.parent).name : '-'))";
    eval(e, R"(const row = (n) => [...document.querySelectorAll('#layer-list li')].find((l) => l.querySelector('.name').textContent === n);
row('Red').click();
row('White').dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
Yusk.menuInvoke({ id: 'layer.group' });
return true;)");
    EXPECT_EQ(eval(e, tree), Dict::parse(R"(["Backdrop<-", "Red<Group 1", "White<Group 1", "Group 1/<-"])"));
    eval(e, R"(const d = Yusk.state.doc; d.setActive(d.layers.find((l) => l.name === 'Red').id);
Yusk.menuInvoke({ id: 'layer.group' }); return true;)");
    const Dict nested = Dict::parse(R"(["Backdrop<-", "Red<Group 2", "Group 2/<Group 1", "White<Group 1", "Group 1/<-"])");
    EXPECT_EQ(eval(e, tree), nested);
    eval(e, "Yusk.menuInvoke({ id: 'undo' }); return true;");
    EXPECT_EQ(eval(e, tree), Dict::parse(R"(["Backdrop<-", "Red<Group 1", "White<Group 1", "Group 1/<-"])"));
    eval(e, "Yusk.menuInvoke({ id: 'redo' }); return true;");
    EXPECT_EQ(eval(e, tree), nested);
    eval(e, R"(const d = Yusk.state.doc; d.setActive(d.layers.find((l) => l.name === 'Backdrop').id);
Yusk.menuInvoke({ id: 'layer.newGroup' }); return true;)");
    EXPECT_EQ(eval(e, tree), Dict::parse(R"(["Backdrop<-", "Group 3/<-", "Red<Group 2", "Group 2/<Group 1", "White<Group 1", "Group 1/<-"])"));
    EXPECT_EQ(eval(e, kPixel), Dict::parse("[128, 0, 0, 255]"));  // the groups pass their layers' modes through

    PSDSave::install();
    const fs::path out = home / "out";
    fs::create_directories(out);
    eval(e, "Yusk.state.prefs.dir = " + Dict(out.string()).dump() + "; Yusk.menuInvoke({ id: 'save.psd' }); return true;");
    ASSERT_TRUE(waitFor(e, "document.body.textContent.includes('Saved as ')"));
    if (sd_test::run_peer("/usr/bin/python3 -c 'import psd_tools' 2>&1").rfind("FAILED", 0) == 0)
        GTEST_SKIP() << "psd-tools is not installed (scripts/setup.sh)";
    const std::string listed = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR
                                                 "/tests/app/documents/layered/psd_tools_layers.py' '" +
                                                 (out / "art.psd").string() + "' 2>&1");
    const Dict got = Dict::parse(listed, nullptr, false);
    ASSERT_TRUE(got.is_object()) << listed;
    std::vector<std::tuple<std::string, std::string, Dict>> layers;
    for (const Dict& l : got["layers"]) layers.emplace_back(l["name"], l["kind"], l["parent"]);
    // psd-tools lists a group's members after it, bottom first.
    EXPECT_EQ(layers, (std::vector<std::tuple<std::string, std::string, Dict>>{
                          {"Backdrop", "pixel", nullptr},
                          {"Group 3", "group", nullptr},
                          {"Group 1", "group", nullptr},
                          {"Group 2", "group", "Group 1"},
                          {"Red", "pixel", "Group 2"},
                          {"White", "pixel", "Group 1"}}))
        << listed;
    EXPECT_EQ(got["warnings"], Dict::array()) << listed;
}

// In a window on a 1440 × 900 screen (an editor window opens at the screen's size) the Layers panel shows at least five rows of a picture with ten
// layers, the drawing settings and the recent pictures staying in view, and the active layer is scrolled
// into view when it changes.
TEST_F(LayeredPage, TheLayersPanelKeepsFiveRowsAndShowsTheActiveLayer) {
    delegate->open_urls({writePsd(home / "art.psd").string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 3"));
    eval(e, "for (let i = 0; i < 7; i++) Yusk.menuInvoke({ id: 'layer.new' }); return true;");
    ASSERT_TRUE(waitFor(e, "document.querySelectorAll('#layer-list li').length === 10"));
    pump(std::chrono::milliseconds(200));
    const std::string seen = R"(const list = document.getElementById('layer-list'), box = list.getBoundingClientRect();
const side = document.getElementById('side').getBoundingClientRect();
const shown = [...list.querySelectorAll('li')].filter((li) => { const r = li.getBoundingClientRect(); return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5; });
const inside = (sel) => { const b = document.querySelector(sel).getBoundingClientRect(); return b.top >= side.top && b.bottom <= side.bottom + 0.5; };
const hh = (s) => Math.round(document.querySelector(s).getBoundingClientRect().height);
return { rows: shown.length, active: shown.some((li) => li.classList.contains('active')), height: innerHeight,
         sizes: ['#side', '#layers-panel', '#layer-list', '#layer-list li', '#draw-panel', '#recent-panel', '#topbar'].map(hh),
         kept: ['#g-draw', '#recent-panel h2'].filter(inside) };)";
    Dict got = eval(e, seen);
    EXPECT_GE(got["rows"].get<int>(), 5) << got.dump();
    EXPECT_EQ(got["active"], true) << got.dump();
    EXPECT_EQ(got["kept"], Dict::parse(R"(["#g-draw", "#recent-panel h2"])")) << got.dump();
    // The bottom layer made active (as an undo or a menu command would): it comes into view.
    eval(e, "const d = Yusk.state.doc; d.setActive(d.layers[0].id); return true;");
    pump(std::chrono::milliseconds(200));
    got = eval(e, seen);
    EXPECT_EQ(got["active"], true) << got.dump();
}

TEST_F(LayeredPage, SaveAsLayeredTiffWritesTheTiffAndPdfPair) {
    delegate->open_urls({writePsd(home / "pair.psd").string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 3"));
    LayeredSaving::install();
    platform::GtkServices services(*desktop);  // the folder's display name in the reply
    const fs::path out = home / "out";
    fs::create_directories(out);
    eval(e, "Yusk.state.prefs.dir = " + Dict(out.string()).dump() + "; Yusk.menuInvoke({ id: 'save.layers' }); return true;");
    ASSERT_TRUE(waitFor(e, "document.body.textContent.includes('Saved as ')"));
    ASSERT_TRUE(fs::exists(out / "pair.tif"));
    ASSERT_TRUE(fs::exists(out / "pair.pdf"));
    std::ifstream in(out / "pair.tif", std::ios::binary);
    const std::string tif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto found = LayersFile::read(std::span(reinterpret_cast<const uint8_t*>(tif.data()), tif.size()));
    EXPECT_TRUE(found.layr.has_value());
    // The page's project rides along: the manifest and a picture for every layer (and the mask).
    ASSERT_TRUE(found.project.has_value());
    EXPECT_EQ(found.project->manifest["layers"].size(), 3u);
    EXPECT_EQ(found.project->files.size(), 4u);
    EXPECT_NE(sd_test::run_peer("/usr/bin/qpdf --check '" + (out / "pair.pdf").string() + "' 2>&1")
                  .find("No syntax or stream encoding errors found"),
              std::string::npos);
    EXPECT_NE(logText().find("saved Layers pair.tif + pair.pdf: 3 layer(s), 8x4, tif "), std::string::npos);
}

#ifdef TALVORA_XTEST
// "Rename Layer…" picked on the window's menu bar: the keys typed next reach the page's dialog, as real
// key presses of the X server through GTK and WebKit, and Enter renames the layer.
TEST_F(LayeredPage, RenameLayerFromTheMenuBarTakesWhatIsTyped) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(gdk)) GTEST_SKIP() << "needs an X display";
    Display* x = gdk_x11_display_get_xdisplay(gdk);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x, &event, &error, &major, &minor)) GTEST_SKIP() << "the X server has no XTEST";
    delegate->open_urls({writePsd(home / "names.psd").string()});
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
    auto e = Editor::all()[0];
    ASSERT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === 3"));
    const Dict active = eval(e, "return Yusk.state.doc.active.name");
    GtkWidget* menu = nullptr;
    GtkWidget* item = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (GtkWidget* p : desktop->menubar_popovers())
            if ((item = menuButton(p, "Rename Layer\u2026"))) return (menu = p) != nullptr;
        return false;
    })) << "the page's Layer menu on the menu bar";
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(menu));
    // The window has the keyboard, as a window manager would give it.
    XSetInputFocus(x, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))), RevertToParent, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));

    gtk_popover_popup(GTK_POPOVER(menu));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(menu); }));
    gtk_widget_activate(item);  // a click on the item
    ASSERT_TRUE(waitFor(e, "document.getElementById('rename-dialog').open"));
    EXPECT_FALSE(gtk_widget_get_visible(menu)) << "the menu closes with the pick";
    for (const KeySym k : {XK_s, XK_k, XK_y, XK_Return}) {
        const KeyCode code = XKeysymToKeycode(x, k);
        XTestFakeKeyEvent(x, code, True, CurrentTime);
        XTestFakeKeyEvent(x, code, False, CurrentTime);
        XSync(x, False);
        pump(std::chrono::milliseconds(40));
    }
    EXPECT_TRUE(waitFor(e, "!document.getElementById('rename-dialog').open && Yusk.state.doc.active.name === 'sky'"))
        << eval(e, "return [document.getElementById('rename-input').value, Yusk.state.doc.active.name, "
                   "document.activeElement && document.activeElement.id]")
               .dump()
        << " (the layer was " << active.dump() << ")";
}
#endif

}  // namespace
