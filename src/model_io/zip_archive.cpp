/*
 * Reads entries of a zip archive through libzip, either whole or as byte ranges, with the CRC-32
 * checked and the amount of inflated data bounded. Each read first takes the entry's recorded
 * sizes, method and checksum from stat, then passes a compressed entry through admit_inflation
 * before opening it. Ranged reads go through stream_entry until checked_ marks a stored entry as
 * verified, and from then on they seek. checked_ and inflated_ change inside const methods without
 * a lock, so even concurrent reads of one archive need outside serialisation.
 */
#include "model_io/zip_archive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The result is false in every case, so a caller can record its reason and fail in one return
// statement.
bool zip_fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// zlib takes its length as a uInt, so a 64-bit size is fed in pieces of at most 1 GiB: 2.5 GiB
// becomes 1, 1 and 0.5. Passing the previous result as crc continues a running sum, and size 0
// returns crc unchanged without touching p.
uint32_t crc_of(uint32_t crc, const uint8_t* p, uint64_t size) {
    uLong c = crc;
    while (size > 0) {
        const uInt n = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
        c            = crc32(c, p, n);
        p += n;
        size -= n;
    }
    return static_cast<uint32_t>(c);
}

constexpr const char* kCrcMismatch = "its CRC-32 does not match its data";

}  // namespace

ZipArchive::ZipArchive(zip* za, uint64_t file_size) : za_(za), file_size_(file_size) {
    // One flag per entry, sized once here. The max turns a negative count from libzip into an
    // empty table instead of a huge size_t.
    checked_.assign(static_cast<size_t>(std::max<int64_t>(entries_total(), 0)), 0);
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
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be read becomes 0 and does not fail the open. admit_inflation then allows
    // kInflateFloor, 16 MiB, for the whole archive.
    return std::unique_ptr<ZipArchive>(new ZipArchive(za, ec ? 0 : static_cast<uint64_t>(size)));
}

ZipArchive::~ZipArchive() {
    // Discarding closes the archive without writing anything back. Each read closes its own entry
    // handle before it returns, so none is still open here.
    if (za_) zip_discard(za_);
}

int64_t ZipArchive::entries_total() const {
    return zip_get_num_entries(za_, 0);
}

// Each output pointer may be null. A field that libzip does not mark as valid fails the call only
// if the caller asked for it, so entry_compressed works even where a size is missing.
bool ZipArchive::stat(int64_t index, uint64_t* size, uint64_t* compressed_size, bool* compressed, uint32_t* crc) const {
    if (index < 0 || index >= entries_total()) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0) return false;
    const bool packed = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE;
    if (compressed) *compressed = packed;
    if (size) {
        if (!(st.valid & ZIP_STAT_SIZE)) return false;
        *size = st.size;
    }
    if (compressed_size) {
        if (!(st.valid & ZIP_STAT_COMP_SIZE)) return false;
        *compressed_size = st.comp_size;
    }
    if (crc) {
        if (!(st.valid & ZIP_STAT_CRC)) return false;
        *crc = st.crc;
    }
    return true;
}

bool ZipArchive::entry_name(int64_t index, std::string* name) const {
    if (index < 0 || index >= entries_total()) return false;
    // The raw flag asks for the name's bytes as they stand in the archive, with no guess at the
    // encoding and no conversion to UTF-8.
    const char* n = zip_get_name(za_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (!n) return false;
    *name = n;
    return true;
}

bool ZipArchive::entry_size(int64_t index, uint64_t* size) const {
    return stat(index, size, nullptr, nullptr, nullptr);
}

bool ZipArchive::entry_compressed(int64_t index) const {
    bool compressed = false;
    // An entry that cannot be queried, such as one with an index out of range, also answers false.
    return stat(index, nullptr, nullptr, &compressed, nullptr) && compressed;
}

// Refuses an inflation beyond the entry's ratio or the archive's total, and counts it.
bool ZipArchive::admit_inflation(uint64_t size, uint64_t compressed_size, std::string* why) const {
    // The division keeps the product below from overflowing. A compressed size beyond that limit
    // could not be exceeded 64 times by a 64-bit size anyway.
    const bool steep = compressed_size < UINT64_MAX / kMaxInflateRatio && size > kMaxInflateRatio * compressed_size;
    // Both tests must hold to refuse. 10 KiB that inflate to 16 MiB pass under the floor despite
    // the steep ratio, while 1 MiB may become 64 MiB but not a byte more.
    if (size > kInflateFloor && steep) {
        return zip_fail(why, "it inflates " + std::to_string(compressed_size) + " bytes to " + std::to_string(size) +
                             ", more than " + std::to_string(kMaxInflateRatio) + " times as many");
    }
    const uint64_t total = kInflateFloor + kMaxInflateRatio * file_size_;
    // Testing size against total first keeps the subtraction from wrapping, and comparing this way
    // round avoids overflow in inflated_ + size.
    if (size > total || inflated_ > total - size) {
        return zip_fail(why, "the archive's entries would inflate to more than " + std::to_string(total) + " bytes, " +
                             std::to_string(kMaxInflateRatio) + " times the file's size");
    }
    // The declared size is charged before any data is read and is not given back if the read
    // fails. Streaming the same compressed entry again is charged again.
    inflated_ += size;
    return true;
}

// Reads the entry from its start to its end, copying the ranges' bytes and checking the CRC-32.
bool ZipArchive::stream_entry(int64_t index, uint64_t size, uint32_t crc, const std::vector<Range>& ranges,
                              std::string* why) const {
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return zip_fail(why, zip_strerror(za_));
    // The buffer is capped at 1 MiB, so memory use does not follow the entry's size.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), 1 << 20)));
    uint32_t sum = crc_of(0, nullptr, 0);
    uint64_t at  = 0;
    while (at < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
        zip_int64_t got   = zip_fread(f.get(), chunk.data(), want);
        if (got < 0) return zip_fail(why, zip_file_strerror(f.get()));
        if (got == 0) break;
        const uint64_t end = at + static_cast<uint64_t>(got);
        sum                = crc_of(sum, chunk.data(), static_cast<uint64_t>(got));
        for (const Range& r : ranges) {
            // Copies the overlap of this chunk with each range. With chunks of 1048576 bytes, a
            // range at 1048000 of size 1000 gets 576 bytes from the first chunk at dst + 0 and 424
            // from the second at dst + 576.
            const uint64_t lo = std::max(at, r.offset), hi = std::min(end, r.offset + r.size);
            if (lo < hi) std::memcpy(static_cast<uint8_t*>(r.dst) + (lo - r.offset), chunk.data() + (lo - at), hi - lo);
        }
        at = end;
    }
    if (at != size) return zip_fail(why, "its data ends after " + std::to_string(at) + " of " + std::to_string(size) + " bytes");
    // The checksum is known only after the last byte, so the destinations are already written when
    // this fails. Callers must ignore their contents on false.
    if (sum != crc) return zip_fail(why, kCrcMismatch);
    checked_[static_cast<size_t>(index)] = 1;
    return true;
}

bool ZipArchive::read_entry(int64_t index, std::vector<uint8_t>* out, uint64_t max_bytes, std::string* why) const {
    out->clear();
    uint64_t declared = 0, packed = 0;
    bool compressed   = false;
    uint32_t crc      = 0;
    if (!stat(index, &declared, &packed, &compressed, &crc)) return zip_fail(why, "its size is unknown");
    // The limit is tested before admit_inflation, so an entry refused as too large does not use up
    // the archive's inflation allowance.
    if (declared > max_bytes) {
        return zip_fail(why, "it holds " + std::to_string(declared) + " bytes, more than the " + std::to_string(max_bytes) + " allowed");
    }
    if (compressed && !admit_inflation(declared, packed, why)) return false;
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return zip_fail(why, zip_strerror(za_));
    constexpr size_t kChunk = 1 << 16;
    while (out->size() < declared) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, declared - out->size()));
        size_t at   = out->size();
        // Grows by at most 64 KiB ahead of the data, then shrinks to what arrived. A declared size
        // of 4 GiB over a few real bytes therefore does not allocate 4 GiB.
        out->resize(at + want);
        zip_int64_t got = zip_fread(f.get(), out->data() + at, want);
        if (got < 0) return zip_fail(why, zip_file_strerror(f.get()));
        out->resize(at + static_cast<size_t>(got));
        if (got == 0) break;
    }
    if (out->size() != declared) {
        return zip_fail(why, "its data ends after " + std::to_string(out->size()) + " of " + std::to_string(declared) + " bytes");
    }
    if (crc_of(0, out->data(), out->size()) != crc) return zip_fail(why, kCrcMismatch);
    // A whole read also counts as verification, so later ranged reads of a stored entry can seek
    // at once.
    checked_[static_cast<size_t>(index)] = 1;
    return true;
}

bool ZipArchive::read_entry_ranges(int64_t index, const std::vector<Range>& ranges, std::string* why) const {
    uint64_t total = 0, packed = 0;
    bool compressed = false;
    uint32_t crc    = 0;
    if (!stat(index, &total, &packed, &compressed, &crc)) return zip_fail(why, "its size is unknown");
    bool any = false;
    for (const Range& r : ranges) {
        // The offset is compared first so that total - r.offset cannot wrap. An offset equal to
        // total passes only with size 0. All ranges are checked before any byte is copied.
        if (r.offset > total || r.size > total - r.offset) {
            return zip_fail(why, "bytes " + std::to_string(r.offset) + " to " + std::to_string(r.offset + r.size) +
                                 " lie beyond its " + std::to_string(total) + " bytes");
        }
        any = any || r.size > 0;
    }
    if (!any) return true;
    // Seeking skips bytes and so cannot verify the checksum, which is why an unverified stored
    // entry is streamed once in full. Only compressed entries are charged as inflation.
    if (compressed || !checked_[static_cast<size_t>(index)]) {
        if (compressed && !admit_inflation(total, packed, why)) return false;
        return stream_entry(index, total, crc, ranges, why);
    }
    ZipFilePtr f(zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0));
    if (!f) return zip_fail(why, zip_strerror(za_));
    for (const Range& r : ranges) {
        if (r.size == 0) continue;
        if (zip_fseek(f.get(), static_cast<zip_int64_t>(r.offset), SEEK_SET) != 0) return zip_fail(why, zip_file_strerror(f.get()));
        auto* p       = static_cast<uint8_t*>(r.dst);
        uint64_t done = 0;
        // zip_fread may return fewer bytes than asked, so the loop continues until the range is
        // full. A return of 0 means the data ended and would otherwise loop forever.
        while (done < r.size) {
            zip_int64_t got = zip_fread(f.get(), p + done, static_cast<zip_uint64_t>(r.size - done));
            if (got < 0) return zip_fail(why, zip_file_strerror(f.get()));
            if (got == 0) return zip_fail(why, "its data ends early");
            done += static_cast<uint64_t>(got);
        }
    }
    return true;
}

bool ZipArchive::read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size, std::string* why) const {
    return read_entry_ranges(index, {Range{offset, size, dst}}, why);
}
