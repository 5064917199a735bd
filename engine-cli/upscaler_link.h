// How the program reaches the library's picture upscaler (new_upscaler_ctx, upscale, free_upscaler_ctx).
#pragma once

#include "engine_library.h"

void bind_upscaler(EngineLibrary& lib);
