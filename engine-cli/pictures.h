// Pictures of jobs: reading input files with stb_image and writing results as PNG files.
// Reading refuses anything that is not a regular file (a FIFO would block, a folder cannot be
// read), files above kMaxPictureFileBytes and pictures above kMaxPicturePixels, before any pixel
// memory is allocated. Writing goes to a staging file beside the target that replaces it only when
// complete, so a failed write leaves the target as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/sd_api.h"

inline constexpr size_t kMaxPictureFileBytes = size_t{512} << 20;
inline constexpr uint64_t kMaxPicturePixels  = uint64_t{1} << 27;
inline constexpr int kMaxPictureSide         = 1 << 15;

// A decoded picture: interleaved 8-bit samples, rows from the top, exactly `channels` per pixel.
class LoadedPicture {
public:
    LoadedPicture() = default;
    ~LoadedPicture();
    LoadedPicture(LoadedPicture&& other) noexcept;
    LoadedPicture& operator=(LoadedPicture&& other) noexcept;
    LoadedPicture(const LoadedPicture&)            = delete;
    LoadedPicture& operator=(const LoadedPicture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return pixels_ == nullptr; }
    // The picture as the interface carries it; the pixels stay owned here.
    sd_image_t image() const;

    friend bool load_picture(const std::string& path, int channels, LoadedPicture& out);

private:
    int width_            = 0;
    int height_           = 0;
    int channels_         = 0;
    unsigned char* pixels_ = nullptr;
};

// The width and height the picture file declares, read from its header alone (no pixel memory);
// false for a file that load_picture refuses before decoding.
bool picture_header(const std::string& path, int& width, int& height);

// One picture of a job before it is decoded: what it is called in a sentence ("the initial
// picture", "reference picture 3"), its declared size, and the bytes the job spends on each of
// its pixels (its samples decoded and as floats, and the pictures made from it).
struct PictureCost {
    std::string what;
    int width      = 0;
    int height     = 0;
    uint64_t bytes_per_pixel = 0;
};

// Why the pictures cannot be taken in `available` bytes (negative: unknown, nothing refused), as a
// sentence naming the picture with which their sum passes it, or empty.
std::string pictures_memory_problem(const std::vector<PictureCost>& pictures, int64_t available);

// Decodes the file (PNG, JPEG, BMP, GIF, PSD, HDR, PNM, ...) converted to `channels` channels (1 to 4);
// 16-bit samples keep their high byte. False for an empty path and for a file that cannot be read.
bool load_picture(const std::string& path, int channels, LoadedPicture& out);
// The same in RGBA when the file has transparency (grey or colour with alpha), else in RGB.
bool load_picture_keeping_alpha(const std::string& path, LoadedPicture& out);

// Why no picture may be written at `path`, as a sentence, or empty: a path holding a NUL byte, or
// something other than a regular file at it (a device, FIFO, socket or folder; links are followed).
std::string output_path_problem(const std::string& path);

// Writes the picture as a PNG file at `path`, whole or not at all. False for a picture without
// pixels, with 0 or more than 4 channels, for a path that output_path_problem refuses, or when the
// file cannot be written.
bool write_png(const std::string& path, const sd_image_t& picture);
