/*
 * Builds a one-page PDF in memory from a stack of layers and saves it. A first pass over the
 * nested records finds each record's section and the group that holds it; a second adds the PDF
 * objects and collects drawing operators and layer-panel entries for each group level. Objects 1
 * to 4 (catalog, page tree, page, content) are reserved at the start and filled last, since they
 * name resources known only after that pass. Serialising then numbers the objects by position and
 * records their byte offsets, so the document information has to be added last.
 */
#include "documents/layered/layered_pdf.h"

#include "documents/layered/bytes.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_writer.h"
#include "shell/base/atomic_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

namespace talvora::LayersFile {

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string text = buf;
    // "%.3f" always gives a point, so only the fraction's zeros (and then the point) can go.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        // 100 prints as "100.000"; the loop stops at the point, which goes here, so the zeros of
        // the whole part survive.
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string pdfText(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "<FEFF";
    for (const char16_t unit : PSD::utf16(utf8)) {
        // Takes the code unit four bits at a time from the top: "A" is U+0041 and gives 0, 0, 4,
        // 1, so the whole string reads <FEFF0041>.
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    }
    out += '>';
    return out;
}

Bytes zlib(std::span<const uint8_t> data) {
    Bytes out = PSD::deflate(data);
    // A zlib stream has a header and a checksum even for no data, so an empty result can only mean
    // failure.
    if (out.empty()) throw std::bad_alloc();
    return out;
}

std::string_view pdfBlendName(std::string_view page_blend) {
    for (const auto& pair : pdfBlend) {
        if (pair.page == page_blend) return pair.pdf;
    }
    return "Normal";
}

namespace {

// The numbered objects of one file: object n is objects[n - 1].
struct PdfObjects {
    std::vector<Bytes> objects;

    static Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
    // The dictionary must already state the length of the data as passed in; the line break before
    // "endstream" is not part of that length.
    static Bytes stream(std::string_view dictionary, const Bytes& data) {
        Bytes out = text(dictionary);
        PSD::W w(std::move(out));
        w.str("\nstream\n");
        w.bytes(data);
        w.str("\nendstream");
        return std::move(w.d);
    }
    // Returns the object's number, which is the new count: with four numbers reserved, the first
    // object added is 5.
    int add(Bytes object) {
        objects.push_back(std::move(object));
        return static_cast<int>(objects.size());
    }
    // The number must already exist, either reserved or returned by add; nothing is grown here.
    void set(int number, Bytes object) { objects[static_cast<size_t>(number) - 1] = std::move(object); }

    // Header, the objects in number order, the cross-reference table and the trailer (the last object
    // is the document information).
    Bytes serialise() const {
        PSD::W out;
        // The second line is a PDF comment of bytes above 127, which tells transfer programs to
        // treat the file as binary.
        out.str("%PDF-1.6\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects.size(); ++i) {
            // Taken before the object's own header is written, because the cross-reference table
            // must point at the first digit of "n 0 obj".
            offsets.push_back(out.d.size());
            out.str(std::to_string(i + 1) + " 0 obj\n");
            out.bytes(objects[i]);
            out.str("\nendobj\n");
        }
        const size_t xref = out.d.size();
        const size_t n = objects.size();
        // The count is one more than the objects, for entry 0, the head of the free list.
        out.str("xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f \n");
        for (const size_t offset : offsets) {
            char line[32];
            // An entry is exactly 20 bytes, with the space before the line break counted, since
            // readers find entry n by multiplication.
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            out.str(line);
        }
        out.str("trailer\n<< /Size " + std::to_string(n + 1) + " /Root 1 0 R /Info " + std::to_string(n) +
                " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
        return std::move(out.d);
    }
};

// Turns object numbers into a reference list: 5 and 8 give "5 0 R 8 0 R".
std::string pdf_refs(const std::vector<int>& numbers) {
    std::string out;
    for (const int n : numbers) {
        if (!out.empty()) out += ' ';
        out += std::to_string(n) + " 0 R";
    }
    return out;
}

// The section a placed record is written with: its own, or the layer's ("s" in its name's settings first).
int section_of(const PSD::Layer& layer, int placed) {
    if (placed >= 0) return placed;
    const auto settings = PSD::meta(layer.name).first;
    const auto it = settings.find("s");
    if (it != settings.end() && it->is_number()) {
        const double v = std::trunc(it->get<double>());
        // The range test keeps the conversion to int defined; infinite, not-a-number or huge
        // settings give -1, and a fraction is cut off, so 2.9 counts as 2.
        return std::isfinite(v) && std::abs(v) < 1e9 ? static_cast<int>(v) : -1;
    }
    return layer.section;
}

// What one level of groups has drawn so far: its content and its entries of the layer panel, bottom first.
struct Level {
    std::string content;
    std::vector<std::string> order;
};

// Levels collect entries in drawing order, while a viewer lists them from the top, so the list is
// joined backwards.
std::string top_first(const std::vector<std::string>& order) {
    std::string out;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!out.empty()) out += ' ';
        out += *it;
    }
    return out;
}

}  // namespace

Bytes pdf(int w, int h, std::span<const PSD::Layer> layers, double ppi, std::string_view title) {
    // Points for one pixel, at 72 points an inch: 144 pixels per inch gives 0.5, so 1,000 pixels
    // become 500 points. The floor of 1 also rules out a division by zero.
    const double s = 72 / (std::isfinite(ppi) ? std::max(ppi, 1.0) : 1.0);
    // A side of zero or less makes this 0, and the loop below then skips every pixel layer.
    const size_t canvas = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;

    PdfObjects file;
    // Reserves numbers 1 to 4 so that the fixed references between catalog, page tree, page and
    // content hold whatever is added later.
    file.objects.resize(4);
    std::string images, states, groups;
    std::vector<int> all_groups, hidden_groups;
    int drawn = 0, folders = 0;

    // Every record with its section, and the group record that holds it (an index into `placed`).
    const auto placed = PSD::nesting(layers);
    // A placed index outside the layers reads as this group end marker, so both passes can treat
    // all records alike. It is static because layer_at hands out a reference to it.
    static const PSD::Layer marker{.section = PSD::kGroupEnd};
    auto layer_at = [&](size_t k) -> const PSD::Layer& {
        return placed[k].first < layers.size() ? layers[placed[k].first] : marker;
    };
    std::vector<int> sections(placed.size());
    std::vector<int> holder(placed.size(), -1);
    {
        // Records run bottom first, so a group's end marker comes before its members and the group
        // record after them. For end, A, B, group at 0 to 3, the marker opens a list, A and B join
        // it, and record 3 becomes the holder of 1 and 2. The group itself then joins the list
        // around it, if there is one.
        std::vector<std::vector<size_t>> open;
        for (size_t k = 0; k < placed.size(); ++k) {
            sections[k] = section_of(layer_at(k), placed[k].second);
            if (sections[k] == PSD::kGroupEnd) {
                open.emplace_back();
                continue;
            }
            if (sections[k] == PSD::kOpenGroup || sections[k] == PSD::kClosedGroup) {
                if (!open.empty()) {
                    for (size_t c : open.back()) holder[c] = static_cast<int>(k);
                    open.pop_back();
                }
            }
            if (!open.empty()) open.back().push_back(k);
        }
    }
    // A group's opacity scales its layers'; a hidden group switches its members off with it.
    auto opacity_of = [&](size_t k) {
        double o = std::clamp(layer_at(k).opacity, 0.0, 1.0);
        // Walks outwards through the enclosing groups: a layer at 0.5 in a group at 0.8 draws at
        // 0.4. A holder comes later in the list than its members, so the walk ends.
        for (int g = holder[k]; g >= 0; g = holder[static_cast<size_t>(g)]) o *= std::clamp(layer_at(static_cast<size_t>(g)).opacity, 0.0, 1.0);
        return o;
    };

    // Level 0 is the page itself; an end marker opens a level and the matching group record closes
    // it.
    std::vector<Level> levels(1);
    for (size_t k = 0; k < placed.size(); ++k) {
        const PSD::Layer& layer = layer_at(k);
        const int section = sections[k];
        if (section == PSD::kGroupEnd) {
            levels.emplace_back();
            continue;
        }
        if (section == PSD::kOpenGroup || section == PSD::kClosedGroup) {
            if (levels.size() == 1) continue;  // no end marker below it: a group record without members
            Level inner = std::move(levels.back());
            levels.pop_back();
            const std::string display = PSD::meta(layer.name).second;
            // Folders and drawn layers count separately, and the prefixes "og" and "oc" keep their
            // resource names apart.
            const std::string ks = std::to_string(folders++);
            const std::string name = display.empty() ? "Group " + ks : display;
            const int group = file.add(PdfObjects::text("<< /Type /OCG /Name " + pdfText(name) + " >>"));
            groups += "/og" + ks + " " + std::to_string(group) + " 0 R ";
            all_groups.push_back(group);
            if (!layer.visible) hidden_groups.push_back(group);
            // The members' operators sit between the group's BDC and EMC, which is what makes
            // switching the group off hide them too.
            levels.back().content += "/OC /og" + ks + " BDC\n" + inner.content + "EMC\n";
            std::string entry = std::to_string(group) + " 0 R";
            // In the panel's order array, an array right after a group's reference lists that
            // group's children.
            if (!inner.order.empty()) entry += " [" + top_first(inner.order) + "]";
            levels.back().order.push_back(std::move(entry));
            continue;
        }
        if (section != PSD::kPixelLayer || canvas == 0 || layer.rgba.size() != canvas * 4) continue;
        // The box comes from the layer's own alpha, before the mask, so masking can still leave
        // transparent edges inside the cropped image.
        const std::optional<PSD::Box> found = PSD::bounds(layer.rgba, w, h);
        if (!found) continue;
        const PSD::Box box = *found;
        // Counted only for layers that are drawn, so skipped ones leave no gaps in the resource
        // names or the fallback names.
        const int k_layer = drawn++;
        const std::string ks = std::to_string(k_layer);

        const int bw = box.width(), bh = box.height();
        Bytes colour(static_cast<size_t>(bw) * bh * 3), alpha(static_cast<size_t>(bw) * bh);
        const uint8_t* mask = layer.mask && layer.maskOn && layer.mask->size() == canvas ? layer.mask->data() : nullptr;
        for (int y = 0; y < bh; ++y) {
            for (int x = 0; x < bw; ++x) {
                // One index runs over the full canvas, the other over the cropped image.
                const size_t at = static_cast<size_t>(box.top + y) * w + (box.left + x);
                const uint8_t* p = &layer.rgba[at * 4];
                const size_t to = static_cast<size_t>(y) * bw + x;
                std::copy(p, p + 3, &colour[to * 3]);
                // The mask scales the alpha, rounded down: alpha 200 under mask 128 gives 25,600 /
                // 255, stored as 100.
                alpha[to] = mask ? static_cast<uint8_t>(p[3] * mask[at] / 255) : p[3];
            }
        }

        const std::string display = PSD::meta(layer.name).second;
        const std::string name = display.empty() ? "Layer " + std::to_string(k_layer + 1) : display;
        const int group = file.add(PdfObjects::text("<< /Type /OCG /Name " + pdfText(name) + " >>"));
        const std::string size = " /Width " + std::to_string(bw) + " /Height " + std::to_string(bh);
        const Bytes packed_alpha = zlib(alpha);
        // The soft mask is added before the colour image because the image's dictionary has to
        // give its number.
        const int soft = file.add(PdfObjects::stream(
            "<< /Type /XObject /Subtype /Image" + size +
                " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                std::to_string(packed_alpha.size()) + " >>",
            packed_alpha));
        // Frees the plain alpha before the colour is compressed, which lowers the peak memory.
        alpha = {};
        const Bytes packed_colour = zlib(colour);
        const int image = file.add(PdfObjects::stream(
            "<< /Type /XObject /Subtype /Image" + size +
                " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /SMask " + std::to_string(soft) +
                " 0 R /Length " + std::to_string(packed_colour.size()) + " >>",
            packed_colour));
        // Group opacity is multiplied into each layer here, since the groups themselves only wrap
        // content and set no graphics state.
        const std::string o = num(opacity_of(k));
        const int state = file.add(PdfObjects::text("<< /Type /ExtGState /ca " + o + " /CA " + o + " /BM /" +
                                                    std::string(pdfBlendName(layer.blend)) + " >>"));

        images += "/im" + ks + " " + std::to_string(image) + " 0 R ";
        states += "/gs" + ks + " " + std::to_string(state) + " 0 R ";
        groups += "/oc" + ks + " " + std::to_string(group) + " 0 R ";
        // An image fills the unit square, so the matrix scales it to its size in points and moves
        // it into place. PDF measures upwards from the page's bottom: with h 100, box.bottom 80
        // and s 0.5, the lower edge lies at 50 - 40 = 10 points. The q and Q pair keeps the matrix
        // and graphics state from reaching the next layer.
        levels.back().content += "/OC /oc" + ks + " BDC q /gs" + ks + " gs " + num(bw * s) + " 0 0 " + num(bh * s) + " " +
                                 num(box.left * s) + " " + num(h * s - box.bottom * s) + " cm /im" + ks + " Do Q EMC\n";
        levels.back().order.push_back(std::to_string(group) + " 0 R");
        all_groups.push_back(group);
        if (!layer.visible) hidden_groups.push_back(group);
    }
    // End markers without their group: their layers stay at the level below.
    while (levels.size() > 1) {
        // Working from the innermost level outwards and appending keeps the drawing order, as an
        // inner level's content came after what the level below already holds.
        Level inner = std::move(levels.back());
        levels.pop_back();
        levels.back().content += inner.content;
        for (auto& entry : inner.order) levels.back().order.push_back(std::move(entry));
    }
    const std::string content = levels[0].content;

    const Bytes packed_content = zlib(PdfObjects::text(content));
    file.set(4, PdfObjects::stream("<< /Length " + std::to_string(packed_content.size()) + " /Filter /FlateDecode >>",
                                   packed_content));
    // The resource names listed here must match those used in the content stream, or the viewer
    // finds no image, state or group for them.
    file.set(3, PdfObjects::text("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(w * s) + " " + num(h * s) +
                                 "] /Resources << /XObject << " + images + ">> /ExtGState << " + states +
                                 ">> /Properties << " + groups + ">> >> /Contents 4 0 R >>"));
    file.set(2, PdfObjects::text("<< /Type /Pages /Kids [3 0 R] /Count 1 >>"));
    // Each group goes into exactly one of the ON and OFF lists, while the catalog's OCGs array has
    // to hold them all.
    std::vector<int> shown;
    for (const int g : all_groups) {
        if (std::find(hidden_groups.begin(), hidden_groups.end(), g) == hidden_groups.end()) shown.push_back(g);
    }
    file.set(1, PdfObjects::text("<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [" + pdf_refs(all_groups) +
                                 "] /D << /Name (Layers) /Order [" + top_first(levels[0].order) + "] /ON [" + pdf_refs(shown) +
                                 "] /OFF [" + pdf_refs(hidden_groups) + "] >> >> /PageMode /UseOC >>"));
    // Has to stay the last object added, because the trailer's /Info entry uses the object count
    // as its number.
    file.add(PdfObjects::text("<< /Title " + pdfText(title) + " /Producer (TALVORA) /Creator (TALVORA Layers) >>"));
    return file.serialise();
}

std::optional<std::string> savePdf(const std::filesystem::path& target, int w, int h,
                                   std::span<const PSD::Layer> layers, double ppi, std::string_view title) {
    if (w <= 0 || h <= 0 || w > kMaxPdfSide || h > kMaxPdfSide) {
        return "A layered PDF holds pictures of 1 to 30,000 pixels a side.";
    }
    const size_t canvas = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (const PSD::Layer& layer : layers) {
        // The drawing code would leave such a mask out without a word; a save refuses instead.
        if (layer.mask && layer.mask->size() != canvas) return "A layer mask does not match the canvas size.";
    }
    // Written as a negated test so that a value that is not a number fails as well. A resolution
    // between 0 and 1 passes and is drawn as 1.
    if (!(ppi > 0) || !std::isfinite(ppi)) return "The resolution must be a positive number of pixels per inch.";
    // Pixel buffers and compressed streams are all held in memory at once with the file, so
    // running out is reported as a sentence rather than thrown to the caller.
    try {
        const Bytes file = pdf(w, h, layers, ppi, title);
        return write_atomically(target, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    } catch (const std::bad_alloc&) {
        return "There is not enough memory to write the PDF.";
    }
}

}  // namespace talvora::LayersFile
