/*
 * Turns a requested LoRA apply mode and facts about the loaded model into merging or run-time
 * application, logging a warning when an explicit request is changed.
 */
#include "model/adapter/lora_apply_mode.h"

#include "core/base/log.h"

const char* lora_apply_mode_name(lora_apply_mode_t mode) {
    switch (mode) {
        case LORA_APPLY_AUTO: return "auto";
        case LORA_APPLY_IMMEDIATELY: return "immediately";
        case LORA_APPLY_AT_RUNTIME: return "at_runtime";
        case LORA_APPLY_MODE_COUNT: break;
    }
    return "unknown";
}

LoraApplyChoice choose_lora_apply_mode(lora_apply_mode_t requested, const LoraApplyFacts& f) {
    LoraApplyChoice choice;
    lora_apply_mode_t mode = requested;
    if (mode == LORA_APPLY_AUTO) {
        // One failing fact is enough: a single quantised catalogue tensor makes auto pick
        // at_runtime.
        const bool merge = f.params_on_runtime_backend && !f.params_on_disk && !f.any_quantized &&
                           !f.any_int8_tensorwise && !f.row_split;
        mode             = merge ? LORA_APPLY_IMMEDIATELY : LORA_APPLY_AT_RUNTIME;
    } else if (mode == LORA_APPLY_IMMEDIATELY) {
        // Only these two facts override an explicit request. Quantised weights or params on disk
        // turn auto away from merging but leave the request in force.
        if (f.any_int8_tensorwise) {
            LOG_WARN("INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime instead");
            mode = LORA_APPLY_AT_RUNTIME;
        } else if (f.row_split) {
            LOG_WARN("the row split does not support the immediately LoRA apply mode; using at_runtime instead");
            mode = LORA_APPLY_AT_RUNTIME;
        }
    } else {
        mode = LORA_APPLY_AT_RUNTIME;
    }
    choice.mode = mode;
    // Tests the final mode, so a request changed to at_runtime above does not ask for writable
    // mappings.
    if (mode == LORA_APPLY_IMMEDIATELY && f.use_mmap) {
        choice.mmap_writable = true;
        LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
    }
    return choice;
}
