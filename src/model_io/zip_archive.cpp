#include "model_io/zip_archive.h"

#include <zip.h>

#include <algorithm>

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!za) return nullptr;
    return std::unique_ptr<ZipArchive>(new ZipArchive(za));
}

ZipArchive::~ZipArchive() {
    if (za_) zip_discard(za_);
}

int64_t ZipArchive::entries_total() const {
    return zip_get_num_entries(za_, 0);
}

bool ZipArchive::entry_name(int64_t index, std::string* name) const {
    if (index < 0 || index >= entries_total()) return false;
    const char* n = zip_get_name(za_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (!n) return false;
    *name = n;
    return true;
}

bool ZipArchive::entry_size(int64_t index, uint64_t* size) const {
    if (index < 0 || index >= entries_total()) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return false;
    *size = st.size;
    return true;
}

bool ZipArchive::read_entry(int64_t index, std::vector<uint8_t>* out, uint64_t max_bytes) const {
    out->clear();
    uint64_t declared;
    if (!entry_size(index, &declared) || declared > max_bytes) return false;
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return false;
    constexpr size_t kChunk = 1 << 16;
    while (out->size() < declared) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, declared - out->size()));
        size_t at   = out->size();
        out->resize(at + want);
        zip_int64_t got = zip_fread(f.get(), out->data() + at, want);
        if (got < 0) return false;
        out->resize(at + static_cast<size_t>(got));
        if (got == 0) break;
    }
    return out->size() == declared;
}

bool ZipArchive::read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size) const {
    uint64_t total;
    if (!entry_size(index, &total) || offset > total || size > total - offset) return false;
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return false;
    if (offset > 0 && zip_fseek(f.get(), static_cast<zip_int64_t>(offset), SEEK_SET) != 0) {
        // Compressed entries cannot seek: read and drop the bytes before the range.
        f.reset(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
        if (!f) return false;
        std::vector<uint8_t> scratch(1 << 16);
        uint64_t left = offset;
        while (left > 0) {
            size_t want     = static_cast<size_t>(std::min<uint64_t>(scratch.size(), left));
            zip_int64_t got = zip_fread(f.get(), scratch.data(), want);
            if (got <= 0) return false;
            left -= static_cast<uint64_t>(got);
        }
    }
    auto* p       = static_cast<uint8_t*>(dst);
    uint64_t done = 0;
    while (done < size) {
        zip_int64_t got = zip_fread(f.get(), p + done, static_cast<zip_uint64_t>(size - done));
        if (got <= 0) return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}
