// GGUFReader: a header-only GGUF reader that passes over the key/value section (keeping only
// "general.alignment") and reads the tensor descriptions, folding every dimension beyond the
// fourth into the fourth, so that files with tensors of five or more dimensions can be
// catalogued. Every field read is checked against the bytes that remain in the file, and the
// header is held to the tensor library's rules (known version, unique keys, a power-of-two
// alignment); the tensor descriptions are checked by read_gguf_file for both readers alike.
// A failed load logs its reason and keeps it in error().
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

struct GGUFTensorInfo {
    std::string name;
    uint32_t type = 0;
    std::vector<int64_t> shape;  // innermost first, at most four entries
    uint64_t offset = 0;         // relative to the data section
};

class GGUFReader {
public:
    bool load(const std::string& path);

    const std::vector<GGUFTensorInfo>& tensors() const { return tensors_; }
    uint64_t data_offset() const { return data_offset_; }
    uint64_t alignment() const { return alignment_; }
    bool has_high_dims() const { return high_dims_; }
    uint64_t file_size() const { return file_size_; }
    const std::string& error() const { return error_; }

private:
    bool read_raw(void* dst, uint64_t n);
    bool read_u32(uint32_t* v) { return read_raw(v, 4); }
    bool read_u64(uint64_t* v) { return read_raw(v, 8); }
    bool skip(uint64_t n);
    bool skip_values(uint32_t type, uint64_t count);
    bool read_kv();
    void read_tensor_info(GGUFTensorInfo& info);

    std::string first_duplicate_key() const;
    bool fail(std::string why);

    std::ifstream in_;
    std::string error_;
    std::vector<GGUFTensorInfo> tensors_;
    bool high_dims_       = false;
    uint64_t remaining_   = 0;
    uint64_t file_size_   = 0;
    uint64_t data_offset_ = 0;
    uint64_t alignment_   = 32;
    std::string key_text_;                                // the keys read so far, end to end
    std::vector<std::pair<uint64_t, uint64_t>> key_spans_;  // (start, length) in key_text_
};
