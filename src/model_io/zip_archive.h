// ZipArchive: read-only access to a zip archive by entry index (entries numbered from 0 in
// archive order), with names, uncompressed sizes, whole-entry reads and ranged reads.
// Nothing is ever extracted to the file system. Every entry's CRC-32 is checked the first time
// any read touches it: a whole read checks its own bytes; the first ranged read of an entry
// streams it from its start to its end, keeping only the asked ranges. Later ranged reads of a
// stored entry seek; a compressed entry cannot seek and is streamed again, so a reader of
// compressed entries asks for all its ranges of an entry at once (entry_compressed tells).
// Compressed entries are inflated only within bounds: each to at most kMaxInflateRatio times
// its compressed size (or kInflateFloor bytes), all reads of the archive together to at most
// kMaxInflateRatio times the archive's size (plus kInflateFloor).
// Failures answer false (open: null) with a reason when asked; callers name entry and file.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

class ZipArchive {
public:
    static constexpr uint64_t kMaxInflateRatio = 64;
    static constexpr uint64_t kInflateFloor    = uint64_t(16) << 20;

    // Bytes [offset, offset + size) of an entry, copied to dst.
    struct Range {
        uint64_t offset = 0;
        uint64_t size   = 0;
        void* dst       = nullptr;
    };

    // Null when the file cannot be opened as a zip archive; `why` gets the zip library's reason.
    static std::unique_ptr<ZipArchive> open(const std::string& path, std::string* why = nullptr);
    ~ZipArchive();
    ZipArchive(const ZipArchive&)            = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    int64_t entries_total() const;
    bool entry_name(int64_t index, std::string* name) const;
    bool entry_size(int64_t index, uint64_t* size) const;
    // True when the entry's data is compressed (not stored as it is).
    bool entry_compressed(int64_t index) const;
    // Reads the whole uncompressed entry and checks its CRC-32; refuses entries whose data
    // exceeds max_bytes. The buffer grows with the bytes actually read, never from the
    // declared size alone.
    bool read_entry(int64_t index, std::vector<uint8_t>* out, uint64_t max_bytes = uint64_t(1) << 32,
                    std::string* why = nullptr) const;
    // Reads ranges of the uncompressed entry (each inside it; in any order, overlaps allowed).
    bool read_entry_ranges(int64_t index, const std::vector<Range>& ranges, std::string* why = nullptr) const;
    // One range. A range of 0 bytes at the entry's end succeeds without reading.
    bool read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size, std::string* why = nullptr) const;

private:
    ZipArchive(zip* za, uint64_t file_size);
    bool stat(int64_t index, uint64_t* size, uint64_t* compressed_size, bool* compressed, uint32_t* crc) const;
    bool admit_inflation(uint64_t size, uint64_t compressed_size, std::string* why) const;
    bool stream_entry(int64_t index, uint64_t size, uint32_t crc, const std::vector<Range>& ranges,
                      std::string* why) const;
    zip* za_;
    uint64_t file_size_;
    mutable std::vector<uint8_t> checked_;  // per entry: CRC-32 already matched
    mutable uint64_t inflated_ = 0;         // bytes inflated so far by all reads
};
