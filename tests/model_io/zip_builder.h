// Zip archives for the model-file tests: through the zip library (stored or deflated entries)
// or byte by byte, with sizes and checksums as given (for archives no writer would make).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model_io_test_util.h"

namespace mio_test {

// A zip archive from (name, bytes) entries, stored or deflated.
inline void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries,
                      bool deflate = false) {
    int error = 0;
    zip_t* z  = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    std::vector<std::vector<uint8_t>> keep;
    keep.reserve(entries.size());
    for (const auto& [name, bytes] : entries) {
        keep.push_back(bytes);
        zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        zip_int64_t idx   = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// One entry of a hand-made archive: its data as written and what the headers declare.
struct RawZipEntry {
    std::string name;
    std::vector<uint8_t> data;  // as stored in the archive (deflated bytes for method 8)
    uint16_t method = 0;        // 0 stored, 8 deflated
    uint64_t size   = 0;        // declared uncompressed size
    uint32_t crc    = 0;
    bool zip64      = false;    // sizes in a zip64 extra field
};

inline RawZipEntry stored_entry(std::string name, std::vector<uint8_t> bytes) {
    RawZipEntry e;
    e.name = std::move(name);
    e.size = bytes.size();
    e.crc  = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
    e.data = std::move(bytes);
    return e;
}

// A deflated entry holding `chunk` `repeats` times, deflated a chunk at a time.
inline RawZipEntry deflated_entry(std::string name, const std::vector<uint8_t>& chunk, uint64_t repeats = 1) {
    RawZipEntry e;
    e.name   = std::move(name);
    e.method = 8;
    e.size   = chunk.size() * repeats;
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(1 << 16);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t r = 0; r < repeats; r++) {
        const int flush = r + 1 == repeats ? Z_FINISH : Z_NO_FLUSH;
        crc             = crc32(crc, chunk.data(), static_cast<uInt>(chunk.size()));
        zs.next_in      = const_cast<Bytef*>(chunk.data());
        zs.avail_in     = static_cast<uInt>(chunk.size());
        do {
            zs.next_out  = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            e.data.insert(e.data.end(), out.data(), out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    e.crc = static_cast<uint32_t>(crc);
    return e;
}

// A deflated entry of `mib` MiB of zeros.
inline RawZipEntry deflated_zeros_entry(std::string name, uint64_t mib) {
    return deflated_entry(std::move(name), std::vector<uint8_t>(1 << 20, 0), mib);
}

inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline std::vector<uint8_t> raw_zip_bytes(const std::vector<RawZipEntry>& entries) {
    std::vector<uint8_t> out, central;
    auto header = [](std::vector<uint8_t>& b, const RawZipEntry& e, bool in_central, uint32_t offset) {
        put_u32(b, in_central ? 0x02014b50u : 0x04034b50u);
        if (in_central) put_u16(b, 45);  // made by
        put_u16(b, e.zip64 ? 45 : 20);   // needed
        put_u16(b, 0);                   // flags
        put_u16(b, e.method);
        put_u32(b, 0);  // time and date
        put_u32(b, e.crc);
        put_u32(b, e.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.data.size()));
        put_u32(b, e.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
        put_u16(b, static_cast<uint16_t>(e.name.size()));
        put_u16(b, e.zip64 ? 20 : 0);  // extra
        if (in_central) {
            put_u16(b, 0);  // comment
            put_u16(b, 0);  // disk
            put_u16(b, 0);  // internal attributes
            put_u32(b, 0);  // external attributes
            put_u32(b, offset);
        }
        b.insert(b.end(), e.name.begin(), e.name.end());
        if (e.zip64) {
            put_u16(b, 1);
            put_u16(b, 16);
            put_u64(b, e.size);
            put_u64(b, e.data.size());
        }
    };
    for (const auto& e : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        header(out, e, false, 0);
        out.insert(out.end(), e.data.begin(), e.data.end());
        header(central, e, true, offset);
    }
    const uint32_t dir_at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put_u32(out, 0x06054b50u);
    put_u32(out, 0);  // disks
    put_u16(out, static_cast<uint16_t>(entries.size()));
    put_u16(out, static_cast<uint16_t>(entries.size()));
    put_u32(out, static_cast<uint32_t>(central.size()));
    put_u32(out, dir_at);
    put_u16(out, 0);
    return out;
}

}  // namespace mio_test
