// Broken internal invariants of the sampling code stop the process with the condition's text.
#pragma once

#include <cstdio>
#include <cstdlib>

#define SD_SAMPLING_ASSERT(x)                                                                \
    do {                                                                                     \
        if (!(x)) {                                                                          \
            std::fprintf(stderr, "%s:%d: GGML_ASSERT(%s) failed\n", __FILE__, __LINE__, #x); \
            std::fflush(stderr);                                                             \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
