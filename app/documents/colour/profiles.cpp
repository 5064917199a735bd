#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "documents/colour/colour.h"
#include "shell/base/globals.h"
#include "shell/base/read_file.h"

namespace talvora::ColorX {

namespace {

Profile own(cmsHPROFILE h) {
    if (!h) return {};
    return Profile(h, [](void* p) { cmsCloseProfile(p); });
}

void describe(cmsHPROFILE h, const char* text) {
    if (!h) return;
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

// The parametric curve of sRGB (IEC 61966-2-1).
cmsToneCurve* srgbCurve() {
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

cmsHPROFILE rgbProfile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, cmsToneCurve* curve, const char* name) {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    describe(h, name);
    return h;
}

const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};

cmsHPROFILE builtSRGB() {
    return rgbProfile(kD65, {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}, srgbCurve(),
                      "sRGB IEC61966-2.1");
}
cmsHPROFILE builtP3() {
    return rgbProfile(kD65, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}, srgbCurve(),
                      "Display P3");
}
cmsHPROFILE builtAdobeRGB() {
    return rgbProfile(kD65, {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                      cmsBuildGamma(nullptr, 563.0 / 256.0), "Adobe RGB (1998)");
}
cmsHPROFILE builtAppleRGB() {
    return rgbProfile(kD65, {{0.625, 0.340, 1.0}, {0.280, 0.595, 1.0}, {0.155, 0.070, 1.0}},
                      cmsBuildGamma(nullptr, 1.8), "Apple RGB");
}
cmsHPROFILE builtGray() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    describe(h, "Generic Gray Gamma 2.2 Profile");
    return h;
}
cmsHPROFILE builtLab() {
    cmsHPROFILE h = cmsCreateLab4Profile(nullptr);
    describe(h, "Generic Lab Profile");
    return h;
}

// A fixed id: the first readable file of its list, else the built profile (if any).
struct Named {
    const char* id;
    std::vector<const char*> files;
    cmsHPROFILE (*build)();
};

const std::vector<Named>& namedTable() {
    static const std::vector<Named> table = {
        {"srgb", {"/usr/share/color/icc/colord/sRGB.icc"}, builtSRGB},
        {"p3", {}, builtP3},
        {"adobergb", {"/usr/share/color/icc/colord/AdobeRGB1998.icc"}, builtAdobeRGB},
        {"applergb", {"/usr/share/color/icc/colord/AppleRGB.icc"}, builtAppleRGB},
        {"generic-cmyk", {"/usr/share/color/icc/ghostscript/default_cmyk.icc"}, nullptr},
        {"gray", {}, builtGray},
        {"lab", {}, builtLab},
    };
    return table;
}

Profile named(const std::string& id) {
    for (const Named& n : namedTable()) {
        if (id != n.id) continue;
        for (const char* file : n.files)
            if (Profile p = own(cmsOpenProfileFromFile(file, "r"))) return p;
        return n.build ? own(n.build()) : Profile();
    }
    return {};
}

std::string fourChars(uint32_t sig) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(sig >> (24 - 8 * i));
        if (c >= 0x80) return {};
        s[size_t(i)] = char(c);
    }
    return s;
}

// Bytes 12–15 and 16–19 of a header as text; empty where they are not ASCII.
std::string headerField(const std::array<char, 128>& head, size_t at) {
    std::string s(head.data() + at, 4);
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return {};
    return s;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::function<std::optional<std::string>()>& screenSource() {
    static std::function<std::optional<std::string>()> source;
    return source;
}

std::optional<std::string> screenICC() {
    const auto& source = screenSource();
    return source ? source() : std::nullopt;
}

Profile fromBytes(const std::string& data) {
    if (data.empty()) return {};
    return own(cmsOpenProfileFromMem(data.data(), cmsUInt32Number(data.size())));
}

Profile profile(const std::string& id, const std::optional<std::string>& screen) {
    if (id.empty()) return named("srgb");
    if (id == "screen") {
        if (screen)
            if (Profile p = fromBytes(*screen)) return p;
        return named("p3");
    }
    if (id.front() == '/') {
        const std::optional<std::string> bytes = read_regular_bytes(id, kMaxProfileBytes);
        return bytes ? fromBytes(*bytes) : Profile();
    }
    return named(id);
}

std::string space(const Profile& p) {
    if (!p) return {};
    const std::string s = fourChars(uint32_t(cmsGetColorSpace(p.get())));
    if (s.empty()) return {};
    for (const char* known : {"RGB ", "CMYK", "GRAY", "Lab ", "XYZ "})
        if (s == known) return s;
    return std::string(s.rbegin(), s.rend());
}

int channels(const Profile& p) {
    const std::string s = space(p);
    return s == "CMYK" ? 4 : s == "GRAY" ? 1 : 3;
}

std::string description(const Profile& p) {
    if (!p) return {};
    const cmsUInt32Number n = cmsGetProfileInfoASCII(p.get(), cmsInfoDescription, "en", "US", nullptr, 0);
    if (n <= 1) return {};
    std::string text(n, '\0');
    cmsGetProfileInfoASCII(p.get(), cmsInfoDescription, "en", "US", text.data(), n);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

std::optional<std::string> bytes(const Profile& p) {
    if (!p) return std::nullopt;
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(p.get(), nullptr, &n) || n == 0) return std::nullopt;
    std::string out(n, '\0');
    if (!cmsSaveProfileToMem(p.get(), out.data(), &n)) return std::nullopt;
    out.resize(n);
    return out;
}

// ---- the installed profiles

std::vector<fs::path> systemFolders() {
    std::vector<fs::path> folders = {"/usr/share/color/icc", "/usr/local/share/color/icc"};
    const fs::path home = globals().home;
    if (!home.empty()) {
        folders.push_back(home / ".local/share/icc");
        folders.push_back(home / ".color/icc");
    }
    return folders;
}

std::optional<std::vector<fs::path>>& folderOverride() {
    static std::optional<std::vector<fs::path>> folders;
    return folders;
}

bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Compare the numbers without leading zeros: longer is larger, then digit by digit.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei, j = ej;
            continue;
        }
        const int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb;
        ++i, ++j;
    }
    return a.size() - i < b.size() - j;
}

Dict scan(const std::vector<fs::path>& folders) {
    Dict list = Dict::array();
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            const std::string name = path.filename().string();
            if (!name.empty() && name.front() == '.') {
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            const std::string ext = lower(path.extension().string());
            if ((ext != ".icc" && ext != ".icm") || !it->is_regular_file(ec)) continue;
            // The header decides before the rest is read.
            std::string cls, cs;
            const auto listed = [&](std::string_view head) {
                if (head.size() < 20) return false;
                std::array<char, 128> h{};
                std::copy(head.begin(), head.end(), h.begin());
                cls = headerField(h, 12);
                cs = headerField(h, 16);
                return (cls == "mntr" || cls == "prtr" || cls == "scnr" || cls == "spac") &&
                       (cs == "RGB " || cs == "CMYK" || cs == "GRAY");
            };
            const ReadFile file = read_regular_file(path, {kMaxProfileBytes, true, listed});
            if (!file.bytes) continue;
            const Profile p = fromBytes(*file.bytes);
            if (!p) continue;
            std::string title = description(p);
            if (title.empty()) title = path.stem().string();
            if (title.empty()) continue;
            if (!seen.insert(cs + "|" + title).second) continue;
            list.push_back(Dict{{"id", path.string()}, {"name", title}, {"space", trimmed(cs)}, {"cls", cls}});
        }
    }
    std::vector<Dict> entries(list.begin(), list.end());
    std::stable_sort(entries.begin(), entries.end(), [](const Dict& x, const Dict& y) {
        return naturalLess(x.value("name", std::string()), y.value("name", std::string()));
    });
    return Dict(entries);
}

Dict profiles() {
    static std::once_flag once;
    static Dict listCache;
    std::call_once(once, [] { listCache = scan(folderOverride().value_or(systemFolders())); });
    return Dict{{"ok", true}, {"profiles", listCache}};
}

}  // namespace talvora::ColorX
