/*
 * Maps a regular file into memory and owns both the mapping and its descriptor until the wrapper
 * is destroyed. create() is the way in; each failed check closes the descriptor before returning
 * null.
 */
#include "core/base/mmap_file.h"

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class MmapWrapperImpl final : public MmapWrapper {
public:
    MmapWrapperImpl(uint8_t* data, size_t size, int fd) : MmapWrapper(data, size), fd_(fd) {}
    ~MmapWrapperImpl() override {
        munmap(data_, size_);
        close(fd_);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<MmapWrapper> MmapWrapper::create(const char* path, bool writable) {
    if (path == nullptr) {
        return nullptr;
    }
    // Non-blocking: a named pipe without a writer would otherwise block the open; it is refused below.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the one mapped. Size 0 is refused
    // because mmap rejects an empty length.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    const int prot    = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* addr        = mmap(nullptr, size, prot, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<MmapWrapperImpl>(static_cast<uint8_t*>(addr), size, fd);
}

bool MmapWrapper::copy_data(void* dst, size_t n, size_t offset) const {
    // Testing offset first keeps the subtraction from wrapping: with size 100 and offset 90, at
    // most 10 bytes pass.
    if (offset >= size_ || size_ - offset < n) {
        return false;
    }
    if (n > 0) {
        std::memcpy(dst, data_ + offset, n);
    }
    return true;
}
