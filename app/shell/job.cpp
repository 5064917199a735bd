#include "shell/job.h"

#include <stb/stb_image.h>

#include <cstring>
#include <fstream>

namespace talvora {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kChunk = 8 << 20;              // read in pieces of 8 MiB
constexpr int64_t kMaxPictureBytes = 1ll << 30;  // larger files are refused before reading

enum class Kind { Png, Jpeg, Gif, Bmp, Webp, Tiff, Heic, Pdf, Psd, Unknown };

Kind sniff(const std::string& b) {
    auto starts = [&](const char* magic, size_t n, size_t at = 0) {
        return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return Kind::Png;
    if (starts("\xff\xd8\xff", 3)) return Kind::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Kind::Gif;
    if (starts("BM", 2)) return Kind::Bmp;
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Kind::Webp;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return Kind::Tiff;
    if (starts("ftyp", 4, 4) && (starts("heic", 4, 8) || starts("heix", 4, 8) || starts("mif1", 4, 8)))
        return Kind::Heic;
    if (starts("%PDF", 4)) return Kind::Pdf;
    if (starts("8BPS", 4)) return Kind::Psd;
    return Kind::Unknown;
}

const char* mime_of(Kind k) {
    switch (k) {
        case Kind::Png: return "image/png";
        case Kind::Jpeg: return "image/jpeg";
        case Kind::Gif: return "image/gif";
        case Kind::Bmp: return "image/bmp";
        case Kind::Webp: return "image/webp";
        default: return "";
    }
}

uint32_t le24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// Pixel size of a WebP file from its first chunk (lossy VP8, lossless VP8L or extended VP8X).
bool webp_size(const std::string& b, PixelSize& px) {
    if (b.size() < 30) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    if (std::memcmp(p + 12, "VP8X", 4) == 0) {
        px.w = 1 + le24(p + 24);
        px.h = 1 + le24(p + 27);
        return true;
    }
    if (std::memcmp(p + 12, "VP8L", 4) == 0 && p[20] == 0x2f) {
        const uint32_t bits = p[21] | (p[22] << 8) | (p[23] << 16) | (static_cast<uint32_t>(p[24]) << 24);
        px.w = 1 + (bits & 0x3fff);
        px.h = 1 + ((bits >> 14) & 0x3fff);
        return true;
    }
    if (std::memcmp(p + 12, "VP8 ", 4) == 0 && p[23] == 0x9d && p[24] == 0x01 && p[25] == 0x2a) {
        px.w = (p[26] | (p[27] << 8)) & 0x3fff;
        px.h = (p[28] | (p[29] << 8)) & 0x3fff;
        return true;
    }
    return false;
}

// Pixels per inch stored in a PNG pHYs chunk or a JPEG JFIF header; 72 when none is stored.
double stored_ppi(Kind kind, const std::string& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(p[at]) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
    };
    if (kind == Kind::Png) {
        for (size_t at = 8; at + 12 <= b.size();) {
            const uint32_t len = be32(at);
            if (std::memcmp(p + at + 4, "pHYs", 4) == 0 && len == 9 && at + 21 <= b.size()) {
                const uint32_t per_metre = be32(at + 8);
                if (p[at + 16] == 1 && per_metre > 0) return per_metre * 0.0254;
                return 72;
            }
            if (std::memcmp(p + at + 4, "IDAT", 4) == 0) break;
            if (len > b.size()) break;
            at += 12 + static_cast<size_t>(len);
        }
    } else if (kind == Kind::Jpeg && b.size() > 18 && std::memcmp(p + 6, "JFIF", 5) == 0) {
        const int unit = p[13];
        const int x = (p[14] << 8) | p[15];
        if (x > 0 && unit == 1) return x;         // dots per inch
        if (x > 0 && unit == 2) return x * 2.54;  // dots per centimetre
    }
    return 72;
}

std::string not_openable(const std::string& name, Kind kind) {
    switch (kind) {
        case Kind::Tiff: return name + " is a TIFF file; this build of TALVORA cannot open TIFF files yet.";
        case Kind::Heic: return name + " is a HEIC picture; this build of TALVORA cannot open HEIC pictures.";
        case Kind::Pdf: return name + " is a PDF document; this build of TALVORA cannot open PDF documents yet.";
        case Kind::Psd:
            return name + " is a Photoshop document; this build of TALVORA cannot open Photoshop documents yet.";
        default: return name + " is not a picture TALVORA can open.";
    }
}

}  // namespace

std::pair<JobRef, std::optional<std::string>> Job::file(const fs::path& path, const Step& step) {
    const std::string name = path.filename().string();
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (fs::exists(path / "manifest.json", ec))
            return {nullptr, name + " is a TALVORA project; this build cannot open projects yet."};
        return {nullptr, name + " is a folder, not a picture."};
    }
    if (!fs::is_regular_file(path, ec)) return {nullptr, name + " could not be found."};
    const auto size = static_cast<int64_t>(fs::file_size(path, ec));
    if (ec) return {nullptr, name + " could not be read."};
    if (size > kMaxPictureBytes) return {nullptr, name + " is too large to open (more than 1 GB)."};

    std::ifstream in(path, std::ios::binary);
    if (!in) return {nullptr, name + " could not be read."};
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size));
    if (step) step("read", 0, size);
    std::string chunk(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(size, 1))), '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = in.gcount();
        if (got <= 0) break;
        bytes.append(chunk.data(), static_cast<size_t>(got));
        if (static_cast<int64_t>(bytes.size()) > kMaxPictureBytes)
            return {nullptr, name + " is too large to open (more than 1 GB)."};
        if (step) step("read", static_cast<int64_t>(bytes.size()), size);
    }
    if (in.bad()) return {nullptr, name + " could not be read."};

    const Kind kind = sniff(bytes);
    PixelSize px;
    bool sized = false;
    if (kind == Kind::Webp) {
        sized = webp_size(bytes, px);
    } else if (kind == Kind::Png || kind == Kind::Jpeg || kind == Kind::Gif || kind == Kind::Bmp) {
        int w = 0, h = 0, n = 0;
        sized = stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &w, &h, &n) != 0;
        px = {w, h};
    } else {
        return {nullptr, not_openable(name, kind)};
    }
    if (!sized || px.w <= 0 || px.h <= 0) return {nullptr, name + " is damaged or not a picture TALVORA can open."};

    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = name;
    job->mime = mime_of(kind);
    job->ppi = stored_ppi(kind, bytes);
    job->image = std::move(bytes);
    job->imageURL = path;
    job->px = px;
    job->srcPath = path.string();
    return {job, std::nullopt};
}

Dict Job::web() const {
    Dict d{{"ok", true},     {"mode", mode},     {"name", name}, {"tool", tool},
           {"w", px.w},      {"h", px.h},        {"ppi", ppi},   {"basis", basis},
           {"mime", mime},   {"srcPath", srcPath}};
    Dict inf = Dict::object();
    for (const auto& [k, v] : info) inf[k] = v;
    d["info"] = inf;
    if (!image.empty()) d["image"] = "drelm://app/job/image";
    if (mode == "ppt") d["slide"] = Dict{{"pres", pres}, {"slide", slide}, {"shape", shape}};
    if (projectID) d["project"] = "drelm://app/project/";
    if (!psdFiles.empty()) {
        Dict layers = Dict::array();
        for (const auto& [file, _] : psdFiles) layers.push_back("drelm://app/project/" + file);
        d["layers"] = layers;
    }
    if (then) d["then"] = *then;
    return d;
}

}  // namespace talvora
