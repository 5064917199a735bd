/*
 * Walks a GGUF file once from front to back, through header, key/value section and tensor
 * descriptions, and works out where the tensor data starts. Reads and skips draw on one shared
 * count of bytes left, so a length taken from the file cannot lead past its end. The key/value
 * steps answer false and the tensor step throws; load turns both into a false result. The
 * descriptions and the data offset count only after a load that returned true.
 */
#include "model_io/gguf_reader_ext.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <stdexcept>

#include "core/base/log.h"
#include "gguf.h"
#include "model_io/io_util.h"

namespace {

// Bytes per element of the fixed-size GGUF value types; 0 for strings, arrays and unknown types.
uint64_t fixed_value_size(uint32_t type) {
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        default: return 0;
    }
}

constexpr uint32_t kTypeString = 8;
constexpr uint32_t kTypeArray  = 9;

}  // namespace

// Keys are kept end to end in one text while the section is read (a few bytes beside each key's
// own), then compared in sorted order.
std::string GGUFReader::first_duplicate_key() const {
    // The views point into key_text_, so they hold only while no key is appended. Sorting moves
    // the views and not the text, and puts equal keys side by side for adjacent_find.
    std::vector<std::string_view> keys;
    keys.reserve(key_spans_.size());
    for (const auto& [at, len] : key_spans_) keys.emplace_back(key_text_.data() + at, len);
    std::sort(keys.begin(), keys.end());
    auto dup = std::adjacent_find(keys.begin(), keys.end());
    return dup == keys.end() ? std::string() : std::string(*dup);
}

bool GGUFReader::fail(std::string why) {
    LOG_ERROR("%s", why.c_str());
    // The first reason wins: the general "read meta data failed" from load must not replace a more
    // exact one that read_kv has already recorded.
    if (error_.empty()) error_ = std::move(why);
    return false;
}

// Copies the bytes as they are stored, without swapping, so read_u32 and read_u64 take numbers in
// the byte order of the machine.
bool GGUFReader::read_raw(void* dst, uint64_t n) {
    if (n > remaining_) return false;
    if (!in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n))) return false;
    remaining_ -= n;
    return true;
}

bool GGUFReader::skip(uint64_t n) {
    // Seeking beyond the end of a file need not fail by itself, so this test is what catches a
    // length that is too large.
    if (n > remaining_) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) return false;
    remaining_ -= n;
    return true;
}

bool GGUFReader::skip_values(uint32_t type, uint64_t count) {
    if (type == kTypeString) {
        // A string takes at least the 8 bytes of its length field, so with 80 bytes left a count
        // of 11 is refused before the loop starts.
        if (count > remaining_ / 8) return false;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t len;
            if (!read_u64(&len) || !skip(len)) return false;
        }
        return true;
    }
    uint64_t size = fixed_value_size(type);
    if (size == 0) {
        LOG_ERROR("Unknown metadata type=%u", type);
        return false;
    }
    // Dividing avoids an overflow in count * size: with 100 bytes left and 8 bytes per value, a
    // count of up to 12 is accepted.
    if (remaining_ / size < count) return false;
    return skip(count * size);
}

bool GGUFReader::read_kv() {
    uint64_t key_len;
    // The cap bounds the allocation below, which is made before the key's bytes are known to be
    // there.
    if (!read_u64(&key_len) || key_len > 4096) return false;
    std::string key(static_cast<size_t>(key_len), '\0');
    uint32_t type;
    if (!read_raw(key.data(), key_len) || !read_u32(&type)) return false;
    key_spans_.push_back({key_text_.size(), key.size()});
    key_text_ += key;
    if (key == "general.alignment") {
        if (type != 4) return fail("general.alignment must be a u32");
        uint32_t value;
        if (!read_u32(&value)) return false;
        // value & (value - 1) clears the lowest set bit: 32 & 31 is 0 and passes, 48 & 47 is 32
        // and fails. Zero would pass that test, yet load later divides by the alignment, so it is
        // refused separately.
        if (value == 0 || (value & (value - 1)) != 0) return fail("alignment " + std::to_string(value) + " is not a power of two");
        alignment_ = value;
        LOG_DEBUG("Found alignment: %zu", static_cast<size_t>(alignment_));
        return true;
    }
    if (type != kTypeArray) return skip_values(type, 1);
    uint32_t elem_type;
    uint64_t count;
    if (!read_u32(&elem_type) || !read_u64(&count)) return false;
    // Nested arrays are refused because skip_values cannot tell the size of an element that is
    // itself an array.
    if (elem_type == kTypeArray) {
        LOG_ERROR("Unknown metadata type=%u", elem_type);
        return false;
    }
    return skip_values(elem_type, count);
}

void GGUFReader::read_tensor_info(GGUFTensorInfo& info) {
    uint64_t name_len;
    if (!read_u64(&name_len)) throw std::runtime_error("read tensor name length failed");
    // Compared before the string is sized, so that a huge length in the file does not become a
    // huge allocation. The dimension count below is treated the same way, at 8 bytes per extent.
    if (name_len > remaining_) throw std::runtime_error("read tensor name failed");
    info.name.assign(static_cast<size_t>(name_len), '\0');
    if (!read_raw(info.name.data(), name_len)) throw std::runtime_error("read tensor name failed");
    uint32_t n_dims;
    if (!read_u32(&n_dims)) throw std::runtime_error("read tensor dims failed");
    if (n_dims > remaining_ / 8) throw std::runtime_error("read tensor shape failed");
    info.shape.assign(n_dims, 0);
    for (uint32_t i = 0; i < n_dims; i++) {
        if (!read_raw(&info.shape[i], 8)) throw std::runtime_error("read tensor shape failed");
        if (info.shape[i] < 0) throw std::runtime_error("invalid tensor shape of '" + info.name + "'");
    }
    if (n_dims > 4) {
        high_dims_ = true;
        // Folding keeps the element count and the three innermost extents: {2, 3, 4, 5, 6, 7}
        // becomes {2, 3, 4, 210}, 5040 elements either way. A product that does not fit 64 signed
        // bits is refused.
        for (uint32_t i = 4; i < n_dims; i++) {
            if (!model_io_util::mul_i64(info.shape[3], info.shape[i], &info.shape[3])) {
                throw std::runtime_error("invalid tensor shape of '" + info.name + "'");
            }
        }
        info.shape.resize(4);
    }
    if (!read_u32(&info.type)) throw std::runtime_error("read tensor type failed");
    if (!read_u64(&info.offset)) throw std::runtime_error("read tensor offset failed");
}

bool GGUFReader::load(const std::string& path) {
    error_.clear();
    if (!model_io_util::is_regular_file(path)) return fail("failed to open '" + path + "'");
    // Opened at the end so that tellg gives the file size, from which the count of remaining bytes
    // starts.
    in_ = std::ifstream(path, std::ios::binary | std::ios::ate);
    if (!in_) return fail("failed to open '" + path + "'");
    std::streamoff size = in_.tellg();
    if (size < 0) return false;
    in_.seekg(0, std::ios::beg);
    if (!in_) return false;
    file_size_ = remaining_ = static_cast<uint64_t>(size);

    char magic[4];
    if (!read_raw(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return fail("not a valid GGUF file");
    uint32_t version;
    uint64_t n_tensors, n_kv;
    if (!read_u32(&version) || !read_u64(&n_tensors) || !read_u64(&n_kv)) return fail("file too short for the header");
    LOG_DEBUG("GGUF v%u, tensor_count=%llu, metadata_kv_count=%llu", version, static_cast<unsigned long long>(n_tensors),
              static_cast<unsigned long long>(n_kv));
    if (version < 2 || version > GGUF_VERSION) return fail("unsupported version " + std::to_string(version));
    key_text_.clear();
    key_spans_.clear();
    for (uint64_t i = 0; i < n_kv; i++) {
        if (!read_kv()) return fail("read meta data failed");
    }
    const std::string duplicate = first_duplicate_key();
    // The duplicate was returned as a copy, so the key text can be given back before the tensor
    // descriptions take up memory.
    key_text_  = std::string();
    key_spans_ = {};
    if (!duplicate.empty()) return fail("duplicate key '" + duplicate + "'");
    tensors_.clear();
    try {
        // No space is reserved from n_tensors, since it is only a claim of the header; a count
        // that is too high ends in a failed read.
        for (uint64_t i = 0; i < n_tensors; i++) {
            GGUFTensorInfo info;
            read_tensor_info(info);
            tensors_.push_back(std::move(info));
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    uint64_t pos = file_size_ - remaining_;
    // Tensor data starts at the next multiple of the alignment: at alignment 32 a position of 1000
    // moves to 1024, while 1024 stays. Whether the data fits in the file is left to the check of
    // the finished records.
    if (pos % alignment_ != 0) pos += alignment_ - pos % alignment_;
    data_offset_ = pos;
    in_.close();
    return true;
}
