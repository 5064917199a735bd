// Saving from the real editor page as a user does: a flat export leaves a layered document unsaved
// under its own name while a Photoshop save clears the mark; a group of a peer-written Photoshop file
// (ag-psd, as GIMP writes groups) survives saving as Photoshop, layered TIFF and layered PDF, read back
// by psd-tools, pikepdf and our readers; "Upscale Layer" grows the canvas with the layer so that the
// Photoshop file holds all of it, and a save that must cut a layer at the canvas says so; a name typed
// in the save chooser decides the flat format written, or is refused with the formats offered.
#include "real_window.h"

#include "documents/layered/compose.h"
#include "documents/layered/layered_tiff.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_reader.h"
#include "documents/layered/psd_writer.h"
#include "documents/saving/layered_saving.h"
#include "documents/saving/psd_save.h"
#include "platform/linux/gtk_files.h"
#include "platform/linux/gtk_services.h"
#include "shell/document_commands.h"
#include "shell/img.h"
#include "support/run_peer.h"

using namespace talvora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSavesPeers = SD_SOURCE_DIR "/tests/app/documents/layered/";

std::string savesRead(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PSD::Bytes savesBytes(const fs::path& p) {
    const std::string s = savesRead(p);
    return PSD::Bytes(s.begin(), s.end());
}

// 8 × 4: a grey backdrop and a red layer over its left half.
fs::path savesPsd(const fs::path& file) {
    const int w = 8, h = 4;
    std::vector<PSD::Layer> layers(2);
    layers[0].name = "Backdrop";
    layers[1].name = "Red";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            layers[0].rgba.insert(layers[0].rgba.end(), {128, 128, 128, 255});
            const uint8_t a = x < w / 2 ? 255 : 0;
            layers[1].rgba.insert(layers[1].rgba.end(), {255, 0, 0, a});
        }
    const PSD::Bytes merged = *PSD::composite(layers, w, h);
    const PSD::Bytes bytes = PSD::write(w, h, layers, merged);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file;
}

GtkWidget* savesFind(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* w = savesFind(c, type)) return w;
    return nullptr;
}

GtkWidget* savesChooser() {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        g_object_unref(w);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, GTK_TYPE_FILE_CHOOSER_DIALOG) && gtk_widget_get_visible(w)) return w;
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return nullptr;
}

class DocumentSaves : public window_test::RealPage {
protected:
    void SetUp() override {
        RealPage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services = std::make_unique<platform::GtkServices>(*desktop);
        DocumentCommands::install();
        PSDSave::install();
        LayeredSaving::install();
        out = home / "out";
        fs::create_directories(out);
    }
    void TearDown() override {
        Editor::all().clear();
        pump(50ms);
        services.reset();
        RealPage::TearDown();
    }
    // Opens the file and waits until the page shows `layers` layers.
    std::shared_ptr<Editor> open(const fs::path& file, size_t layers) {
        delegate->open_urls({file.string()});
        EXPECT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
        if (Editor::all().empty()) return nullptr;
        auto e = Editor::all()[0];
        EXPECT_TRUE(waitFor(e, "Yusk.state && Yusk.state.doc && Yusk.state.doc.layers.length === " + std::to_string(layers)));
        return e;
    }
    // Runs a menu command with the save folder set to `out` and waits for a message holding `text`.
    // The messages shown since the command are recorded as they appear, so a short-lived one that
    // left before a look at the page still counts.
    void command(const std::shared_ptr<Editor>& e, const std::string& id, const std::string& text, bool folder = true) {
        eval(e, "document.querySelectorAll('.toast').forEach((t) => t.remove()); window.seenToasts = [];"
                "if (!window.toastWatch) {"
                "  window.toastWatch = new MutationObserver((changes) => { for (const c of changes) for (const n of c.addedNodes)"
                "    if (n.classList && n.classList.contains('toast')) window.seenToasts.push(n.textContent); });"
                "  window.toastWatch.observe(document.getElementById('toasts'), { childList: true });"
                "}" +
                    std::string(folder ? "Yusk.state.prefs.dir = " + Dict(out.string()).dump() + ";" : "Yusk.state.prefs.dir = '';") +
                    "Yusk.menuInvoke({ id: " + Dict(id).dump() + " }); return true;");
        EXPECT_TRUE(waitFor(e, "window.seenToasts.some((t) => t.includes(" + Dict(text).dump() + "))")) << id << ": " << toasts(e);
    }
    // The messages shown since the last command (or on the page, before any).
    std::string toasts(const std::shared_ptr<Editor>& e) {
        return eval(e, "return (window.seenToasts || [...document.querySelectorAll('.toast')].map((t) => t.textContent)).join(' | ')")
            .get<std::string>();
    }
    static bool havePython(const char* module) {
        return sd_test::run_peer(std::string("/usr/bin/python3 -c 'import ") + module + "' 2>&1").rfind("FAILED", 0) != 0;
    }

    std::unique_ptr<platform::GtkServices> services;
    fs::path out;
};

TEST_F(DocumentSaves, AFlatExportLeavesTheLayeredDocumentUnsavedUnderItsName) {
    auto e = open(savesPsd(home / "x.psd"), 2);
    ASSERT_TRUE(e);
    eval(e, "Yusk.menuInvoke({ id: 'layer.new' }); return true;");
    ASSERT_TRUE(pumpUntil([&] { return e->dirty; })) << "a new layer marks the document";
    EXPECT_EQ(e->docName, "x.psd");

    for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{{"save.jpeg", "x.jpg"}, {"save.png", "x.png"}}) {
        SCOPED_TRACE(id);
        command(e, id, "Exported as ");
        EXPECT_TRUE(fs::exists(out / file));
        pump(200ms);
        EXPECT_TRUE(e->dirty) << "the export cleared the unsaved mark";
        EXPECT_EQ(e->docName, "x.psd");
        EXPECT_EQ(eval(e, "return Yusk.state.doc.name"), Dict("x.psd"));
    }
    // A save that keeps every layer clears it.
    command(e, "save.psd", "Saved as ");
    ASSERT_TRUE(pumpUntil([&] { return !e->dirty; }));
    EXPECT_EQ(e->docName, "x.psd");
    const PSD::Read saved = PSD::read(savesBytes(out / "x.psd"));
    ASSERT_TRUE(std::holds_alternative<PSD::Doc>(saved)) << std::get<PSD::Flat>(saved).why;
    EXPECT_EQ(std::get<PSD::Doc>(saved).layers.size(), 3u);
}

TEST_F(DocumentSaves, AGroupOfAPeerWrittenPhotoshopFileSurvivesEveryLayeredSave) {
    const fs::path peers = fs::path(SD_SOURCE_DIR) / "tests/peers/psd";
    if (!fs::exists(peers / "node_modules/ag-psd")) GTEST_SKIP() << "ag-psd is not installed (npm ci in tests/peers/psd)";
    if (!havePython("psd_tools") || !havePython("pikepdf")) GTEST_SKIP() << "psd-tools or pikepdf is missing (scripts/setup.sh)";
    const fs::path made = home / "made";
    fs::create_directories(made);
    const std::string wrote = sd_test::run_peer("node '" + (peers / "write_psd.mjs").string() + "' '" + made.string() + "' 2>&1");
    ASSERT_EQ(wrote.rfind("FAILED", 0), std::string::npos) << wrote;
    fs::rename(made / "layers-rle.psd", home / "grouped.psd");
    // Background, Multiply, the group's two members, the group, Top.
    auto e = open(home / "grouped.psd", 6);
    ASSERT_TRUE(e);
    const std::string multiply = "Multiply \u2713";

    // Photoshop: psd-tools sees the group holding its two layers, pass-through.
    command(e, "save.psd", "Saved as ");
    const std::string listed = sd_test::run_peer("/usr/bin/python3 '" + kSavesPeers + "psd_tools_layers.py' '" +
                                                 (out / "grouped.psd").string() + "' 2>&1");
    const Dict got = Dict::parse(listed, nullptr, false);
    ASSERT_TRUE(got.is_object()) << listed;
    std::vector<std::tuple<std::string, std::string, std::string, Dict>> seen;
    for (const Dict& l : got["layers"]) seen.emplace_back(l["name"], l["kind"], l["blend"], l["parent"]);
    const std::vector<std::tuple<std::string, std::string, std::string, Dict>> want = {
        {"Background", "pixel", "norm", nullptr}, {multiply, "pixel", "mul ", nullptr}, {"Folder", "group", "pass", nullptr},
        {"Screen", "pixel", "scrn", "Folder"},    {"Masked", "pixel", "norm", "Folder"}, {"Top", "pixel", "norm", nullptr}};
    EXPECT_EQ(seen, want) << listed;

    // Our reader: the same group around the same two layers, in the Photoshop file and in the layered
    // TIFF's Photoshop layers.
    auto structure = [](const PSD::Read& read) {
        std::vector<std::tuple<std::string, bool, std::string>> s;
        if (!std::holds_alternative<PSD::Doc>(read)) return s;
        const auto& layers = std::get<PSD::Doc>(read).layers;
        for (const PSD::Layer& l : layers)
            s.emplace_back(PSD::meta(l.name).second, l.section != PSD::kPixelLayer,
                           l.parent ? PSD::meta(layers[size_t(*l.parent)].name).second : "");
        return s;
    };
    const std::vector<std::tuple<std::string, bool, std::string>> ours = {
        {"Background", false, ""}, {multiply, false, ""}, {"Screen", false, "Folder"},
        {"Masked", false, "Folder"}, {"Folder", true, ""},   {"Top", false, ""}};
    EXPECT_EQ(structure(PSD::read(savesBytes(out / "grouped.psd"))), ours);

    command(e, "save.layers", "Saved as ");
    const PSD::Bytes tiffBytes = savesBytes(out / "grouped.tif");
    const auto tiff = LayersFile::read(tiffBytes);
    ASSERT_TRUE(tiff.layr);
    EXPECT_EQ(structure(PSD::readLayerInfo(*tiff.layr, 48, 32)), ours);
    // psd-tools parses the TIFF's Photoshop layers (taken out by tifffile): the group's divider records.
    const std::string tiffListed = sd_test::run_peer("/usr/bin/python3 '" + kSavesPeers + "tiff_psd_layers.py' '" +
                                                     (out / "grouped.tif").string() + "' 2>&1");
    const Dict tiffLayers = Dict::parse(tiffListed, nullptr, false);
    ASSERT_TRUE(tiffLayers.is_object()) << tiffListed;
    std::vector<std::tuple<std::string, int, std::string>> records;
    for (const Dict& r : tiffLayers["records"])
        records.emplace_back(r["name"], r.value("section", 0), r.value("section_blend", Dict("")).is_string() ? r.value("section_blend", "") : "");
    EXPECT_EQ(records, (std::vector<std::tuple<std::string, int, std::string>>{{"Background", 0, ""},
                                                                                {multiply, 0, ""},
                                                                                {"</Layer group>", 3, "norm"},
                                                                                {"Screen", 0, ""},
                                                                                {"Masked", 0, ""},
                                                                                {"Folder", 1, "pass"},
                                                                                {"Top", 0, ""}}))
        << tiffListed;

    // The layered PDF: the group's entry holds its two layers in the viewer's list.
    const std::string pdf = sd_test::run_peer("/usr/bin/python3 '" + kSavesPeers + "layered_pdf_peer.py' '" +
                                              (out / "grouped.pdf").string() + "' 2>&1");
    const Dict listedPdf = Dict::parse(pdf, nullptr, false);
    ASSERT_TRUE(listedPdf.is_object()) << pdf;
    EXPECT_EQ(listedPdf["order"], Dict::parse(R"(["Top", "Folder", ["Masked", "Screen"], ")" + multiply + R"(", "Background"])"));
}

TEST_F(DocumentSaves, UpscaleLayerGrowsTheCanvasAndTheSavedFileHoldsAllOfIt) {
    window_test::DefaultEngine engine(home, *delegate);
    auto e = open(savesPsd(home / "up.psd"), 2);
    ASSERT_TRUE(e);
    eval(e, "const d = Yusk.state.doc; d.setActive(d.layers[1].id); return true;");
    const Dict r = eval(e, "return await Yusk.MCP.call('talvora_upscale', { layer: Yusk.state.doc.layers[1].id })");
    ASSERT_EQ(r.value("ok", true), true) << r;
    const Dict size = eval(e, "const d = Yusk.state.doc; return [d.width, d.height, ...d.layers.map((l) => [l.x, l.y, l.surface.width, l.surface.height])]");
    ASSERT_TRUE(size.is_array() && size.size() == 4u) << size;
    const int f = size[0].get<int>() / 8;
    ASSERT_GT(f, 1) << size;
    EXPECT_EQ(size, Dict::array({8 * f, 4 * f, Dict::array({0, 0, 8 * f, 4 * f}), Dict::array({0, 0, 8 * f, 4 * f})}));

    command(e, "save.psd", "Saved as ");
    EXPECT_EQ(toasts(e).find("cut off"), std::string::npos) << toasts(e);
    const PSD::Read back = PSD::read(savesBytes(out / "up.psd"));
    ASSERT_TRUE(std::holds_alternative<PSD::Doc>(back)) << std::get<PSD::Flat>(back).why;
    const PSD::Doc& doc = std::get<PSD::Doc>(back);
    EXPECT_EQ(doc.w, 8 * f);
    // The upscaled layer covers the left half of the larger canvas, red, to its edges.
    const auto box = PSD::bounds(doc.layers[1].rgba, doc.w, doc.h);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->left, 0);
    EXPECT_EQ(box->top, 0);
    EXPECT_EQ(box->bottom, 4 * f);
    EXPECT_NEAR(box->right, 4 * f, 2);
    const uint8_t* red = &doc.layers[1].rgba[(size_t(2 * f) * doc.w + 1) * 4];
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 60);
    EXPECT_GT(red[3], 240);
    // Its clear half stays clear: the backdrop shows there.
    EXPECT_LT(doc.layers[1].rgba[(size_t(2 * f) * doc.w + 8 * f - 2) * 4 + 3], 16);

    // A layer moved half off the canvas: the save says what it cut.
    eval(e, "const d = Yusk.state.doc; d.offsetLayer(d.layers[1].id, -2 * d.width / 8, 0); d.name = 'moved.psd'; return true;");
    command(e, "save.psd", "were cut off");
    EXPECT_NE(toasts(e).find("\u201cRed\u201d"), std::string::npos) << toasts(e);
}

TEST_F(DocumentSaves, TheNameTypedInTheSaveChooserDecidesTheFlatFormat) {
    if (!havePython("PIL")) GTEST_SKIP() << "python3-pil is missing (scripts/setup.sh)";
    platform::GtkFiles files;
    auto e = open(savesPsd(home / "pick.psd"), 2);
    ASSERT_TRUE(e);
    auto typeIn = [&](const std::string& name) {
        eval(e, "document.querySelectorAll('.toast').forEach((t) => t.remove()); Yusk.state.prefs.dir = '';"
                "Yusk.menuInvoke({ id: 'save.png' }); return true;");
        GtkWidget* chooser = nullptr;
        EXPECT_TRUE(pumpUntil([&] { return (chooser = savesChooser()) != nullptr; }));
        if (!chooser) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GFile* folder = g_file_new_for_path(out.c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
        g_object_unref(folder);
        G_GNUC_END_IGNORE_DEPRECATIONS
        pump(300ms);
        GtkWidget* field = savesFind(chooser, g_type_from_name("GtkFileChooserEntry"));
        ASSERT_TRUE(field);
        GtkWidget* entry = savesFind(field, GTK_TYPE_TEXT);
        ASSERT_TRUE(entry);
        gtk_editable_set_text(GTK_EDITABLE(entry), name.c_str());
        gtk_widget_activate_default(entry);
    };

    typeIn("x.webp");
    ASSERT_TRUE(waitFor(e, "document.body.textContent.includes('Exported as ')")) << toasts(e);
    ASSERT_TRUE(fs::exists(out / "x.webp"));
    const std::string decoded = sd_test::run_peer("/usr/bin/python3 '" SD_SOURCE_DIR "/tests/app/shell/pil_pixels.py' '" +
                                                  (out / "x.webp").string() + "' 2>&1");
    const Dict d = Dict::parse(decoded, nullptr, false);
    ASSERT_TRUE(d.is_object()) << decoded;
    EXPECT_EQ(d["format"], "WEBP");
    EXPECT_EQ(d["size"], Dict::parse("[8, 4]"));

    typeIn("x.bmp");
    ASSERT_TRUE(waitFor(e, "document.body.textContent.includes('has none of them')")) << toasts(e);
    EXPECT_NE(toasts(e).find(std::string(DocumentCommands::kFlatFormatsOffered) + " \u201cx.bmp\u201d has none of them."),
              std::string::npos)
        << toasts(e);
    EXPECT_FALSE(fs::exists(out / "x.bmp"));
}

}  // namespace
