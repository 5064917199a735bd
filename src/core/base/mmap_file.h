// Read-only (or copy-on-write) memory mapping of a whole file.
// create() returns null for every failure: missing or unreadable file, directory, empty file, refused mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class MmapWrapper {
public:
    virtual ~MmapWrapper() = default;

    MmapWrapper(const MmapWrapper&)            = delete;
    MmapWrapper& operator=(const MmapWrapper&) = delete;

    // Maps the whole file. A writable mapping is private: writes change this process's pages only.
    static std::unique_ptr<MmapWrapper> create(const char* path, bool writable = false);

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Copies n bytes from data() + offset; false (nothing copied) unless offset < size and n <= size - offset.
    bool copy_data(void* dst, size_t n, size_t offset) const;

protected:
    MmapWrapper(uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t* data_ = nullptr;
    size_t size_   = 0;
};
