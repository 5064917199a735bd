#include "services/files/pictures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <memory>
#include <sstream>
#include <thread>

#include <libxml/parser.h>

#include "documents/colour/colour.h"
#include "platform/main_queue.h"
#include "shell/base/args.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/base/platform_words.h"
#include "shell/base/read_file.h"
#include "shell/img.h"
#include "shell/pictures/png_rows.h"
#include "shell/pictures/tiff_memory.h"

namespace talvora::FileX {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void inBackground(std::function<Dict()> work, Reply reply) {
    std::thread([work = std::move(work), reply = std::move(reply)] { reply(work()); }).detach();
}

// ---- file.list

// Whether an entry is a picture this listing counts: a regular file (links are not followed) whose
// extension is one of the picture extensions.
bool countsAsPicture(const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() != fs::file_type::regular) return false;
    std::string ext = entry.path().extension().string();
    if (ext.size() < 2) return false;
    return imageExts().count(lowerAscii(ext.substr(1))) > 0;
}

Dict listEntry(const fs::directory_entry& entry, const std::string& base) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    const std::string resolved = fs::weakly_canonical(entry.path(), ec).string();
    std::string rel = name;
    if (!ec && resolved.size() > base.size() + 1 && resolved.compare(0, base.size() + 1, base + "/") == 0)
        rel = resolved.substr(base.size() + 1);
    const auto size = entry.file_size(ec);
    return Dict{{"path", entry.path().string()}, {"name", name}, {"rel", rel}, {"size", ec ? 0 : size}};
}

// ---- file.read

// Whether the header names a size of at least one pixel and at most `Img::kMaxPixels`.
bool sizeFits(std::string_view bytes) {
    const std::optional<Img::Size> size = Img::size(bytes);
    return size && size->w > 0 && size->h > 0 && size->w * size->h <= Img::kMaxPixels;
}

// Whether a file's first bytes may be those of a picture: a file whose extension names a kind with a
// signature must begin with a picture's signature (a PDF or Illustrator file with a PDF's).
// Kinds without a signature (TGA and others the decoder knows) are left to the decoding.
bool looksLikePicture(std::string_view head, const std::string& ext) {
    static const std::set<std::string, std::less<>> signed_ = {"png", "jpg", "jpeg", "gif", "bmp",  "webp", "tif",
                                                               "tiff", "heic", "heif", "psd", "pdf", "ai"};
    const std::string e = lowerAscii(ext);
    const PictureKind k = Img::kind(head);
    if (e == "pdf" || e == "ai") return k == PictureKind::Pdf;
    // A PNG's and a GIF's size is in their first bytes.
    if (k == PictureKind::Png || k == PictureKind::Gif) return sizeFits(head);
    if ((e == "heic" || e == "heif") && head.size() >= 8 && head.substr(4, 4) == "ftyp") return true;
    return !signed_.count(e) || (k != PictureKind::Unknown && k != PictureKind::Pdf);
}

// The media type of bytes the page shows untouched: a PNG, JPEG or GIF whose extension says so too and
// whose header gives a size the page can take.
const char* passedThrough(std::string_view bytes, const std::string& ext) {
    const std::string e = lowerAscii(ext);
    const PictureKind k = Img::kind(bytes);
    if (!sizeFits(bytes)) return nullptr;
    if (e == "png" && k == PictureKind::Png) return "image/png";
    if ((e == "jpg" || e == "jpeg") && k == PictureKind::Jpeg) return "image/jpeg";
    if (e == "gif" && k == PictureKind::Gif) return "image/gif";
    return nullptr;
}

bool isPassThroughName(const std::string& ext) {
    const std::string e = lowerAscii(ext);
    return e == "png" || e == "jpg" || e == "jpeg" || e == "gif";
}

// ---- file.tiff

// Whether the text is a well-formed XMP packet: XML (no network, no entity substitution) whose root
// element is the XMP wrapper or an RDF description.
bool wellFormedXmp(const std::string& xmp) {
    static std::once_flag ready;
    std::call_once(ready, [] { xmlInitParser(); });
    if (xmp.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
    xmlDocPtr doc = xmlReadMemory(xmp.data(), static_cast<int>(xmp.size()), "xmp.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    const xmlNode* root = xmlDocGetRootElement(doc);
    bool ok = false;
    if (root && root->ns && root->ns->href) {
        const std::string ns = reinterpret_cast<const char*>(root->ns->href);
        const std::string name = reinterpret_cast<const char*>(root->name);
        ok = (name == "xmpmeta" && ns == "adobe:ns:meta/") ||
             (name == "RDF" && ns == "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
    }
    xmlFreeDoc(doc);
    return ok;
}

std::optional<std::string> profileBytes(const std::string& icc) {
    const ColorX::Profile p = ColorX::profile(icc == "p3" ? "p3" : "srgb", std::nullopt);
    return p ? ColorX::bytes(p) : std::nullopt;
}

}  // namespace

const std::set<std::string, std::less<>>& imageExts() {
    static const std::set<std::string, std::less<>> exts = {"jpg", "jpeg", "png",  "gif", "tif", "tiff", "webp", "heic",
                                                           "heif", "bmp", "psd", "avif", "jp2", "tga", "exr",  "ico"};
    return exts;
}

int naturalCompare(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const char x = lowerChar(a[i]), y = lowerChar(b[j]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

Dict list(const Dict& args) {
    const std::optional<std::string> dir = Args::location(args, "dir");
    if (!dir) return fail(kNoFolder);
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return fail(kFolderGone);
    const bool recursive = Args::flag(args, "recursive");
    // The folder itself must open; unreadable folders inside it are passed over.
    fs::directory_iterator probe(*dir, ec);
    if (ec) return fail(kFolderUnreadable);
    fs::recursive_directory_iterator walk(*dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return fail(kFolderUnreadable);
    const std::string base = fs::weakly_canonical(*dir, ec).string();
    // The first `kListCap` pictures in the order shown, whatever the walk's order: a heap keeps the
    // least so far (by relative path, then by walk order), its greatest on top.
    struct Found {
        fs::directory_entry entry;
        std::string key;
        size_t order;
    };
    const auto before = [](const Found& x, const Found& y) {
        const int c = naturalCompare(x.key, y.key);
        return c != 0 ? c < 0 : x.order < y.order;
    };
    std::vector<Found> kept;
    bool more = false;
    size_t order = 0;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *walk;
        // Hidden items are skipped, folders with their insides; without "recursive" no folder is entered.
        const bool hidden = entry.path().filename().string().front() == '.';
        if (hidden || !recursive) walk.disable_recursion_pending();
        if (hidden || !countsAsPicture(entry)) continue;
        kept.push_back({entry, entry.path().lexically_relative(*dir).string(), order++});
        std::push_heap(kept.begin(), kept.end(), before);
        if (kept.size() > kListCap) {
            std::pop_heap(kept.begin(), kept.end(), before);
            kept.pop_back();
            more = true;
        }
    }
    std::sort_heap(kept.begin(), kept.end(), before);
    std::vector<Dict> sorted;
    sorted.reserve(kept.size());
    for (const Found& f : kept) sorted.push_back(listEntry(f.entry, base));
    std::stable_sort(sorted.begin(), sorted.end(), [](const Dict& x, const Dict& y) {
        return naturalCompare(x["rel"].get<std::string>(), y["rel"].get<std::string>()) < 0;
    });
    return Dict{{"ok", true}, {"files", sorted}, {"more", more}};
}

void read(const Dict& args, Reply reply, Editor& editor) {
    const std::string path = Args::text(args, "path").value_or("");
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string name = fs::path(trimmed).filename().string();
    std::weak_ptr<Editor> weak = editor.weak_from_this();
    std::thread([path, name, reply, weak] {
        if (path.empty() || path.front() != '/') return reply(fail(name + " could not be read."));
        std::string ext = fs::path(path).extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        // Only regular files are read (a device or a pipe never ends), only up to the opening limit, and
        // only when their first bytes name a picture.
        ReadFile file = read_regular_file(path, {kMaxReadBytes, true, [&ext](std::string_view head) {
                                                           return looksLikePicture(head, ext);
                                                       }});
        if (file.failure == ReadFile::Failure::TooLarge)
            return reply(fail(name + " is larger than " + size_words(kMaxReadBytes) + ", too large to open here."));
        if (file.failure == ReadFile::Failure::Refused)
            return reply(fail(name + " is not a picture TALVORA can open."));
        if (!file.bytes) return reply(fail(name + " could not be read."));
        std::string bytes = std::move(*file.bytes);
        const double ppi = Img::ppi(bytes);
        std::optional<std::pair<std::string, std::string>> shown;
        // The kinds the page shows as they are move into the blob uncopied; the rest, and those whose
        // bytes do not bear out their name, are decoded (and refused when they do not decode).
        if (const char* mime = passedThrough(bytes, ext)) shown = std::make_pair(std::move(bytes), std::string(mime));
        else shown = Img::forWeb(bytes, isPassThroughName(ext) ? "" : ext);
        if (!shown) return reply(fail(name + " is not a picture TALVORA can open."));
        platform::main_queue().post([shown = std::move(*shown), name, ppi, reply, weak]() mutable {
            auto e = weak.lock();
            if (!e) return reply(fail(name + " could not be read."));
            const std::string url = e->blob(std::move(shown.first), std::move(shown.second));
            reply(Dict{{"ok", true}, {"url", url}, {"name", name}, {"ppi", ppi}});
        });
    }).detach();
}

void release(const Dict& args, Editor& editor) {
    const std::optional<std::string> url = Args::text(args, "url");
    if (!url) return;
    const size_t at = url->find("/tmp/");
    if (at == std::string::npos) return;
    editor.blobs.erase(url->substr(at + 5));
}

void openImages(Reply reply) {
    std::vector<std::shared_ptr<Editor>> tabs;
    for (const auto& e : Editor::all())
        if (e->docOpen) tabs.push_back(e);
    if (tabs.empty()) return reply(Dict{{"ok", true}, {"images", Dict::array()}});
    struct Gathering {
        std::vector<std::optional<Dict>> images;
        size_t waiting = 0;
        Reply reply;
    };
    auto g = std::make_shared<Gathering>();
    g->images.resize(tabs.size());
    g->waiting = tabs.size();
    g->reply = std::move(reply);
    auto answered = [g] {
        if (--g->waiting > 0) return;
        Dict images = Dict::array();
        for (auto& image : g->images)
            if (image) images.push_back(std::move(*image));
        g->reply(Dict{{"ok", true}, {"images", images}});
    };
    for (size_t i = 0; i < tabs.size(); ++i) {
        // A tab without a web view has nothing to hand over.
        if (!tabs[i]->web) {
            answered();
            continue;
        }
        tabs[i]->web->call_async(kFlatScript, Dict::object(), [g, i, answered](platform::ScriptResult r) {
            if (!r.ok) Log::w("image processor: a tab could not hand its picture: " + r.error);
            else if (r.value.is_object()) g->images[i] = std::move(r.value);
            answered();
        });
    }
}

Dict tiff(const Dict& args) {
    const std::optional<std::string> png = Args::bytes(args, "png");
    std::optional<Bitmap> picture;
    if (png) picture = Img::cg(*png);
    if (!picture) return fail(kNoPicture);

    std::optional<std::string> icc;
    if (auto name = Args::filled(args, "icc")) icc = profileBytes(*name);
    double ppi = 72;
    if (auto it = args.find("ppi"); it != args.end() && it->is_number()) ppi = it->get<double>();
    if (!(ppi >= 1)) ppi = 1;
    auto lzw = args.find("lzw");
    const bool compress = !(lzw != args.end() && lzw->is_boolean() && !lzw->get<bool>());
    const std::optional<std::string> copyright = Args::filled(args, "copyright");
    const std::optional<std::string> author = Args::filled(args, "author");
    const std::optional<std::string> xmp = Args::filled(args, "xmp");

    Img::TiffInMemory file("picture.tif");
    TIFF* t = file.tif();
    if (!t) return fail(local_words(kNoTiffWriter));
    const int w = picture->w, h = picture->h;
    const bool alpha = std::any_of(picture->rgba.begin(), picture->rgba.end(), [n = size_t(0)](uint8_t v) mutable {
        return (n++ % 4 == 3) && v != 255;
    });
    const int samples = alpha ? 4 : 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, compress ? COMPRESSION_LZW : COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(ppi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(ppi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (copyright) TIFFSetField(t, TIFFTAG_COPYRIGHT, copyright->c_str());
    if (author) TIFFSetField(t, TIFFTAG_ARTIST, author->c_str());
    if (xmp) {
        TIFFSetField(t, TIFFTAG_SOFTWARE, "TALVORA");
        if (wellFormedXmp(*xmp)) TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp->size()), xmp->data());
    }
    if (icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc->size()), icc->data());

    bool ok = true;
    std::vector<uint8_t> row(static_cast<size_t>(w) * samples);
    for (int y = 0; y < h && ok; ++y) {
        const uint8_t* src = picture->rgba.data() + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < samples; ++c) row[static_cast<size_t>(x) * samples + c] = src[x * 4 + c];
        ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(t) == 1;
    const std::string bytes = file.finish();
    if (!ok) return fail(local_words(kTiffFailed));
    return Dict{{"ok", true}, {"data", base64Encode(bytes)}};
}

HandlerTable pictureHandlers() {
    HandlerTable table;
    table["file.list"] = [](const Dict& args, Reply reply, Editor&) { inBackground([args] { return list(args); }, reply); };
    table["file.read"] = [](const Dict& args, Reply reply, Editor& e) { read(args, reply, e); };
    table["file.release"] = [](const Dict& args, Reply reply, Editor& e) {
        release(args, e);
        reply(Dict{{"ok", true}});
    };
    table["file.openImages"] = [](const Dict&, Reply reply, Editor&) { openImages(reply); };
    table["file.tiff"] = [](const Dict& args, Reply reply, Editor&) {
        inBackground(
            [args] {
                try {
                    return tiff(args);
                } catch (const std::bad_alloc&) {  // a picture too large for this machine's memory
                    return fail(local_words(kTiffFailed));
                }
            },
            reply);
    };
    return table;
}

}  // namespace talvora::FileX
