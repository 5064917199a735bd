// Test helper: one matrix-product node of the tensor library, as the importance-matrix collector
// sees it during a graph run, over host data.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ggml.h"

namespace imatrix_test {

// A weight [ne0, 3] of the given name times activations [ne0, rows] holding the values.
struct ProductNode {
    ggml_context* ctx = nullptr;
    ggml_tensor* node = nullptr;
    ProductNode(const std::string& weight_name, int64_t ne0, const std::vector<float>& x) {
        ggml_init_params ip{1 << 20, nullptr, false};
        ctx            = ggml_init(ip);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, 3);
        ggml_set_name(w, weight_name.c_str());
        ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, static_cast<int64_t>(x.size()) / ne0);
        std::copy(x.begin(), x.end(), static_cast<float*>(a->data));
        node = ggml_mul_mat(ctx, w, a);
    }
    ~ProductNode() { ggml_free(ctx); }
    ProductNode(const ProductNode&)            = delete;
    ProductNode& operator=(const ProductNode&) = delete;
};

}  // namespace imatrix_test
