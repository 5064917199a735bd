#include "model_io/tensor_storage.h"

#include <limits>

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
    for (int64_t e : ne) n = static_cast<__int128>(saturate(n * e));
    return saturate(n);
}

int64_t TensorStorage::nbytes() const {
    int64_t blck = ggml_blck_size(type);
    if (blck == 0) return 0;
    return saturate(static_cast<__int128>(nelements()) * static_cast<int64_t>(ggml_type_size(type)) / blck);
}

int64_t TensorStorage::nbytes_to_read() const {
    return (is_f64 || is_i64) ? saturate(static_cast<__int128>(nbytes()) * 2) : nbytes();
}

std::string TensorStorage::to_string() const {
    const char* type_text;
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
