#include "shell/open_files.h"

#include <algorithm>
#include <cctype>

namespace talvora {

namespace fs = std::filesystem;

const std::vector<std::string>& folder_picture_extensions() {
    static const std::vector<std::string> exts = {"jpg", "jpeg", "png", "tif", "tiff", "heic", "webp", "gif", "bmp"};
    return exts;
}

bool is_folder_picture(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& exts = folder_picture_extensions();
    return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

bool natural_less(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // Compare the runs by value: skip leading zeros, then by length, then digit by digit.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            for (size_t k = 0; k < ie - is; ++k)
                if (a[is + k] != b[js + k]) return a[is + k] < b[js + k];
            i = ie;
            j = je;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    return (a.size() - i) < (b.size() - j);
}

std::vector<fs::path> scan_folder(const fs::path& dir, size_t cap) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return found;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.filename().string().starts_with(".")) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && is_folder_picture(p)) found.push_back(p);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const fs::path& x, const fs::path& y) { return natural_less(x.string(), y.string()); });
    if (found.size() > cap) found.resize(cap);
    return found;
}

std::vector<fs::path> expand_chosen(const std::vector<fs::path>& chosen, bool folders, size_t cap) {
    std::vector<fs::path> files;
    for (const auto& item : chosen) {
        std::error_code ec;
        if (folders && fs::is_directory(item, ec)) {
            for (auto& p : scan_folder(item, cap)) files.push_back(std::move(p));
        } else {
            files.push_back(item);
        }
    }
    return files;
}

std::string open_panel_message(bool as_layers, bool one, const std::string* message) {
    if (message) return *message;
    if (one) return "";
    if (as_layers) return "Choose one or more pictures - each becomes a layer";
    return "Choose one or more pictures - each opens in a tab of its own";
}

Dict tabs_reply(size_t chosen, const std::vector<std::string>& failures) {
    return Dict{{"ok", failures.size() < chosen},
                {"tabs", true},
                {"opened", chosen - std::min(chosen, failures.size())},
                {"failed", failures}};
}

AlertText failures_alert(const std::vector<std::string>& failures) {
    AlertText t;
    t.message = failures.size() == 1 ? "A file could not be opened"
                                     : std::to_string(failures.size()) + " files could not be opened";
    for (size_t i = 0; i < failures.size() && i < 8; ++i) {
        if (i) t.informative += "\n";
        t.informative += failures[i];
    }
    return t;
}

}  // namespace talvora
