// ZipArchive: read-only access to a zip archive by entry index (entries numbered from 0 in
// archive order), with names, uncompressed sizes, whole-entry reads and ranged reads.
// Nothing is ever extracted to the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

class ZipArchive {
public:
    // Null when the file cannot be opened as a zip archive.
    static std::unique_ptr<ZipArchive> open(const std::string& path);
    ~ZipArchive();
    ZipArchive(const ZipArchive&)            = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    int64_t entries_total() const;
    bool entry_name(int64_t index, std::string* name) const;
    bool entry_size(int64_t index, uint64_t* size) const;
    // Reads the whole uncompressed entry; refuses entries whose data exceeds max_bytes.
    // The buffer grows with the bytes actually read, never from the declared size alone.
    bool read_entry(int64_t index, std::vector<uint8_t>* out, uint64_t max_bytes = uint64_t(1) << 32) const;
    // Reads `size` bytes of the uncompressed entry starting at `offset`.
    bool read_entry_range(int64_t index, uint64_t offset, void* dst, uint64_t size) const;

private:
    explicit ZipArchive(zip* za) : za_(za) {}
    zip* za_;
};
