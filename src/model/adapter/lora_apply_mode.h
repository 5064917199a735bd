// How adapters are applied to a loaded model set: merged into the weights ("immediately") or
// added while graphs are built ("at_runtime"), and the automatic choice between them. The choice
// is a pure function of the facts it is given; it logs its warnings and never fails.
#pragma once

#include "api/sd_api.h"  // lora_apply_mode_t

// Name of a mode: "auto", "immediately", "at_runtime" ("unknown" otherwise).
const char* lora_apply_mode_name(lora_apply_mode_t mode);

struct LoraApplyFacts {
    bool params_on_runtime_backend = true;   // the diffusion model's params back end is its runtime one
    bool params_on_disk            = false;  // its params back end is the disk
    bool any_quantized             = false;  // a catalogue tensor is stored quantised
    bool any_int8_tensorwise       = false;  // a catalogue tensor is stored as int8 tensorwise
    bool row_split                 = false;  // the row split over devices is active
    bool use_mmap                  = false;
};

struct LoraApplyChoice {
    lora_apply_mode_t mode = LORA_APPLY_AT_RUNTIME;  // never LORA_APPLY_AUTO
    bool mmap_writable     = false;                  // merging writes into mapped weights
};

LoraApplyChoice choose_lora_apply_mode(lora_apply_mode_t requested, const LoraApplyFacts& facts);
