// A weak stand-in for the tensor library's abort, used only while no strong definition is linked:
// the same "<file>:<line>: <message>" text on standard error, then abort().
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ggml.h"

extern "C" __attribute__((weak)) void ggml_abort(const char* file, int line, const char* fmt, ...) {
    std::fflush(stdout);
    char message[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::fflush(stderr);
    std::abort();
}
