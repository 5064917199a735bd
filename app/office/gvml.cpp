#include "office/gvml.h"

#include "shell/connector/request.h"
#include "office/zip_package.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <cctype>
#include <memory>

namespace talvora::office {

namespace {

// Bounds the work of one search (ICU's steps of the match engine, roughly milliseconds).
constexpr int32_t kPatternTimeLimit = 2000;

struct Search {
    URegularExpression* re = nullptr;
    UText* ut = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    Search(const std::string& pattern, std::string_view text) {
        re = uregex_openC(pattern.c_str(), 0, nullptr, &status);
        ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
        if (U_SUCCESS(status)) uregex_setUText(re, ut, &status);
        if (U_SUCCESS(status)) uregex_setTimeLimit(re, kPatternTimeLimit, &status);
    }
    ~Search() {
        if (re) uregex_close(re);
        if (ut) utext_close(ut);
    }
    bool next() { return U_SUCCESS(status) && uregex_findNext(re, &status) && U_SUCCESS(status); }
    // The native (UTF-8 byte) range of group `g`; start -1 when it took no part.
    std::pair<int64_t, int64_t> range(int32_t g) {
        return {uregex_start64(re, g, &status), uregex_end64(re, g, &status)};
    }
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string extension_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(path.substr(dot + 1));
}

// The target of the last relationship whose id is `id` (of the last one that has a target, with
// `with_target`), resolved against `folder`; none when there is none or it leaves the package.
std::optional<std::string> target_of(const std::string& rels, const std::string& id, const std::string& folder,
                                     bool with_target = false) {
    std::optional<std::string> target;
    bool found = false;
    for (const std::string& element : GVML::all(R"re(<Relationship\b[^>]*>)re", rels)) {
        if (GVML::first(R"re(Id="([^"]+)")re", element) != id) continue;
        auto t = GVML::first(R"re(Target="([^"]+)")re", element);
        if (with_target && !t) continue;
        found = true;
        target = std::move(t);
    }
    if (!found || !target || target->empty() || target->front() == '/') return std::nullopt;
    return ZipPackage::normalise(folder.empty() ? *target : folder + "/" + *target);
}

double crop_value(const std::optional<std::string>& tag, const char* name) {
    if (!tag) return 0;
    const auto v = GVML::first(std::string("\\b") + name + R"re(="(-?\d+)")re", *tag);
    if (!v) return 0;
    try {
        return std::stod(*v);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

namespace GVML {

std::optional<std::string> first(const std::string& pattern, std::string_view text) {
    Search s(pattern, text);
    if (!s.next()) return std::nullopt;
    const int32_t groups = uregex_groupCount(s.re, &s.status);
    const auto [start, end] = s.range(groups > 0 ? 1 : 0);
    if (U_FAILURE(s.status) || start < 0 || end < start) return std::nullopt;
    return std::string(text.substr(size_t(start), size_t(end - start)));
}

std::vector<std::string> all(const std::string& pattern, std::string_view text) {
    std::vector<std::string> out;
    Search s(pattern, text);
    while (s.next()) {
        const auto [start, end] = s.range(0);
        if (U_FAILURE(s.status) || start < 0) break;
        out.emplace_back(text.substr(size_t(start), size_t(end - start)));
    }
    return out;
}

int64_t size(const std::filesystem::path& file) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file, ec);
    return ec ? 0 : int64_t(n);
}

std::optional<GvmlPicture> parse(std::string_view bytes) {
    const auto pkg = ZipPackage::open(bytes);
    if (!pkg) return std::nullopt;
    const ZipPackage::Entry* drawing = nullptr;
    for (const auto& e : pkg->files()) {
        if (e.name.find("drawings/") != std::string::npos && e.name.size() >= 4 &&
            e.name.compare(e.name.size() - 4, 4, ".xml") == 0 && e.name.find("_rels") == std::string::npos) {
            drawing = &e;
            break;
        }
    }
    if (!drawing) return std::nullopt;
    const auto xml = pkg->read(drawing->name);
    if (!xml || !is_utf8_text(*xml)) return std::nullopt;
    const std::string folder = folder_of(drawing->name);
    const std::string file = drawing->name.substr(folder.empty() ? 0 : folder.size() + 1);
    std::string rels;
    if (auto r = pkg->read(folder + "/_rels/" + file + ".rels"); r && is_utf8_text(*r)) rels = std::move(*r);

    std::optional<std::string> picture;
    if (const auto id = first(R"re(<a:blip\b[^>]*r:embed="([^"]+)")re", *xml)) {
        const auto target = target_of(rels, *id, folder);
        if (target && pkg->find(*target)) picture = target;
    }
    if (!picture) {
        const ZipPackage::Entry* largest = nullptr;
        for (const auto& e : pkg->files())
            if (e.name.find("media/") != std::string::npos && (!largest || e.size > largest->size)) largest = &e;
        if (!largest) return std::nullopt;
        picture = largest->name;
    }
    auto data = pkg->read(*picture);
    if (!data) return std::nullopt;

    GvmlPicture out;
    out.data = std::move(*data);
    out.ext = extension_of(*picture);
    const auto crop = first(R"re((<a:srcRect\b[^>]*>))re", *xml);
    out.srcRect = {crop_value(crop, "l"), crop_value(crop, "t"), crop_value(crop, "r"), crop_value(crop, "b")};
    if (const auto id = first(R"re(svgBlip\b[^>]*r:embed="([^"]+)")re", *xml)) {
        if (const auto target = target_of(rels, *id, folder, true)) out.svg = pkg->read(*target);
    }
    return out;
}

}  // namespace GVML

}  // namespace talvora::office
