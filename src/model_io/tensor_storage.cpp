/*
 * Works out how many bytes a tensor record covers in memory and in its file, and rearranges
 * element bytes between strided, transposed and dense order. Sizes flow from nelements through
 * nbytes to nbytes_to_read, and gather_strided_tensor walks the same strides that nbytes_to_read
 * measures. Transposing a record edits its description and moves no data; the bytes change order
 * in a separate gather or transpose step.
 */
#include "model_io/tensor_storage.h"

#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Sizes of records straight from a file may not fit 64 bits: results saturate instead of
// overflowing, so that every later bounds check refuses them.
int64_t saturate(__int128 v) {
    if (v > kMax) return kMax;
    if (v < -kMax) return -kMax;
    return static_cast<int64_t>(v);
}

}  // namespace

int64_t TensorStorage::nelements() const {
    __int128 n = 1;
    // Saturating after each factor keeps the next product within 2^126, which __int128 holds; a
    // zero extent still brings the result to 0.
    for (int64_t e : ne) n = static_cast<__int128>(saturate(n * e));
    return saturate(n);
}

int64_t TensorStorage::nbytes() const {
    int64_t blck = ggml_blck_size(type);
    if (blck == 0) return 0;
    // Multiplying before dividing keeps block types exact: 64 elements in blocks of 32 that take
    // 18 bytes give 64 * 18 / 32 = 36.
    return saturate(static_cast<__int128>(nelements()) * static_cast<int64_t>(ggml_type_size(type)) / blck);
}

int64_t TensorStorage::file_element_size() const {
    if (ggml_blck_size(type) != 1) return 0;
    const int64_t size = static_cast<int64_t>(ggml_type_size(type));
    return (is_f64 || is_i64) ? 2 * size : size;
}

int64_t TensorStorage::nbytes_to_read() const {
    if (is_strided) {
        __int128 last = 0;  // element index of the view's last element in the storage
        for (int i = 0; i < SD_MAX_DIMS; i++) {
            // An empty view reaches no element; without this exit its extent would count as -1
            // steps.
            if (ne[i] == 0) return 0;
            last += static_cast<__int128>(saturate(static_cast<__int128>(ne[i] - 1) * strides[i]));
        }
        // The last index plus one gives the count: extents {3, 2} with strides {2, 8} end at 2 * 2
        // + 1 * 8 = 12, so 4-byte elements need 13 * 4 = 52 bytes.
        return saturate((static_cast<__int128>(saturate(last)) + 1) * file_element_size());
    }
    return (is_f64 || is_i64) ? saturate(static_cast<__int128>(nbytes()) * 2) : nbytes();
}

void gather_strided_tensor(const TensorStorage& ts, const void* src, void* dst) {
    const size_t esize = static_cast<size_t>(ts.file_element_size());
    const auto* in     = static_cast<const uint8_t*>(src);
    auto* out          = static_cast<uint8_t*>(dst);
    if (!ts.is_strided) {
        std::memcpy(out, in, static_cast<size_t>(ts.nbytes_to_read()));
        return;
    }
    if (ts.nelements() == 0) return;
    const int64_t* ne = ts.ne;
    const int64_t* st = ts.strides;
    for (int64_t i4 = 0; i4 < ne[4]; i4++) {
        for (int64_t i3 = 0; i3 < ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                    const int64_t row = i4 * st[4] + i3 * st[3] + i2 * st[2] + i1 * st[1];
                    // With a unit inner stride the whole row is contiguous and goes in one copy.
                    if (st[0] == 1) {
                        std::memcpy(out, in + row * esize, static_cast<size_t>(ne[0]) * esize);
                        out += static_cast<size_t>(ne[0]) * esize;
                        continue;
                    }
                    for (int64_t i0 = 0; i0 < ne[0]; i0++, out += esize) {
                        std::memcpy(out, in + (row + i0 * st[0]) * static_cast<int64_t>(esize), esize);
                    }
                }
            }
        }
    }
}

bool transpose_stored_matrix(TensorStorage& ts) {
    if (ts.n_dims != 2) return false;
    for (int i = 2; i < SD_MAX_DIMS; i++) {
        if (ts.ne[i] != 1) return false;
    }
    if (ggml_blck_size(ts.type) != 1) {
        // Elements packed in blocks have no byte address of their own, so strides cannot express
        // the swap; a second call clears the flag again.
        ts.is_transposed = !ts.is_transposed;
    } else if (!ts.is_strided) {
        ts.is_strided = true;
        ts.strides[0] = 1;
        // A dense record gets the strides it implied, {1, 3, 6, 6, 6} for extents {3, 2}, so that
        // swapping the first two describes the transpose.
        for (int i = 1; i < SD_MAX_DIMS; i++) ts.strides[i] = ts.strides[i - 1] * ts.ne[i - 1];
    }
    std::swap(ts.ne[0], ts.ne[1]);
    if (ts.is_strided) std::swap(ts.strides[0], ts.strides[1]);
    return true;
}

// Fills the output in order and picks from the source: 2 rows of 3 columns are read as elements 0,
// 3, 1, 4, 2, 5. The buffers must not overlap, or writes would replace elements still to be read.
void transpose_matrix_bytes(const void* src, void* dst, int64_t rows, int64_t cols, size_t esize) {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out      = static_cast<uint8_t*>(dst);
    for (int64_t c = 0; c < cols; c++) {
        for (int64_t r = 0; r < rows; r++, out += esize) {
            std::memcpy(out, in + (r * cols + c) * static_cast<int64_t>(esize), esize);
        }
    }
}

std::string TensorStorage::to_string() const {
    const char* type_text;
    // The flags are tested first because `type` alone would name a 64-bit source by its 32-bit
    // type.
    if (is_f8_e4m3) {
        type_text = "f8_e4m3";
    } else if (is_f8_e5m2) {
        type_text = "f8_e5m2";
    } else if (is_f64) {
        type_text = "f64";
    } else if (is_i64) {
        type_text = "i64";
    } else {
        type_text = ggml_type_name(type);
    }
    std::string out = name + " | " + type_text + " | " + std::to_string(n_dims) + " [";
    for (int i = 0; i < SD_MAX_DIMS; i++) {
        if (i) out += ", ";
        out += std::to_string(ne[i]);
    }
    return out + "]";
}
