// The page's ways into the services on the real desktop with the Linux services as the program wires
// them: Recognise Text reads a picture of known text as the tesseract program reads it; Colour Profile
// converts the picture as LittleCMS's own transform of the same pixels does; Open Folder takes a real
// folder chooser's folder and opens its pictures; Export as TIFF writes the author, copyright and XMP
// packet tiffinfo reads back; a preset saved in one window appears in another.
#include "real_window.h"

#include <gtk/gtk.h>
#include <lcms2.h>

#include <cmath>

#include "documents/colour/colour.h"
#include "platform/linux/gtk_files.h"
#include "platform/linux/gtk_services.h"
#include "platform/linux/type/system_type.h"
#include "services/file_table.h"
#include "services/sync/sync.h"
#include "services/type/type.h"
#include "shell/img.h"
#include "support/command_output.h"
#include "support/pango_text.h"

namespace page_services_app {

using namespace talvora;
namespace fs = std::filesystem;

// Black text on white, set by Pango with its first baseline at (ox, oy).
Bitmap textPicture(const std::string& text, int w, int h, double px, double ox, double oy) {
    const auto ink = sd_test::pango_text_coverage(text, "DejaVu Sans", px, ox, oy, w, h);
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
    for (size_t i = 0; i < ink.size(); ++i) b.rgba[i * 4] = b.rgba[i * 4 + 1] = b.rgba[i * 4 + 2] = uint8_t(255 - ink[i]);
    return b;
}

// Saturated and mixed colours: a hue sweep across, a brightness ramp down.
Bitmap colourPicture(int w, int h) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &b.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            const double t = double(x) / (w - 1), v = 1.0 - 0.8 * double(y) / (h - 1);
            p[0] = uint8_t(std::lround(255 * v * (1 - t)));
            p[1] = uint8_t(std::lround(255 * v * (0.5 + 0.5 * std::sin(6.283 * t))));
            p[2] = uint8_t(std::lround(255 * v * t));
        }
    return b;
}

class PageServices : public window_test::RealPage {
protected:
    void SetUp() override {
        RealPage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services = std::make_unique<platform::GtkServices>(*desktop);
        files = std::make_unique<platform::GtkFiles>();
        fonts = std::make_unique<platform::SystemFonts>();
        reader = std::make_unique<platform::TesseractRecognizer>();
        TypeX::use(fonts.get(), reader.get());
        Ext::provide(Ext::TypeX, TypeX::handlers());
        Ext::provide(Ext::FileX, FileX::table());
        ColorX::screenSource() = [] { return std::optional<std::string>(); };
        Ext::provide(Ext::ColorX, ColorX::handlers());
        Sync::use({});
        Sync::install();
    }
    void TearDown() override {
        Editor::all().clear();
        pump(std::chrono::milliseconds(50));
        Ext::reset();
        ColorX::screenSource() = nullptr;
        TypeX::use(nullptr, nullptr);
        files.reset();
        services.reset();
        RealPage::TearDown();
    }

    std::shared_ptr<Editor> openPicture(const Bitmap& picture, const std::string& name) {
        const auto bytes = Img::png(picture);
        EXPECT_TRUE(bytes);
        std::ofstream(home / name, std::ios::binary) << bytes.value_or("");
        const size_t before = Editor::all().size();
        delegate->open_urls({(home / name).string()});
        EXPECT_TRUE(pumpUntil([&] { return Editor::all().size() == before + 1 && Editor::all().back()->job; }));
        if (Editor::all().size() != before + 1) return nullptr;
        auto e = Editor::all().back();
        EXPECT_TRUE(waitFor(e, "document.body.dataset.ready === '1' && Yusk.state.doc && Yusk.state.doc.width === " +
                                   std::to_string(picture.w)));
        return e;
    }
    std::string toasts(const std::shared_ptr<Editor>& e) {
        const Dict t = eval(e, "return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent).join(' | ');");
        return t.is_string() ? t.get<std::string>() : "";
    }

    std::unique_ptr<platform::GtkServices> services;
    std::unique_ptr<platform::GtkFiles> files;
    std::unique_ptr<platform::SystemFonts> fonts;
    std::unique_ptr<platform::TesseractRecognizer> reader;
};

TEST_F(PageServices, RecogniseTextReadsWhatTesseractReads) {
    if (fonts->byFamily("DejaVu Sans").ps != "DejaVuSans") GTEST_SKIP() << "needs the DejaVu Sans font";
    const std::string known = "HARBOUR 42";
    auto e = openPicture(textPicture(known, 420, 120, 48, 24, 78), "sign.png");
    ASSERT_TRUE(e);
    eval(e, "await Yusk.run('image.ocr'); return true;");
    ASSERT_TRUE(waitFor(e, "document.getElementById('ocr-text')")) << toasts(e);
    const Dict got = eval(e, "return { text: document.getElementById('ocr-text').value, "
                             "summary: document.getElementById('ocr-summary').textContent, "
                             "langs: document.getElementById('ocr-langs').textContent };");
    const std::string peer = sd_test::command_output("tesseract '" + (home / "sign.png").string() + "' stdout 2>/dev/null");
    std::printf("page read \"%s\", tesseract read \"%s\"\n", got["text"].get<std::string>().c_str(), peer.c_str());
    EXPECT_EQ(got["text"], known);
    EXPECT_NE(peer.find(known), std::string::npos) << peer;
    EXPECT_EQ(got["summary"], "1 line read in the picture.");
    EXPECT_EQ(got["langs"].get<std::string>().rfind("Languages read: en-US", 0), 0u) << got["langs"];
}

TEST_F(PageServices, ColourConversionEqualsLittleCmsOnTheSamePixels) {
    const int w = 64, h = 48;
    const Bitmap picture = colourPicture(w, h);
    auto e = openPicture(picture, "sweep.png");
    ASSERT_TRUE(e);
    eval(e, "await Yusk.run('image.profile'); return true;");
    ASSERT_TRUE(waitFor(e, "document.getElementById('cp-profile')"));
    eval(e, R"(const sel = document.getElementById('cp-profile');
sel.value = [...sel.options].find((o) => o.textContent.startsWith('Adobe RGB')).value;
document.getElementById('cp-intent').value = 'relative';
document.getElementById('cp-bpc').checked = false;
document.querySelector('#cp-dialog button[data-value="convert"]').click();
return true;)");
    ASSERT_TRUE(waitFor(e, "Yusk.state.doc.profile === 'adobergb'")) << toasts(e);
    const Dict px = eval(e, "const l = Yusk.state.doc.layers[0]; return Array.from(l.surface.getImageData(0, 0, l.surface.width, l.surface.height).data);");
    ASSERT_TRUE(px.is_array());
    const auto page = px.get<std::vector<int>>();
    ASSERT_EQ(page.size(), size_t(w) * h * 4);

    // LittleCMS from the same two profiles, the picture's bytes as floats, relative colorimetric
    const auto srgb = ColorX::bytes(ColorX::profile("srgb", {})), adobe = ColorX::bytes(ColorX::profile("adobergb", {}));
    ASSERT_TRUE(srgb && adobe);
    cmsHPROFILE a = cmsOpenProfileFromMem(srgb->data(), cmsUInt32Number(srgb->size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(adobe->data(), cmsUInt32Number(adobe->size()));
    ASSERT_TRUE(a && b);
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_FLT, b, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    ASSERT_TRUE(t);
    std::vector<float> in(size_t(w) * h * 3), out(in.size());
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int k = 0; k < 3; ++k) in[i * 3 + k] = float(picture.rgba[i * 4 + k]) / 255.0f;
    cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(w * h));
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    int worst = 0;
    size_t changed = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int want = int(std::clamp(std::lround(double(out[i * 3 + k]) * 255.0), 0L, 255L));
            worst = std::max(worst, std::abs(want - page[i * 4 + k]));
            changed += want != picture.rgba[i * 4 + k];
        }
        EXPECT_EQ(page[i * 4 + 3], 255);
    }
    std::printf("worst difference from LittleCMS %d/255; %zu of %d samples changed by the conversion\n", worst, changed, w * h * 3);
    EXPECT_EQ(worst, 0);
    EXPECT_GT(changed, size_t(w) * h);  // the conversion did change the picture
}

TEST_F(PageServices, OpenFolderOpensThePicturesOfTheChosenFolder) {
    auto e = openPicture(colourPicture(40, 30), "first.png");
    ASSERT_TRUE(e);
    const fs::path shots = home / "Shots";
    fs::create_directories(shots / "old");
    for (const auto& [name, w] : std::vector<std::pair<std::string, int>>{{"b.png", 24}, {"a.png", 32}, {"old/c.png", 16}}) {
        std::ofstream(shots / name, std::ios::binary) << Img::png(colourPicture(w, 12)).value_or("");
    }
    std::ofstream(shots / "notes.txt") << "not a picture";
    eval(e, "Yusk.run('file.folder'); return true;");
    GtkWidget* chooser = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return (chooser = window_test::visible_top_level(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    GFile* folder = g_file_new_for_path(shots.c_str());
    gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
    pump(std::chrono::milliseconds(300));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(waitFor(e, "document.querySelectorAll('#fb-list li').length === 2")) << toasts(e);
    EXPECT_EQ(eval(e, "return [...document.querySelectorAll('#fb-list li label')].map((l) => l.textContent.trim());"),
              Dict::parse(R"(["a.png", "b.png"])"));
    eval(e, "document.getElementById('fb-recursive').click(); return true;");
    ASSERT_TRUE(waitFor(e, "document.querySelectorAll('#fb-list li').length === 3"));
    // this picture is open, so each goes to a tab of its own
    eval(e, "document.querySelector('#fb-dialog button[data-value=\"open\"]').click(); return true;");
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() == 4; })) << toasts(e);
    std::vector<int> widths;
    for (size_t i = 1; i < 4; ++i) {
        auto tab = Editor::all()[i];
        ASSERT_TRUE(waitFor(tab, "Yusk.state.doc && document.body.dataset.ready === '1'"));
        widths.push_back(eval(tab, "return Yusk.state.doc.width;").get<int>());
    }
    EXPECT_EQ(widths, (std::vector<int>{32, 24, 16}));
    EXPECT_TRUE(waitFor(e, "!document.getElementById('fb-dialog')"));
}

TEST_F(PageServices, APresetSavedInOneWindowAppearsInAnother) {
    auto first = openPicture(colourPicture(40, 30), "one.png");
    auto second = openPicture(colourPicture(50, 30), "two.png");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(waitFor(second, "document.querySelectorAll('#g-preset option').length === 1"));
    eval(first, R"(document.getElementById('g-prompt').value = 'a harbour at dusk';
document.getElementById('g-preset-save').click();
return true;)");
    ASSERT_TRUE(waitFor(first, "document.getElementById('preset-name')"));
    eval(first, R"(document.getElementById('preset-name').value = 'Harbour';
document.querySelector('#preset-dialog button[data-value="ok"]').click();
return true;)");
    ASSERT_TRUE(waitFor(second, "[...document.querySelectorAll('#g-preset option')].some((o) => o.value === 'Harbour')"))
        << toasts(second);
    eval(second, R"(const s = document.getElementById('g-preset'); s.value = 'Harbour'; s.dispatchEvent(new Event('change'));
return true;)");
    EXPECT_EQ(eval(second, "return document.getElementById('g-prompt').value;"), "a harbour at dusk");
    // the snapshot this computer keeps for the other places is the page's
    const std::string local = sd_test::command_output("cat '" + (globals().supportDir / "presets-sync.json").string() + "'");
    EXPECT_NE(local.find("\"Harbour\""), std::string::npos) << local;
    EXPECT_NE(local.find("\"app\":\"Ossel Brume\""), std::string::npos) << local;
    // neither a disk nor a OneDrive folder is set up here: the sync line says where the preset went, as
    // no error, and names neither place
    EXPECT_EQ(eval(first, "const l = document.getElementById('g-preset-sync'); return [l.textContent, l.classList.contains('error')];"),
              Dict::array({"Saved on this computer.", false}));
}

TEST_F(PageServices, TiffExportCarriesTheAuthorCopyrightAndXmpIntoTheSaveFolder) {
    if (sd_test::command_output("command -v tiffinfo >/dev/null 2>&1 && echo yes") != "yes\n") GTEST_SKIP() << "needs tiffinfo";
    const fs::path saved = home / "saved";
    fs::create_directories(saved);
    fs::create_directories(globals().supportDir);
    std::ofstream(globals().supportDir / "prefs.json") << Dict{{"dir", saved.string()}}.dump();
    auto e = openPicture(colourPicture(40, 30), "quay.png");
    ASSERT_TRUE(e);
    eval(e, "Yusk.run('save.tiff'); return true;");
    ASSERT_TRUE(waitFor(e, "document.getElementById('tiff-author')"));
    eval(e, R"(document.getElementById('tiff-author').value = 'Ana Ruiz';
document.getElementById('tiff-copyright').value = '© 2026 Ana Ruiz';
document.querySelector('#tiff-dialog button[data-value="ok"]').click();
return true;)");
    const fs::path file = saved / "quay.tif";
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(file); })) << toasts(e);
    ASSERT_TRUE(waitFor(e, "/Exported as /.test(document.getElementById('toasts').textContent)")) << toasts(e);
    const std::string info = sd_test::command_output("tiffinfo '" + file.string() + "' 2>&1");
    for (const char* want : {"Image Width: 40 Image Length: 30", "Artist: Ana Ruiz", "Copyright: © 2026 Ana Ruiz", "Software: TALVORA",
                             "Compression Scheme: LZW", "XMLPacket (XMP Metadata):", "<rdf:li xml:lang=\"x-default\">quay</rdf:li>"})
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    // Show in Files now names the exported file
    EXPECT_EQ(eval(e, "return Yusk.state.lastSaved;"), file.string());
}

}  // namespace page_services_app
