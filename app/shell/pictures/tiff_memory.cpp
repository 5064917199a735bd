#include "shell/pictures/tiff_memory.h"

#include <algorithm>
#include <cstring>

namespace talvora::Img {

namespace {

template <class B>
tmsize_t bufferRead(thandle_t h, void* out, tmsize_t n) {
    auto* b = static_cast<B*>(h);
    if (b->at >= b->bytes.size()) return 0;
    const tmsize_t k = std::min<tmsize_t>(n, static_cast<tmsize_t>(b->bytes.size() - b->at));
    std::memcpy(out, b->bytes.data() + b->at, static_cast<size_t>(k));
    b->at += static_cast<toff_t>(k);
    return k;
}
template <class B>
tmsize_t bufferWrite(thandle_t h, void* in, tmsize_t n) {
    auto* b = static_cast<B*>(h);
    if (b->at + static_cast<toff_t>(n) > b->bytes.size()) b->bytes.resize(static_cast<size_t>(b->at + n));
    std::memcpy(b->bytes.data() + b->at, in, static_cast<size_t>(n));
    b->at += static_cast<toff_t>(n);
    return n;
}
template <class B>
toff_t bufferSeek(thandle_t h, toff_t off, int whence) {
    auto* b = static_cast<B*>(h);
    const toff_t base = whence == SEEK_CUR ? b->at : whence == SEEK_END ? b->bytes.size() : 0;
    b->at = base + off;
    return b->at;
}
template <class B>
toff_t bufferSize(thandle_t h) {
    return static_cast<B*>(h)->bytes.size();
}
int bufferClose(thandle_t) { return 0; }
int bufferMap(thandle_t, void**, toff_t*) { return 0; }
void bufferUnmap(thandle_t, void*, toff_t) {}

}  // namespace

TiffInMemory::TiffInMemory(const char* name) {
    tif_ = TIFFClientOpen(name, "w", &buffer_, bufferRead<Buffer>, bufferWrite<Buffer>, bufferSeek<Buffer>, bufferClose,
                          bufferSize<Buffer>, bufferMap, bufferUnmap);
}

TiffInMemory::~TiffInMemory() {
    if (tif_) TIFFClose(tif_);
}

std::string TiffInMemory::finish() {
    if (tif_) TIFFClose(tif_);
    tif_ = nullptr;
    return std::move(buffer_.bytes);
}

}  // namespace talvora::Img
