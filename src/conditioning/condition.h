// SDCondition: the conditioning value of one prompt, as the conditioners produce it and the
// sampling step hands it to a diffusion network. Owns all its data; default-constructed is empty.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

struct SDCondition {
    sd::Tensor<float> context;  // cross-attention context
    sd::Tensor<float> vector;   // pooled vector or attention mask
    sd::Tensor<float> concat;   // latent concatenated to the network input
    sd::Tensor<float> extra3;   // family-specific tensors
    sd::Tensor<float> extra4;
    sd::Tensor<float> extra5;
    sd::Tensor<float> extra6;
    sd::Tensor<float> extra7;
    sd::Tensor<float> extra8;
    std::vector<std::pair<int32_t, sd::Tensor<float>>> token_embeddings;  // embeddings at token positions
    std::vector<sd::Tensor<float>> ref_latents;
    std::vector<sd::Tensor<float>> extra_tensors;
    std::vector<std::array<int32_t, 3>> extra_records;  // not part of the emptiness test
    std::vector<sd::Tensor<float>> extra_tensors2;

    bool empty() const {
        const sd::Tensor<float>* tensors[] = {&context, &vector, &concat, &extra3, &extra4,
                                              &extra5,  &extra6, &extra7, &extra8};
        for (const auto* t : tensors) {
            if (!t->empty()) return false;
        }
        for (const auto& [index, t] : token_embeddings) {
            if (!t.empty()) return false;
        }
        for (const auto* list : {&ref_latents, &extra_tensors, &extra_tensors2}) {
            for (const auto& t : *list) {
                if (!t.empty()) return false;
            }
        }
        return true;
    }
};
