// The type, colour and picture-analysis features on the real desktop with the real editor page and the
// Linux services as the program wires them: text typed with the text tool is set from fontconfig and
// HarfBuzz outlines (checked against cairo's fill of the same outline and Pango's setting of the same
// text), edited in place and copied to the display's clipboard as SVG; the CMYK exports land in the save
// folder (read by tiffinfo, ImageMagick and exiftool); Select Subject and Select People turn OpenCV's and
// dlib's masks into the page's selection, and straightening levels a tilted horizon.
#include "real_window.h"

#include <cairo.h>

#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <random>
#include <regex>

#include "documents/colour/colour.h"
#include "platform/linux/gtk_services.h"
#include "platform/linux/type/system_type.h"
#include "platform/linux/vision/cv_vision.h"
#include "services/type/type.h"
#include "services/vision/vision.h"
#include "shell/img.h"
#include "support/command_output.h"
#include "support/pango_text.h"

namespace services_app {

using namespace talvora;
namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool hasProgram(const std::string& name) {
    return sd_test::command_output("command -v " + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// A w × h picture of one colour with a disc of another.
Bitmap discPicture(int w, int h, std::array<uint8_t, 3> ground, std::array<uint8_t, 3> disc, double cx, double cy,
                   double r) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto& c = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r ? disc : ground;
            uint8_t* p = &b.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    return b;
}

Bitmap whitePicture(int w, int h) { return discPicture(w, h, {255, 255, 255}, {255, 255, 255}, 0, 0, 0); }

// Sky of grey noise in [0, 60) over a sea of 150, the boundary through the middle falling to the right by
// `tilt` degrees.
Bitmap horizonPicture(int w, int h, double tilt) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(0, 59);
    const double t = std::tan(tilt * std::numbers::pi / 180);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool sea = y + 0.5 >= h / 2.0 + (x + 0.5 - w / 2.0) * t;
            const uint8_t v = sea ? 150 : uint8_t(noise(rng));
            uint8_t* p = &b.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = p[1] = p[2] = v;
        }
    return b;
}

// What the page asked of "type.outline" and what the service answered (the reply arrives on a thread
// of the service's own).
struct OutlineTap {
    std::mutex lock;
    std::vector<Dict> requests, replies;
};

// Absolute SVG path text (M, L, Q, C, Z) filled by cairo.
std::vector<uint8_t> cairoFill(const std::string& d, int w, int h) {
    return sd_test::cairo_coverage(w, h, [&d](cairo_t* cr) {
        const std::regex token(R"([A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)");
        std::vector<std::string> t;
        for (auto it = std::sregex_iterator(d.begin(), d.end(), token); it != std::sregex_iterator(); ++it)
            t.push_back(it->str());
        size_t i = 0;
        char cmd = 0;
        const auto num = [&] { return i < t.size() ? std::stod(t[i++]) : 0.0; };
        while (i < t.size()) {
            if (std::isalpha(static_cast<unsigned char>(t[i][0]))) cmd = t[i++][0];
            double x0 = 0, y0 = 0;
            cairo_get_current_point(cr, &x0, &y0);
            switch (cmd) {
                case 'M': { const double x = num(), y = num(); cairo_move_to(cr, x, y); cmd = 'L'; break; }
                case 'L': { const double x = num(), y = num(); cairo_line_to(cr, x, y); break; }
                case 'Q': {  // as the cubic of the same curve
                    const double qx = num(), qy = num(), x = num(), y = num();
                    cairo_curve_to(cr, x0 + 2 * (qx - x0) / 3, y0 + 2 * (qy - y0) / 3, x + 2 * (qx - x) / 3,
                                   y + 2 * (qy - y) / 3, x, y);
                    break;
                }
                case 'C': {
                    const double ax = num(), ay = num(), bx = num(), by = num(), x = num(), y = num();
                    cairo_curve_to(cr, ax, ay, bx, by, x, y);
                    break;
                }
                case 'Z': case 'z': cairo_close_path(cr); cmd = 0; break;
                default: ADD_FAILURE() << "unexpected path text near token " << i << ": " << t[i]; i = t.size();
            }
        }
    });
}

struct Agreement {
    double meanDiff = 0;  // mean |a − b| over the pixels, 0–255
    double overlap = 0;   // pixels at least half covered in both over those in either
    double inkRatio = 0;  // total coverage of a over that of b
};
Agreement agreement(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double diff = 0, inkA = 0, inkB = 0;
    size_t both = 0, either = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff += std::abs(int(a[i]) - int(b[i]));
        inkA += a[i], inkB += b[i];
        both += a[i] >= 128 && b[i] >= 128;
        either += a[i] >= 128 || b[i] >= 128;
    }
    return {diff / double(a.size()), either ? double(both) / double(either) : 0, inkB ? inkA / inkB : 0};
}

// Presses the text tool near picture point (x, y) with a pointer event the way a click reaches the view;
// answers the picture point the press lands on (a pointer event's place is in whole screen pixels).
std::string textPress(double x, double y) {
    return "const v = document.getElementById('view'), r = v.getBoundingClientRect();\n"
           "const [sx, sy] = Yusk.state.view.toScreen(" + std::to_string(x) + ", " + std::to_string(y) + ");\n"
           "const cx = Math.round(r.left + sx), cy = Math.round(r.top + sy);\n"
           "const at = { bubbles: true, cancelable: true, clientX: cx, clientY: cy, button: 0, pointerId: 1, isPrimary: true };\n"
           "v.dispatchEvent(new PointerEvent('pointerdown', at));\n"
           "v.dispatchEvent(new PointerEvent('pointerup', at));\n"
           "return Yusk.state.view.toDoc(cx - r.left, cy - r.top);";
}

class ServicesPage : public window_test::RealPage {
protected:
    void SetUp() override {
        RealPage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services = std::make_unique<platform::GtkServices>(*desktop);
        vision = std::make_unique<platform::CvVision>();
        VisionX::use(vision.get());
        Ext::provide(Ext::VisionX, VisionX::handlers());
        Ext::provide(Ext::SelectX, SelectX::handlers());
        VisionCommands::install();
        fonts = std::make_unique<platform::SystemFonts>();
        reader = std::make_unique<platform::TesseractRecognizer>();
        hasDejaVu = fonts->byFamily("DejaVu Sans").ps == "DejaVuSans";
        TypeX::use(fonts.get(), reader.get());
        HandlerTable type = TypeX::handlers();
        type["type.outline"] = [tap = tap, inner = type.at("type.outline")](const Dict& args, Reply reply, Editor& e) {
            {
                std::lock_guard<std::mutex> hold(tap->lock);
                tap->requests.push_back(args);
            }
            inner(args, [tap, reply](const Dict& r) {
                {
                    std::lock_guard<std::mutex> hold(tap->lock);
                    tap->replies.push_back(r);
                }
                reply(r);
            }, e);
        };
        Ext::provide(Ext::TypeX, type);
        ColorX::screenSource() = [this] { return desktop->screen_icc_profile(); };
        Ext::provide(Ext::ColorX, ColorX::handlers());
        Ext::provide(Ext::CVX, ColorX::cvHandlers());
        saveDir = home / "saved";
        fs::create_directories(saveDir);
        fs::create_directories(globals().supportDir);
        std::ofstream(globals().supportDir / "prefs.json") << Dict{{"dir", saveDir.string()}}.dump();
    }
    void TearDown() override {
        Editor::all().clear();
        pump(std::chrono::milliseconds(50));
        Ext::reset();
        ColorX::screenSource() = nullptr;
        TypeX::use(nullptr, nullptr);
        VisionX::use(nullptr);
        services.reset();
        RealPage::TearDown();
    }

    // The picture file opened as a job of its own, once the page holds it (`width` pixels wide).
    std::shared_ptr<Editor> openFile(const fs::path& file, int width) {
        delegate->open_urls({file.string()});
        EXPECT_TRUE(pumpUntil([] { return Editor::all().size() == 1 && Editor::all()[0]->job; }));
        if (Editor::all().empty()) return nullptr;
        auto e = Editor::all()[0];
        EXPECT_TRUE(waitFor(e, "Yusk.state.doc && Yusk.state.doc.width === " + std::to_string(width)));
        return e;
    }
    std::shared_ptr<Editor> open(const Bitmap& picture, const std::string& name) {
        const auto bytes = Img::png(picture);
        EXPECT_TRUE(bytes);
        std::ofstream(home / name, std::ios::binary) << bytes.value_or("");
        return openFile(home / name, picture.w);
    }
    std::string toasts(const std::shared_ptr<Editor>& e) {
        const Dict t = eval(e, "return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent).join(' | ');");
        return t.is_string() ? t.get<std::string>() : "";
    }

    // Types `text` in DejaVu Sans at 64 pixels in black with the text tool pressed near picture point (x, y)
    // and sets it with Ctrl+Enter; answers the picture point pressed once the page holds the new layer.
    std::optional<std::array<double, 2>> typeText(const std::shared_ptr<Editor>& e, double x, double y,
                                                  const std::string& text) {
        eval(e, "document.querySelector('button[data-tool=\"text\"]').click(); return true;");
        // the font menu comes from fontconfig's families, the style from the family's members
        if (!waitFor(e, "document.getElementById('t-font').value === 'DejaVu Sans' && "
                        "document.querySelectorAll('#t-style option').length > 1"))
            return std::nullopt;
        eval(e, R"(for (const [id, v] of [['t-size', '64'], ['t-color', '#000000']]) {
  const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true }));
}
return true;)");
        const Dict layers = eval(e, "return Yusk.state.doc.layers.length;");
        if (!layers.is_number_integer()) return std::nullopt;
        const Dict press = eval(e, textPress(x, y));
        if (!press.is_array() || press.size() != 2) return std::nullopt;
        if (!waitFor(e, "!document.getElementById('text-edit').hidden && document.activeElement.id === 'text-edit'"))
            return std::nullopt;
        eval(e, "const box = document.getElementById('text-edit'); box.value = " + Dict(text).dump() + R"(;
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
return true;)");
        if (!waitFor(e, "Yusk.state.doc.layers.length === " + std::to_string(layers.get<int>() + 1))) {
            ADD_FAILURE() << "no text layer: " << toasts(e);
            return std::nullopt;
        }
        return std::array<double, 2>{press[0], press[1]};
    }
    // The active layer's text settings, place, size, coverage and colours.
    Dict textLayer(const std::shared_ptr<Editor>& e) {
        return eval(e, R"(const l = Yusk.state.doc.active, t = l.text;
const img = l.surface.getImageData(0, 0, l.surface.width, l.surface.height).data;
const alpha = [], rgb = new Set();
for (let i = 0; i < img.length; i += 4) {
  alpha.push(img[i + 3]);
  if (img[i + 3]) rgb.add(`${img[i]},${img[i + 1]},${img[i + 2]}`);
}
return { name: l.name, x: l.x, y: l.y, w: l.surface.width, h: l.surface.height, s: t.s, family: t.family,
  ox: t.ox, oy: t.oy, d: t.d, alpha, rgb: [...rgb] };)");
    }
    // A text layer of `text` in DejaVu Sans at 64 pixels: its pixels against cairo's fill of the outline it
    // keeps and against Pango's setting of the same text (the same glyphs, kerned alike, lines as far apart).
    static void expectSetAsPangoSetsIt(const Dict& layer, const std::string& text) {
        SCOPED_TRACE(text);
        EXPECT_EQ(layer["s"], text);
        const int w = layer["w"], h = layer["h"];
        const auto alpha = layer["alpha"].get<std::vector<uint8_t>>();
        ASSERT_EQ(alpha.size(), size_t(w) * size_t(h));
        const Agreement fill = agreement(alpha, cairoFill(layer["d"], w, h));
        std::printf("page fill against cairo: mean %.3f/255, overlap %.4f, ink %.4f\n", fill.meanDiff, fill.overlap,
                    fill.inkRatio);
        EXPECT_LT(fill.meanDiff, 1.5);  // measured 0.49
        EXPECT_GT(fill.overlap, 0.96);  // 0.974: edge pixels near half coverage fall either way
        EXPECT_NEAR(fill.inkRatio, 1, 0.01);
        // the same measures as cairo's fill: kerning left out would give a mean of 41, another face above 60
        const Agreement set = agreement(alpha, sd_test::pango_text_coverage(text, "DejaVu Sans", 64, layer["ox"], layer["oy"], w, h));
        std::printf("text layer against Pango: mean %.3f/255, overlap %.4f, ink %.4f\n", set.meanDiff, set.overlap,
                    set.inkRatio);
        EXPECT_LT(set.meanDiff, 1.5);
        EXPECT_GT(set.overlap, 0.96);
        EXPECT_NEAR(set.inkRatio, 1, 0.01);
    }

    std::unique_ptr<platform::GtkServices> services;
    std::unique_ptr<platform::CvVision> vision;
    std::unique_ptr<platform::SystemFonts> fonts;
    std::unique_ptr<platform::TesseractRecognizer> reader;
    std::shared_ptr<OutlineTap> tap = std::make_shared<OutlineTap>();
    fs::path saveDir;
    bool hasDejaVu = false;  // the text tests' font
};

TEST_F(ServicesPage, TypedTextIsSetFromTheSystemsOutlines) {
    if (!hasDejaVu) GTEST_SKIP() << "needs the DejaVu Sans font";
    auto e = open(whitePicture(480, 240), "card.png");
    ASSERT_TRUE(e);
    const auto press = typeText(e, 40, 150, "Wave fi");
    ASSERT_TRUE(press);
    const auto [ox, oy] = *press;
    EXPECT_NEAR(ox, 40, 1);
    EXPECT_NEAR(oy, 150, 1);

    {
        std::lock_guard<std::mutex> hold(tap->lock);
        ASSERT_EQ(tap->requests.size(), 1u);
        ASSERT_EQ(tap->replies.size(), 1u);
        const Dict& item = tap->requests[0]["items"][0];
        EXPECT_EQ(item["s"], "Wave fi");
        EXPECT_EQ(item["size"], 64);
        EXPECT_EQ(item["font"], "DejaVu Sans");
        EXPECT_EQ(item["ps"], "DejaVuSans");  // the Book face, nearest to regular
        const Dict& reply = tap->replies[0];
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        // a path per glyph of the line: W, a, v, e and HarfBuzz's fi ligature; the blank has no outline
        size_t drawn = 0;
        for (const auto& p : reply["paths"][0]) drawn += p.is_string() && !p.get<std::string>().empty();
        EXPECT_EQ(drawn, 5u) << reply.dump();
    }

    const Dict layer = textLayer(e);
    ASSERT_TRUE(layer.is_object());
    EXPECT_EQ(layer["name"], "Wave fi");
    EXPECT_EQ(layer["rgb"], Dict::parse(R"(["0,0,0"])"));
    // the press is the first baseline's start
    EXPECT_EQ(layer["x"].get<double>() + layer["ox"].get<double>(), ox);
    EXPECT_EQ(layer["y"].get<double>() + layer["oy"].get<double>(), oy);
    // the glyphs' box with a pixel of room: from the f's top (0.76 size) to the round letters' overshoot
    // below the baseline (0.014 size); the line's advance is 3.69 sizes, the fi's right side bearing less
    EXPECT_NEAR(layer["oy"].get<double>(), 0.76 * 64 + 1.5, 1.5);
    EXPECT_NEAR(layer["h"].get<double>(), 0.774 * 64 + 2.5, 2);
    EXPECT_NEAR(layer["w"].get<double>(), 3.6 * 64, 0.1 * 64);
    expectSetAsPangoSetsIt(layer, "Wave fi");

    // the picture shows the ink where the glyphs are and nothing elsewhere
    const Dict shown = eval(e, R"(const { drawLayers } = await import('/js/canvas.js');
const d = Yusk.state.doc, c = document.createElement('canvas'); c.width = d.width; c.height = d.height;
const g = c.getContext('2d'); drawLayers(g, d);
const l = d.active, a = l.surface.getImageData(0, 0, l.surface.width, l.surface.height).data;
let best = 0; for (let i = 3; i < a.length; i += 4) if (a[i] > a[best]) best = i;
const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
const k = (best - 3) / 4;
return { ink: px(l.x + k % l.surface.width, l.y + Math.floor(k / l.surface.width)), above: px(l.x + 20, l.y - 20),
  right: px(l.x + l.surface.width + 20, l.y + 10), below: px(l.x + 20, l.y + l.surface.height + 20) };)");
    EXPECT_EQ(shown["ink"], Dict::parse("[0, 0, 0, 255]"));
    for (const char* where : {"above", "right", "below"}) EXPECT_EQ(shown[where], Dict::parse("[255, 255, 255, 255]")) << where;
    EXPECT_EQ(eval(e, "return Yusk.state.history.undoLabel;"), "Add text");

    // a press on the text edits it in place; a second line goes 1.2 sizes below the first, and a press
    // elsewhere sets it
    eval(e, textPress(ox + 30, oy - 20));
    ASSERT_TRUE(waitFor(e, "!document.getElementById('text-edit').hidden && document.getElementById('text-edit').value === 'Wave fi'"));
    eval(e, R"(const box = document.getElementById('text-edit');
box.value = 'Wave fi\nTo'; box.dispatchEvent(new Event('input', { bubbles: true })); return true;)");
    eval(e, textPress(440, 30));
    ASSERT_TRUE(waitFor(e, "Yusk.state.doc.active.text.s === 'Wave fi\\nTo'")) << toasts(e);
    {
        std::lock_guard<std::mutex> hold(tap->lock);
        ASSERT_EQ(tap->requests.size(), 2u);
        EXPECT_EQ(tap->requests[1]["items"].size(), 2u) << "a request item per line";
    }
    const Dict edited = textLayer(e);
    EXPECT_EQ(edited["x"].get<double>() + edited["ox"].get<double>(), ox);
    EXPECT_EQ(edited["y"].get<double>() + edited["oy"].get<double>(), oy);
    EXPECT_NEAR(edited["h"].get<double>(), layer["h"].get<double>() + 1.2 * 64, 2);
    expectSetAsPangoSetsIt(edited, "Wave fi\nTo");
    EXPECT_EQ(eval(e, "return [Yusk.state.doc.layers.length, Yusk.state.history.undoLabel];"), Dict::parse(R"([2, "Edit text"])"));
}

TEST_F(ServicesPage, CopyShapesAsSvgPutsTheOutlineOnTheDisplaysClipboard) {
    if (!hasDejaVu) GTEST_SKIP() << "needs the DejaVu Sans font";
    if (!hasProgram("xclip")) GTEST_SKIP() << "needs xclip";
    auto e = open(whitePicture(240, 120), "note.png");
    ASSERT_TRUE(e);
    ASSERT_TRUE(typeText(e, 20, 90, "Hi"));
    eval(e, "await Yusk.run('text.svg'); return true;");
    EXPECT_EQ(eval(e, "return document.getElementById('st-msg').textContent;"), "The outline is on the clipboard as SVG.")
        << toasts(e);
    // another X client reads both forms while this loop serves the selection
    const auto read = [this](const std::string& target) {
        auto got = std::async(std::launch::async, [target] {
            return sd_test::command_output("timeout 10 xclip -selection clipboard -t " + target + " -o 2>&1");
        });
        EXPECT_TRUE(pumpUntil([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return got.get();
    };
    const std::string svg = read("image/svg+xml");
    EXPECT_EQ(read("UTF8_STRING"), svg);
    const Dict layer = textLayer(e);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(svg, m, std::regex(R"re(<svg xmlns="http://www.w3.org/2000/svg" width="(\d+)" height="(\d+)" viewBox="0 0 \1 \2"><path fill="(#[0-9a-f]{6})" d="([^"]+)"/></svg>)re")))
        << svg;
    EXPECT_EQ(std::stoi(m[1]), layer["w"]);
    EXPECT_EQ(std::stoi(m[2]), layer["h"]);
    EXPECT_EQ(m[3], "#000000");
    EXPECT_EQ(m[4], layer["d"]) << "the outline the layer's pixels were filled from";
}

TEST_F(ServicesPage, CMYKExportsLandInTheSaveFolder) {
    for (const char* program : {"tiffinfo", "exiftool", "/usr/bin/identify", "/usr/bin/convert"})
        if (!hasProgram(program)) GTEST_SKIP() << "needs " << program;
    // a blue disc on white: the paper stays free of ink, the disc is mostly cyan and magenta
    auto e = open(discPicture(160, 120, {255, 255, 255}, {0, 0, 255}, 80, 60, 40), "poster.png");
    ASSERT_TRUE(e);
    const std::string description = ColorX::description(ColorX::profile("generic-cmyk", {}));
    ASSERT_FALSE(description.empty());
    struct Export {
        const char* command;
        const char* file;
        std::vector<std::string> wants;  // in what the file's readers report
    };
    const std::vector<Export> exports = {
        {"save.cmyk.tiff", "poster CMYK.tif",
         {"Photometric Interpretation: separated", "Samples/Pixel: 4", "ICC Profile: <present>", "Compression Scheme: LZW",
          "Image Width: 160 Image Length: 120"}},
        {"save.cmyk.jpeg", "poster CMYK.jpg", {"Colorspace: CMYK", "Profile-icc:", "Quality: 92", "Geometry: 160x120+0+0"}},
    };
    for (const auto& x : exports) {
        SCOPED_TRACE(x.command);
        eval(e, std::string("await Yusk.run('") + x.command + "'); return true;");
        const fs::path file = saveDir / x.file;
        ASSERT_TRUE(fs::exists(file)) << toasts(e);
        EXPECT_NE(toasts(e).find("Exported as " + file.string() + " (" + description + ")."), std::string::npos) << toasts(e);
        const std::string info = sd_test::command_output(
            (std::string(x.file).ends_with(".tif") ? "tiffinfo " : "/usr/bin/identify -verbose ") + quoted(file) + " 2>&1");
        for (const auto& want : x.wants) EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
        EXPECT_EQ(sd_test::command_output("exiftool -s3 -ICC_Profile:ProfileDescription " + quoted(file)), description + "\n");
        // the inks, 0–255, of a paper pixel and of the disc's centre
        const auto inks = [&](int x0, int y0) {
            const std::string txt = sd_test::command_output("/usr/bin/convert " + quoted(file) + " -crop 1x1+" + std::to_string(x0) +
                                                            "+" + std::to_string(y0) + " -depth 8 txt:- 2>&1");
            std::smatch m;
            std::vector<int> v;
            if (std::regex_search(txt, m, std::regex(R"(:\s*\((\d+),(\d+),(\d+),(\d+)\))")))
                for (int i = 1; i <= 4; ++i) v.push_back(std::stoi(m[i]));
            EXPECT_EQ(v.size(), 4u) << txt;
            return v;
        };
        const auto paper = inks(5, 5), disc = inks(80, 60);
        if (paper.size() == 4 && disc.size() == 4) {
            for (int k : paper) EXPECT_LE(k, 3);
            EXPECT_GT(disc[0], 160);  // cyan (measured 224 of 255 in the SWOP profile)
            EXPECT_GT(disc[1], 100);  // magenta (196)
            EXPECT_LT(disc[2], 40);   // no yellow (0)
        }
    }
    EXPECT_EQ(eval(e, "return Yusk.state.history.canUndo;"), false) << "an export leaves the picture as it was";
}

TEST_F(ServicesPage, SelectSubjectSelectsTheDisc) {
    const int w = 400, h = 300;
    auto e = open(discPicture(w, h, {20, 20, 20}, {240, 240, 240}, 260, 120, 60), "disc.png");
    ASSERT_TRUE(e);
    eval(e, "await Yusk.run('select.subject'); return true;");
    ASSERT_TRUE(waitFor(e, "Yusk.state.doc.selection.shapes.length === 1")) << toasts(e);
    const char* kSelection = R"(const d = Yusk.state.doc, s = d.selection.shapes[0], m = d.selection.mask(d.width, d.height);
return { kind: s.kind, w: s.width, h: s.height, box: d.selection.bounds(d.width, d.height),
  at: [[260, 120], [215, 120], [305, 120], [260, 75], [260, 165], [50, 50], [380, 280], [260, 200], [170, 120]]
    .map(([x, y]) => m[y * d.width + x] >= 128) };)";
    const Dict sel = eval(e, kSelection);
    EXPECT_EQ(sel["kind"], "mask");
    EXPECT_EQ(sel["w"], w);
    EXPECT_EQ(sel["h"], h);
    EXPECT_EQ(sel["at"], Dict::parse("[true, true, true, true, true, false, false, false, false]"));
    // the disc's box, 200..320 × 60..180, to a few pixels
    for (const auto& [key, want] : {std::pair{"x", 200}, {"y", 60}, {"w", 120}, {"h", 120}})
        EXPECT_NEAR(sel["box"][key].get<double>(), want, 3) << key << " " << sel["box"].dump();
    EXPECT_EQ(eval(e, "return document.getElementById('st-msg').textContent;"), "The subject is selected.");
    EXPECT_EQ(eval(e, "return Yusk.state.history.undoLabel;"), "Select subject");

    // a plain picture has no subject: the failure is shown and the selection kept
    eval(e, R"(const l = Yusk.state.doc.layers[0], g = l.surface.ctx;
g.fillStyle = '#5a5a5a'; g.fillRect(0, 0, l.surface.width, l.surface.height);
await Yusk.run('select.subject'); return true;)");
    EXPECT_NE(toasts(e).find(Subject::kNoSubject), std::string::npos) << toasts(e);
    EXPECT_EQ(eval(e, kSelection), sel);
}

TEST_F(ServicesPage, SelectPeopleSelectsTheAstronaut) {
    const fs::path photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    if (!fs::exists(photo)) GTEST_SKIP() << photo << " is not installed";
    auto e = openFile(photo, 512);
    ASSERT_TRUE(e);
    eval(e, "await Yusk.run('select.people'); return true;");
    // dlib's face at 179, 83 (88 × 88) seeds the person: the face's middle is selected, the sky is not
    const Dict got = eval(e, R"(const d = Yusk.state.doc, m = d.selection.mask(d.width, d.height);
return { kinds: d.selection.shapes.map((s) => s.kind), status: document.getElementById('st-msg').textContent,
  at: [[223, 127], [5, 5], [506, 5]].map(([x, y]) => m[y * d.width + x] >= 128) };)");
    EXPECT_EQ(got, Dict::parse(R"({"kinds": ["mask"], "status": "1 person is selected.", "at": [true, false, false]})"))
        << toasts(e);
    EXPECT_EQ(eval(e, "return Yusk.state.history.undoLabel;"), "Select people");
}

TEST_F(ServicesPage, StraighteningLevelsATiltedHorizon) {
    const int w = 640, h = 480;
    auto e = open(horizonPicture(w, h, 4), "sea.png");
    ASSERT_TRUE(e);
    // the first row of sea at two columns of the picture as it shows
    const char* kShore = R"(const { drawLayers } = await import('/js/canvas.js');
const d = Yusk.state.doc, c = document.createElement('canvas'); c.width = d.width; c.height = d.height;
const g = c.getContext('2d'); drawLayers(g, d);
return [160, 480].map((x) => { const a = g.getImageData(x, 0, 1, d.height).data;
  for (let y = 0; y < d.height; y++) if (Math.abs(a[4 * y] - 150) < 20 && a[4 * y + 3] === 255) return y; return -1; });)";
    const Dict before = eval(e, kShore);
    EXPECT_NEAR(before[1].get<double>() - before[0].get<double>(), 320 * std::tan(4 * std::numbers::pi / 180), 2);
    eval(e, "await Yusk.run('image.straighten'); return true;");
    const Dict label = eval(e, "return Yusk.state.history.undoLabel;");
    std::smatch m;
    const std::string text = label.is_string() ? label.get<std::string>() : "";
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(Straighten by (\d+\.\d\d)°)"))) << text << " " << toasts(e);
    EXPECT_NEAR(std::stod(m[1]), 4, 0.5);
    const Dict after = eval(e, kShore);
    EXPECT_NEAR(after[1].get<double>(), after[0].get<double>(), 2) << "the shore is level";
    EXPECT_EQ(eval(e, "const d = Yusk.state.doc; return [d.width, d.height, d.layers[0].surface.getImageData(0, 0, 1, 1).data[3]];"),
              Dict::parse("[640, 480, 0]"))
        << "the same size, its corner turned away";
}

}  // namespace services_app
