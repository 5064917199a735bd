// The records a drawing context is created from (the context parameters, the per-request LoRA
// entry, the cancel modes) are the library interface's: api/sd_api.h.
#pragma once

#include "api/sd_api.h"
#include "model/adapter/lora_apply_mode.h"
