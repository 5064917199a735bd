// ZipArchive: read-only access to a zip archive by entry index (entries numbered from 0 in
// archive order), with names, uncompressed sizes, whole-entry reads and ranged reads.
// Nothing is ever extracted to the file system. Whole-entry reads check the entry's CRC-32;
// ranged reads cannot, and a ranged read of a compressed entry inflates it from its start,
// so a reader of compressed entries reads each whole entry once (entry_compressed tells).
// Failures answer false (open: null) with a reason when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

class ZipArchive {
public:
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
    // Reads `size` bytes of the uncompressed entry starting at `offset` (a range of the whole
    // entry is CRC-checked too). A range of 0 bytes at the entry's end succeeds.
    bool read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size) const;

private:
    explicit ZipArchive(zip* za) : za_(za) {}
    bool crc_matches(int64_t index, const void* data, uint64_t size) const;
    zip* za_;
};
