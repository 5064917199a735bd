#pragma once

// Back-end-independent rules of the GPU back end: device identification tokens, the tuned
// configurations of the flash-attention vector kernel, and the snake-activation fusion pattern.
// A GPU back end calls these from its device set-up, encoder and fusion matcher.

#include "ggml.h"
#include "ggml-backend.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ggml_metal_tuning {

// Queries per threadgroup and head elements per thread; packed with nqptg in the low byte.
struct fa_vec_cfg_t {
    uint8_t nqptg = 1;
    uint8_t ne = 4;
};

inline bool operator==(fa_vec_cfg_t a, fa_vec_cfg_t b) { return a.nqptg == b.nqptg && a.ne == b.ne; }
inline bool operator!=(fa_vec_cfg_t a, fa_vec_cfg_t b) { return !(a == b); }
inline uint16_t fa_vec_cfg_pack(fa_vec_cfg_t c) { return (uint16_t)(c.nqptg | (c.ne << 8)); }
inline fa_vec_cfg_t fa_vec_cfg_unpack(uint16_t v) { return fa_vec_cfg_t{(uint8_t)(v & 0xFF), (uint8_t)(v >> 8)}; }

struct fa_vec_record {
    uint64_t key;
    uint16_t cfg;
};

constexpr int k_ne11_any = 255;

int fa_vec_ne11_bucket(int64_t ne11);
int fa_vec_ne01_bucket(int64_t ne01);
int fa_vec_baseline_ne(int dk, int dv);
fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv);

void fa_vec_set_override(fa_vec_cfg_t cfg);
void fa_vec_clear_override();

// Key bits: 0-7 GPU family, 8-15 key type, 16-31 DK, 32-47 DV, 48-55 ne11 bucket (255: any
// key length), 56-63 ne01 bucket (for any key length: 0 single query, 1 more).
uint64_t fa_vec_key(int gpu_family, int k_type, int dk, int dv, int ne11_field, int ne01_field);

// The tuning table, searched linearly.
const fa_vec_record * fa_vec_table(size_t * n_records);

fa_vec_cfg_t fa_vec_pick(int gpu_family, enum ggml_type k_type, int dk, int dv, int64_t ne11, int64_t ne01);

// Simdgroups of the vector kernel for a key length.
int fa_vec_nsg(int64_t ne11);
// Threadgroup memory of a variant in bytes.
size_t fa_vec_smem_bytes(fa_vec_cfg_t cfg, int dk, int dv, int64_t ne11);
// What the encoder runs: the pick, checked, or the baseline when the variant's threadgroup
// memory exceeds the device's.
fa_vec_cfg_t fa_vec_encoder_cfg(int gpu_family, enum ggml_type k_type, int dk, int dv, int64_t ne11, int64_t ne01,
                                size_t max_threadgroup_memory);
// Pipeline name: "kernel_flash_attn_ext_vec_<type>_dk<DK>_dv<DV>", suffixed "_q<nqptg>_ne<ne>"
// unless cfg is the baseline.
std::string fa_vec_kernel_name(enum ggml_type k_type, int dk, int dv, fa_vec_cfg_t cfg);

} // namespace ggml_metal_tuning

// Device identification.
// Highest N in 21..1 for which supports_family(N) holds (the platform's family 1000 + N), else 0.
int ggml_metal_gpu_family(bool (*supports_family)(int n, void * user), void * user);
// Model number 1..20 of a GPU name "Apple <model>", else 0.
int ggml_metal_device_model_from_name(const char * gpu_name);
const char * ggml_metal_device_id_token(int model);

// Snake activation y = x + sin(a x)^2 inv_b written as MUL, SIN, SQR, MUL, ADD.
struct ggml_metal_snake_match {
    struct ggml_tensor * x = nullptr;
    struct ggml_tensor * a = nullptr;
    struct ggml_tensor * inv_b = nullptr;
    struct ggml_tensor * dst = nullptr; // the ADD node
    int32_t T = 0;
    int32_t C = 0;
};

constexpr int k_snake_n_nodes = 5;
constexpr int k_snake_threads = 256;

// True when nodes i..i+4 of the graph form the fusable snake chain.
bool ggml_metal_match_snake(struct ggml_cgraph * gf, int i, ggml_metal_snake_match * m);
// "kernel_snake_f32" / "_f16" / "_bf16"; any other type stops the process.
std::string ggml_metal_snake_pipeline_name(enum ggml_type type);
// Threadgroups of 256 threads: ceil(T C / 256).
int64_t ggml_metal_snake_threadgroups(int64_t T, int64_t C);
// The fused kernel's arithmetic per element (F32 data), for back ends without GPU and for tests.
void ggml_metal_snake_reference(const float * x, const float * a, const float * inv_b, float * dst, int64_t T, int64_t C);

extern "C" {
// Entry points a GPU back end's registry hands out by name.
GGML_API void        ggml_backend_metal_tuning_set_fa_vec_override(int nqptg, int ne);
GGML_API void        ggml_backend_metal_tuning_clear_fa_vec_override(void);
GGML_API int         ggml_backend_metal_tuning_fa_vec_ne11_bucket(int64_t ne11);
GGML_API int         ggml_backend_metal_tuning_fa_vec_ne01_bucket(int64_t ne01);
GGML_API int         ggml_backend_metal_tuning_fa_vec_baseline_ne(int dk, int dv);
GGML_API const char * ggml_backend_metal_tuning_device_token(ggml_backend_dev_t dev);
// Lookup by name for the registry's get_proc_address; NULL for other names.
GGML_API void *      ggml_backend_metal_tuning_get_proc_address(const char * name);
}
