#include "model_io/zip_archive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

}  // namespace

bool ZipArchive::crc_matches(int64_t index, const void* data, uint64_t size) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_CRC)) return false;
    uLong crc    = crc32(0L, Z_NULL, 0);
    const auto* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        const uInt n = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
        crc          = crc32(crc, p, n);
        p += n;
        size -= n;
    }
    return static_cast<uint32_t>(crc) == st.crc;
}

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path, std::string* why) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!za) {
        if (why) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, error);
            *why = zip_error_strerror(&ze);
            zip_error_fini(&ze);
        }
        return nullptr;
    }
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

bool ZipArchive::entry_compressed(int64_t index) const {
    if (index < 0 || index >= entries_total()) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0) return false;
    return (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE;
}

bool ZipArchive::read_entry(int64_t index, std::vector<uint8_t>* out, uint64_t max_bytes, std::string* why) const {
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    out->clear();
    uint64_t declared;
    if (!entry_size(index, &declared)) return fail("its size is unknown");
    if (declared > max_bytes) {
        return fail("it holds " + std::to_string(declared) + " bytes, more than the " + std::to_string(max_bytes) + " allowed");
    }
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return fail(zip_strerror(za_));
    constexpr size_t kChunk = 1 << 16;
    while (out->size() < declared) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, declared - out->size()));
        size_t at   = out->size();
        out->resize(at + want);
        zip_int64_t got = zip_fread(f.get(), out->data() + at, want);
        if (got < 0) return fail(zip_file_strerror(f.get()));
        out->resize(at + static_cast<size_t>(got));
        if (got == 0) break;
    }
    if (out->size() != declared) return fail("its data ends after " + std::to_string(out->size()) + " of " + std::to_string(declared) + " bytes");
    if (!crc_matches(index, out->data(), out->size())) return fail("its CRC-32 does not match its data");
    return true;
}

bool ZipArchive::read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size) const {
    uint64_t total;
    if (!entry_size(index, &total) || offset > total || size > total - offset) return false;
    if (size == 0) return true;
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
    return offset != 0 || size != total || crc_matches(index, dst, size);
}
