// A TIFF file written into memory: libtiff's client interface over a byte buffer that grows as libtiff
// writes, seeks and reads back.
#pragma once

#include <string>

#include <tiffio.h>

namespace talvora::Img {

class TiffInMemory {
public:
    // Opens the file for writing; `tif()` is null when libtiff could not.
    explicit TiffInMemory(const char* name);
    ~TiffInMemory();
    TiffInMemory(const TiffInMemory&) = delete;
    TiffInMemory& operator=(const TiffInMemory&) = delete;

    TIFF* tif() const { return tif_; }
    // Closes the file (after the caller wrote its directory) and hands over its bytes.
    std::string finish();

private:
    struct Buffer {
        std::string bytes;
        toff_t at = 0;
    };
    Buffer buffer_;
    TIFF* tif_ = nullptr;
};

}  // namespace talvora::Img
