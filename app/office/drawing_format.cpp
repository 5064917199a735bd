// LibreOffice's clipboard drawing (flat ODF XML or an ODF package) read into the picture record.
#include "office/gvml.h"

#include "shell/connector/request.h"
#include "office/zip_package.h"
#include "shell/base/base64.h"
#include "shell/img.h"

#include <cmath>
#include <cstdlib>

namespace talvora::office {

namespace {

// A length of ODF ("0.25cm", "3mm", "1in", "12pt", "-0.1cm") in centimetres; none when unreadable.
std::optional<double> odf_length_cm(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text == "auto") return 0.0;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == digits) return std::nullopt;
    const std::string number(text.substr(0, i));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(v)) return std::nullopt;
    const std::string_view unit = text.substr(i);
    const struct {
        std::string_view name;
        double cm;
    } units[] = {{"cm", 1}, {"mm", 0.1}, {"in", 2.54}, {"pt", 2.54 / 72}, {"pc", 2.54 / 6}, {"px", 2.54 / 96}, {"", 1}};
    for (const auto& u : units)
        if (unit == u.name) return v * u.cm;
    return std::nullopt;
}

// The four lengths of `rect(top, right, bottom, left)` (commas or blanks between them), in centimetres.
std::optional<std::array<double, 4>> clip_rect(const std::string& clip) {
    const auto inner = GVML::first(R"re(^\s*rect\(([^)]*)\)\s*$)re", clip);
    if (!inner) return std::nullopt;
    std::array<double, 4> out{};
    size_t n = 0, start = 0;
    const std::string& s = *inner;
    while (start < s.size()) {
        const size_t end = s.find_first_of(", ", start);
        const std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) {
            const auto v = odf_length_cm(part);
            if (!v || n == 4) return std::nullopt;
            out[n++] = *v;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (n != 4) return std::nullopt;
    return out;
}

bool looks_like_svg(std::string_view b) {
    const size_t head = b.find_first_not_of(" \t\r\n");
    if (head == std::string_view::npos) return false;
    b.remove_prefix(head);
    const std::string_view start = b.substr(0, 4096);
    return start.rfind("<svg", 0) == 0 || (start.rfind("<?xml", 0) == 0 && start.find("<svg") != std::string_view::npos);
}

// The picture file's usual extension from its first bytes.
std::string extension_of_bytes(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("\x89PNG\r\n\x1a\n")) return "png";
    if (starts("\xFF\xD8\xFF")) return "jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "gif";
    if (starts("BM")) return "bmp";
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tiff";
    if (starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
    if (looks_like_svg(b)) return "svg";
    return "bin";
}

std::string without_blanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
    return out;
}

// The content of the first element `<name ...>…</name>` at or after `from`: (start tag, body).
std::optional<std::pair<std::string, std::string_view>> element(std::string_view xml, const std::string& name,
                                                                 size_t from = 0) {
    const std::string open = "<" + name;
    for (size_t at = xml.find(open, from); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const size_t after = at + open.size();
        if (after < xml.size() && xml[after] != ' ' && xml[after] != '>' && xml[after] != '/' && xml[after] != '\n' &&
            xml[after] != '\t' && xml[after] != '\r')
            continue;  // a longer name
        const size_t tag_end = xml.find('>', at);
        if (tag_end == std::string_view::npos) return std::nullopt;
        std::string tag(xml.substr(at, tag_end + 1 - at));
        if (xml[tag_end - 1] == '/') return std::make_pair(std::move(tag), std::string_view());
        const size_t close = xml.find("</" + name + ">", tag_end);
        if (close == std::string_view::npos) return std::nullopt;
        return std::make_pair(std::move(tag), xml.substr(tag_end + 1, close - tag_end - 1));
    }
    return std::nullopt;
}

// The `fo:clip` of the graphic style `name`.
std::optional<std::string> style_clip(std::string_view xml, const std::string& name) {
    for (size_t from = 0;;) {
        const auto style = element(xml, "style:style", from);
        if (!style) return std::nullopt;
        if (GVML::first(R"re(style:name="([^"]+)")re", style->first) == name) {
            if (auto clip = GVML::first(R"re(fo:clip="([^"]+)")re", style->first)) return clip;
            return GVML::first(R"re(fo:clip="([^"]+)")re", style->second);
        }
        from = size_t(style->second.data() - xml.data()) + style->second.size();
    }
}

}  // namespace

namespace DrawingFormat {

std::optional<GvmlPicture> parse(std::string_view bytes) {
    std::optional<ZipPackage> pkg;
    std::string text;
    if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        pkg = ZipPackage::open(bytes);
        if (!pkg) return std::nullopt;
        auto content = pkg->read("content.xml");
        if (!content) return std::nullopt;
        text = std::move(*content);
        // Styles may stand in their own part.
        if (auto styles = pkg->read("styles.xml")) text += *styles;
    } else {
        text.assign(bytes);
    }
    if (!is_utf8_text(text)) return std::nullopt;
    const std::string_view xml = text;

    std::optional<std::string> picture, svg;
    std::string frame_tag;
    for (size_t from = 0; !picture && !svg;) {
        const auto frame = element(xml, "draw:frame", from);
        if (!frame) return std::nullopt;
        for (size_t at = 0;;) {
            const auto image = element(frame->second, "draw:image", at);
            if (!image) break;
            std::optional<std::string> data;
            if (const auto inline_data = element(image->second, "office:binary-data"))
                data = base64Decode(without_blanks(inline_data->second));
            else if (const auto href = GVML::first(R"re(xlink:href="([^"]+)")re", image->first); href && pkg)
                if (const auto name = ZipPackage::normalise(*href)) data = pkg->read(*name);
            if (data && !data->empty()) {
                if (looks_like_svg(*data)) {
                    if (!svg) svg = std::move(data);
                } else if (!picture) {
                    picture = std::move(data);
                }
            }
            at = size_t(image->second.data() - frame->second.data()) + image->second.size();
        }
        frame_tag = frame->first;
        from = size_t(frame->second.data() - xml.data()) + frame->second.size();
    }

    GvmlPicture out;
    if (picture) {
        out.data = std::move(*picture);
        out.svg = std::move(svg);
    } else {
        out.data = std::move(*svg);
    }
    out.ext = extension_of_bytes(out.data);

    const auto style = GVML::first(R"re(draw:style-name="([^"]+)")re", frame_tag);
    const auto clip = style ? style_clip(xml, *style) : std::nullopt;
    const auto rect = clip ? clip_rect(*clip) : std::nullopt;
    const auto w = GVML::first(R"re(svg:width="([^"]+)")re", frame_tag);
    const auto h = GVML::first(R"re(svg:height="([^"]+)")re", frame_tag);
    const auto width = w ? odf_length_cm(*w) : std::nullopt;
    const auto height = h ? odf_length_cm(*h) : std::nullopt;
    if (rect && width && height) {
        const auto [top, right, bottom, left] = *rect;
        // The crop is measured on the picture's own size: its pixels at its stored resolution (96 per
        // inch when it stores none, as LibreOffice takes them). A picture that cannot be measured counts
        // as unscaled in its frame.
        double full_w = *width + left + right, full_h = *height + top + bottom;
        if (const auto bitmap = picture ? Img::cg(out.data) : std::nullopt) {
            const double ppi = Img::ppi(out.data) > 0 ? Img::ppi(out.data) : 96;
            full_w = bitmap->w * 2.54 / ppi;
            full_h = bitmap->h * 2.54 / ppi;
        }
        auto part = [](double crop, double full) { return full > 0 ? std::round(crop / full * 100000) : 0.0; };
        out.srcRect = {part(left, full_w), part(top, full_h), part(right, full_w), part(bottom, full_h)};
    }
    return out;
}

}  // namespace DrawingFormat

}  // namespace talvora::office
