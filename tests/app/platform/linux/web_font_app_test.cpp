// Web fonts in the real web view: a font rebuilt from its tables and served under "/font/" loads as a
// web font and lays text out differently from the fallback; a name without a font fails to load.
#include "real_window.h"

#include "shell/web_font.h"

using namespace talvora;

namespace {

class WebFontApp : public window_test::RealWindow {};

TEST_F(WebFontApp, ServedFontLoadsAndRenders) {
    auto ms = WebFont::members("DejaVu Sans Mono");
    if (!ms || ms->empty()) GTEST_SKIP() << "no DejaVu Sans Mono font installed (fonts-dejavu-core)";
    const std::string name = ms->front().postscript;
    Scheme::services().font = [](const std::string& n) { return WebFont::data(n); };
    auto e = openReady();
    const Dict got = eval(e,
        "const f = new FontFace('Served', 'url(drelm://app/font/" + name + ")');"
        "await f.load(); document.fonts.add(f);"
        "const c = document.createElement('canvas').getContext('2d');"
        "c.font = '40px Served'; const served = c.measureText('iiiiWWWW').width;"
        "c.font = '40px serif'; const other = c.measureText('iiiiWWWW').width;"
        "let missing = 'loaded';"
        "try { await new FontFace('Missing', 'url(drelm://app/font/NoSuchFont-Regular)').load(); }"
        "catch (err) { missing = 'error'; }"
        "return [f.status, Math.round(served), served !== other, missing];");
    // A monospaced font: eight glyphs of 1233/2048 em at 40 px.
    EXPECT_EQ(got, Dict::parse(R"(["loaded", 193, true, "error"])")) << got.dump();
    EXPECT_NE(logText().find("font not found: NoSuchFont-Regular"), std::string::npos);
    Scheme::services().font = nullptr;
}

}  // namespace
