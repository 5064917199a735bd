// The tensor file read into a graph-tensor context.
#include <cstdint>
#include <fstream>

#include "core/base/log.h"
#include "core/tensor/tensor_file.h"
#include "core/tensor/tensor_file_detail.h"
#include "ggml.h"

namespace {

// A short read puts the stream in its failed state, which becomes false here and lets the extent
// loop stop at the first missing value.
bool read_i32(std::ifstream& in, int32_t& v) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), sizeof(v)));
}

}  // namespace

using namespace tensor_file_detail;

// The file's header and size are tested before ggml_new_tensor runs, so a file rejected by them
// takes nothing from the context. The returned tensor lives in ctx's memory and is released with
// it.
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path) {
    if (!may_open(path)) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    in.read(reinterpret_cast<char*>(&n_dims), sizeof(n_dims));
    in.read(reinterpret_cast<char*>(&name_length), sizeof(name_length));
    in.read(reinterpret_cast<char*>(&type), sizeof(type));
    LOG_DEBUG("load_tensor_from_file %d %d %d", n_dims, name_length, type);
    if (!in) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    // The upper limit also keeps the extent loop inside the ne array.
    if (n_dims < 0 || n_dims > GGML_MAX_DIMS) {
        LOG_ERROR("tensor file '%s' has %d dimensions, at most %d are supported", path.c_str(), n_dims, GGML_MAX_DIMS);
        return nullptr;
    }
    if (name_length < 0) {
        LOG_ERROR("tensor file '%s' has a negative name length", path.c_str());
        return nullptr;
    }
    // The range test must come first, as the ggml queries expect a value of the enum. A number in
    // range can still lack a storage layout, and its zero block size would be a divisor further
    // down.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0) {
        LOG_ERROR("tensor file '%s' has an unknown tensor type %d", path.c_str(), type);
        return nullptr;
    }
    const ggml_type gtype = static_cast<ggml_type>(type);

    // Extents not in the file stay 1 and do not alter the product. With n_dims 0 an F32 file
    // therefore yields one element, where load_sd_tensor_from_file gives an empty value.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
        int32_t e = 0;
        if (!read_i32(in, e)) {
            LOG_ERROR("incomplete file '%s'", path.c_str());
            return nullptr;
        }
        if (e < 0) {
            LOG_ERROR("tensor file '%s' has a negative extent", path.c_str());
            return nullptr;
        }
        ne[i] = e;
    }
    int64_t left = remaining_bytes(in);
    // An unknown remainder of -1 fails this test as well, because name_length is not negative
    // here.
    if (left < name_length) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    in.seekg(name_length, std::ios::cur);

    // Overflow-safe byte count of the data part.
    const int64_t blck = ggml_blck_size(gtype);
    // Block types store dimension 0 in whole blocks: with a block size of 32, an extent of 96 is 3
    // blocks and 100 is refused.
    if (ne[0] % blck != 0) {
        LOG_ERROR("tensor file '%s': extent %lld is not a multiple of the type's block size %lld", path.c_str(),
                  static_cast<long long>(ne[0]), static_cast<long long>(blck));
        return nullptr;
    }
    // Bytes of one row, multiplied below by the other extents. For F32 {64, 64, 3} that is 64 * 4
    // = 256, then 16384, then 49152.
    uint64_t nbytes = static_cast<uint64_t>(ne[0] / blck) * ggml_type_size(gtype);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        if (__builtin_mul_overflow(nbytes, static_cast<uint64_t>(ne[i]), &nbytes)) {
            LOG_ERROR("tensor file '%s' declares a tensor too large to hold", path.c_str());
            return nullptr;
        }
    }
    // Measured again because the seek has moved past the name.
    left = remaining_bytes(in);
    if (left < 0 || static_cast<uint64_t>(left) < nbytes) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    // A context that does not allocate would give a tensor without data to read into. The needed
    // sum cannot wrap, since nbytes is already bounded by the file's size.
    if (ctx == nullptr || ggml_get_no_alloc(ctx) ||
        ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < nbytes + ggml_tensor_overhead() + 64) {
        LOG_ERROR("no room for the tensor of '%s' in the context", path.c_str());
        return nullptr;
    }

    ggml_tensor* tensor = ggml_new_tensor(ctx, gtype, GGML_MAX_DIMS, ne);
    // Agreement with ggml's own byte count ensures that the read below fills the tensor's data
    // exactly.
    if (tensor == nullptr || tensor->data == nullptr || ggml_nbytes(tensor) != nbytes) {
        LOG_ERROR("no room for the tensor of '%s' in the context", path.c_str());
        return nullptr;
    }
    // A zero extent makes nbytes 0; the read is skipped and the tensor is returned without
    // elements.
    if (nbytes > 0 && !in.read(static_cast<char*>(tensor->data), static_cast<std::streamsize>(nbytes))) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    return tensor;
}

