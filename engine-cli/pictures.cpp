#include "pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "core/base/text.h"
#include "model_io/writers/staged_file.h"

namespace {

// The file opened for reading when it is a regular file of acceptable size, or -1. Opened without
// blocking, so a FIFO is refused instead of waited on.
int open_regular_file(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kMaxPictureFileBytes) {
        return fd;
    }
    ::close(fd);
    return -1;
}

bool size_accepted(int w, int h) {
    return w >= 1 && h >= 1 && w <= kMaxPictureSide && h <= kMaxPictureSide &&
           static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= kMaxPicturePixels;
}

// The whole file, when it is a regular file of acceptable size.
bool read_regular_file(const std::string& path, std::vector<unsigned char>& bytes) {
    struct stat st {};
    const int fd = open_regular_file(path, st);
    if (fd < 0) return false;
    bool ok = true;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

LoadedPicture::~LoadedPicture() { stbi_image_free(pixels_); }

LoadedPicture::LoadedPicture(LoadedPicture&& o) noexcept
    : width_(o.width_), height_(o.height_), channels_(o.channels_), pixels_(std::exchange(o.pixels_, nullptr)) {}

LoadedPicture& LoadedPicture::operator=(LoadedPicture&& o) noexcept {
    if (this != &o) {
        stbi_image_free(pixels_);
        width_    = o.width_;
        height_   = o.height_;
        channels_ = o.channels_;
        pixels_   = std::exchange(o.pixels_, nullptr);
    }
    return *this;
}

sd_image_t LoadedPicture::image() const {
    return sd_image_t{static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), static_cast<uint32_t>(channels_),
                      pixels_};
}

bool load_picture(const std::string& path, int channels, LoadedPicture& out) {
    out = LoadedPicture();
    if (path.empty() || channels < 1 || channels > 4) return false;
    std::vector<unsigned char> bytes;
    if (!read_regular_file(path, bytes)) return false;
    const int size = static_cast<int>(bytes.size());
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), size, &w, &h, &n) || !size_accepted(w, h)) return false;
    unsigned char* pixels = stbi_load_from_memory(bytes.data(), size, &w, &h, &n, channels);
    if (pixels == nullptr) return false;
    out.width_    = w;
    out.height_   = h;
    out.channels_ = channels;
    out.pixels_   = pixels;
    return true;
}

bool picture_header(const std::string& path, int& width, int& height) {
    width = height = 0;
    if (path.empty()) return false;
    struct stat st {};
    const int fd = open_regular_file(path, st);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    int w = 0, h = 0, n = 0;
    const bool ok = stbi_info_from_file(file, &w, &h, &n) != 0 && size_accepted(w, h);
    std::fclose(file);
    if (!ok) return false;
    width  = w;
    height = h;
    return true;
}

std::string pictures_memory_problem(const std::vector<PictureCost>& pictures, int64_t available) {
    if (available < 0) return "";
    uint64_t total = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const PictureCost& p = pictures[i];
        total += static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) * p.bytes_per_pixel;
        if (total <= static_cast<uint64_t>(available)) continue;
        const auto [need, left] = memory_amounts(total, static_cast<uint64_t>(available));
        const std::string free  = ", but only " + left + " are free";
        const std::string size  = std::to_string(p.width) + "x" + std::to_string(p.height);
        if (i == 0) return p.what + " of " + size + " needs at least " + need + " of memory" + free;
        return "the pictures of the job need at least " + need + " of memory with " + p.what + " of " + size + free;
    }
    return "";
}

bool load_picture_keeping_alpha(const std::string& path, LoadedPicture& out) {
    out = LoadedPicture();
    std::vector<unsigned char> bytes;
    if (path.empty() || !read_regular_file(path, bytes)) return false;
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n)) return false;
    return load_picture(path, n == 2 || n == 4 ? 4 : 3, out);
}

std::string output_path_problem(const std::string& path) {
    if (path.find('\0') != std::string::npos) return "the output path holds a NUL byte";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";  // absent (or unreachable: the write says so)
    if (!S_ISREG(st.st_mode)) return "the output path names something other than a file";
    return "";
}

bool write_png(const std::string& path, const sd_image_t& picture) {
    if (path.empty() || !output_path_problem(path).empty() || picture.data == nullptr || picture.width < 1 ||
        picture.height < 1 || picture.width > static_cast<uint32_t>(kMaxPictureSide) ||
        picture.height > static_cast<uint32_t>(kMaxPictureSide) || picture.channel < 1 || picture.channel > 4) {
        return false;
    }
    std::vector<unsigned char> png;
    const auto append = [](void* context, void* data, int size) {
        auto* out        = static_cast<std::vector<unsigned char>*>(context);
        const auto* from = static_cast<const unsigned char*>(data);
        out->insert(out->end(), from, from + size);
    };
    const int stride = static_cast<int>(picture.width * picture.channel);
    if (!stbi_write_png_to_func(append, &png, static_cast<int>(picture.width), static_cast<int>(picture.height),
                                static_cast<int>(picture.channel), picture.data, stride) ||
        png.empty()) {
        return false;
    }
    StagedFile staged;
    staged.begin(path);
    const int fd = ::open(staged.staging_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        staged.discard();
        return false;
    }
    const bool written = write_all(fd, png.data(), png.size());
    const bool closed  = ::close(fd) == 0;
    if (!written || !closed) return false;  // the staging file goes with `staged`
    return staged.commit(nullptr);
}
