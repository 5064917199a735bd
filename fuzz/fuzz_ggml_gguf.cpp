// libFuzzer target for the GGUF reader: any input must give a context or NULL, never a crash,
// an out-of-bounds access or a huge allocation.

#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

static void quiet(enum ggml_log_level, const char *, void *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    ggml_log_set(quiet, nullptr);
    for (bool no_alloc : {true, false}) {
        struct ggml_context * meta = nullptr;
        struct gguf_init_params params = {no_alloc, &meta};
        struct gguf_context * ctx = gguf_init_from_buffer(data, size, params);
        if (ctx) {
            // walk what was read
            for (int64_t i = 0; i < gguf_get_n_kv(ctx); i++) {
                (void) gguf_get_key(ctx, i);
                if (gguf_get_kv_type(ctx, i) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, i) == GGUF_TYPE_STRING) {
                    for (size_t j = 0; j < gguf_get_arr_n(ctx, i); j++) (void) gguf_get_arr_str(ctx, i, j);
                }
            }
            for (int64_t i = 0; i < gguf_get_n_tensors(ctx); i++) {
                struct ggml_tensor * t = ggml_get_tensor(meta, gguf_get_tensor_name(ctx, i));
                if (t && t->data) {
                    uint8_t acc = 0;
                    const size_t n = ggml_nbytes(t);
                    for (size_t k = 0; k < n; k += 4096) acc = (uint8_t) (acc ^ ((const uint8_t *) t->data)[k]);
                    volatile uint8_t sink = acc;
                    (void) sink;
                }
            }
        }
        gguf_free(ctx);
        ggml_free(meta);
    }
    return 0;
}
