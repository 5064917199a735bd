// Graph steps the mixture-of-experts layers share: reading the routing values of the chosen
// experts and adding the chosen experts' outputs under their weights. Only graph nodes are added.
#pragma once

#include "ggml.h"

// Values of a [E, N] at the indices ids [k, N] (I32) -> [k, N].
ggml_tensor* moe_gather_values(ggml_context* ctx, ggml_tensor* a, ggml_tensor* ids);

// The k per-slot rows of d [width, k, N], each scaled by w [1, k, N], added in slot order ->
// [width, N].
ggml_tensor* moe_weighted_slot_sum(ggml_context* ctx, ggml_tensor* d, ggml_tensor* w);
