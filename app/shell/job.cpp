#include "shell/job.h"

#include "shell/img.h"

#include <stb/stb_image.h>

#include <fstream>

namespace talvora {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kChunk = 8 << 20;              // read in pieces of 8 MiB
constexpr int64_t kMaxPictureBytes = 1ll << 30;  // larger files are refused before reading

using Kind = PictureKind;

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

std::string not_openable(const std::string& name, Kind kind) {
    if (kind == Kind::Unknown) return name + " is not a picture TALVORA can open.";
    return name + " is damaged or not a picture TALVORA can open.";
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

    const Kind kind = Img::kind(bytes);
    if (kind == Kind::Unknown) return {nullptr, not_openable(name, kind)};
    const double stored = Img::ppi(bytes);
    Job::Size px;
    std::string mime = mime_of(kind);
    if (kind == Kind::Png || kind == Kind::Jpeg || kind == Kind::Gif) {
        // Shown by the page as they are: only the size is read.
        int w = 0, h = 0, n = 0;
        if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                   &w, &h, &n))
            return {nullptr, name + " is damaged or not a picture TALVORA can open."};
        px = {double(w), double(h)};
    } else {
        // Everything else reaches the page as PNG (a PDF as its first page, 3000 pixels on its longer side).
        auto decoded = Img::cg(bytes);
        auto encoded = decoded ? Img::png(*decoded) : std::nullopt;
        if (!encoded) return {nullptr, not_openable(name, kind)};
        px = {double(decoded->w), double(decoded->h)};
        bytes = std::move(*encoded);
        mime = "image/png";
    }
    if (px.w <= 0 || px.h <= 0) return {nullptr, name + " is damaged or not a picture TALVORA can open."};

    auto job = std::make_shared<Job>();
    job->mode = "file";
    job->name = name;
    job->mime = mime;
    job->ppi = stored > 0 ? stored : 72;
    job->image = std::move(bytes);
    job->imageURL = path;
    job->px = px;
    job->srcPath = path.string();
    return {job, std::nullopt};
}

Dict Job::web() const {
    Dict d{{"ok", true}, {"mode", mode}, {"name", name}, {"tool", tool}, {"basis", basis}};
    if (!image.empty() || imageURL) {
        d["image"] = "drelm://app/job/image";
        if (!mime.empty()) d["mime"] = mime;
    }
    if (px.w > 0 && px.h > 0) {
        d["w"] = px.w;
        d["h"] = px.h;
    }
    if (ppi > 0) d["ppi"] = ppi;
    Dict inf = Dict::object();
    for (const auto& [k, v] : info) inf[k] = v;
    d["info"] = inf;
    if (then) d["then"] = *then;
    if (projectID) {
        d["project"] = *projectID;
        d["projectBase"] = "drelm://app/project/";
    }
    if (psd) d["psd"] = Dict{{"manifest", *psd}, {"base", "drelm://app/psd/"}};
    if (!psdFiles.empty()) {
        Dict layers = Dict::array();
        for (const auto& [file, bytes] : psdFiles) layers.push_back("drelm://app/psd/" + file);
        d["layers"] = layers;
    }
    return d;
}

}  // namespace talvora
