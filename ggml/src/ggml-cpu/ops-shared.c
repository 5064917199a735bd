// Helpers shared by products, attention, convolutions, rotary positions and softmax: float rows of
// the float types, the float product with its large-product route (the kernel table's own large
// product where it has one, else OpenBLAS, which the threads of a graph short of memory keep off), and
// the ALiBi slope.

#include "ops-common.h"

#ifdef GGML_USE_OPENBLAS
#include <cblas.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#endif

void ops_row_to_f32(const void * src, enum ggml_type t, size_t stride, float * dst, int64_t n) {
    const char * p = (const char *)src;
    if (t == GGML_TYPE_F32 && stride == sizeof(float)) { memcpy(dst, src, (size_t)n * sizeof(float)); return; }
    if (t == GGML_TYPE_F16 && stride == 2) { ggml_cpu_kernels()->f16_to_f32((const uint16_t *)src, dst, n); return; }
    if (t == GGML_TYPE_BF16 && stride == 2) { ggml_cpu_kernels()->bf16_to_f32((const uint16_t *)src, dst, n); return; }
    for (int64_t i = 0; i < n; ++i) dst[i] = ops_get_f(p + (size_t)i * stride, t, 0);
}

#if defined(GGML_USE_OPENBLAS) && defined(__linux__)
// OpenBLAS starts a thread per processor as it is loaded, each mapping a buffer of 128 MiB at once and
// retrying for ever (or ending the process) where a memory limit refuses it. The library calls
// OpenBLAS from its own threads, one thread each (see ggml_graph_compute), and never needs those.
// OpenBLAS reads its count from the environment the process started with, before any code of the
// program runs but this pre-initialiser (a variable set here would be lost to the C library's own
// start): so a program linked with the library that starts without OPENBLAS_NUM_THREADS starts itself
// again at once with it set to one. A count the user set is kept.
static void blas_one_thread_unless_set(int argc, char ** argv, char ** envp) {
    (void) argc;
    static const char name[] = "OPENBLAS_NUM_THREADS=";
    static char one[] = "OPENBLAS_NUM_THREADS=1";
    enum { MAX_VARS = 4096 };
    static char * env[MAX_VARS + 2];
    if (argv == NULL || envp == NULL) return;
    size_t n = 0;
    for (; envp[n] != NULL; n++) {
        if (strncmp(envp[n], name, sizeof(name) - 1) == 0 || n == MAX_VARS) return;
        // under valgrind the new program would run outside it
        if (strncmp(envp[n], "LD_PRELOAD=", 11) == 0 && strstr(envp[n], "vgpreload") != NULL) return;
        env[n] = envp[n];
    }
    env[n] = one;
    env[n + 1] = NULL;
    // by the program's own path, so that the process keeps its name
    static char path[4096];
    const ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0 || (size_t) len >= sizeof(path) - 1) return;
    path[len] = '\0';
    execve(path, argv, env);   // returns only on failure: the program then goes on as it is
}
__attribute__((section(".preinit_array"), used)) static void (*const blas_preinit)(int, char **, char **) =
    blas_one_thread_unless_set;
#endif

static bool blas_enabled = true;

void ggml_cpu_mul_mat_set_blas(bool enabled) { blas_enabled = enabled; }

bool ops_blas_enabled(void) {
#ifdef GGML_USE_OPENBLAS
    return blas_enabled;
#else
    return false;
#endif
}

bool ops_blas_in_use(void) {
    return ops_blas_enabled() && ggml_cpu_kernels()->gemm_f32_large == NULL;
}

int ops_blas_threads(void) {
#ifdef GGML_USE_OPENBLAS
    return openblas_get_num_threads();
#else
    return 0;
#endif
}

void ops_blas_set_threads(int n) {
#ifdef GGML_USE_OPENBLAS
    if (n > 0 && openblas_get_num_threads() != n) openblas_set_num_threads(n);
#else
    GGML_UNUSED(n);
#endif
}

static _Thread_local bool blas_held_back = false;

void ops_blas_hold_back(bool held) { blas_held_back = held; }

bool ggml_cpu_blas_in_use(void) { return ops_blas_in_use(); }

#ifdef GGML_USE_OPENBLAS
// OpenBLAS's own allocator of its buffers (exported by its shared library, not declared in cblas.h).
typedef void * (*blas_buffer_alloc_fn)(int);
typedef void (*blas_buffer_free_fn)(void *);
static blas_buffer_alloc_fn blas_buffer_alloc;
static blas_buffer_free_fn blas_buffer_free;
static pthread_once_t blas_buffer_once = PTHREAD_ONCE_INIT;

static void find_blas_buffer_functions(void) {
    blas_buffer_alloc = (blas_buffer_alloc_fn) dlsym(RTLD_DEFAULT, "blas_memory_alloc");
    blas_buffer_free = (blas_buffer_free_fn) dlsym(RTLD_DEFAULT, "blas_memory_free");
    if (blas_buffer_alloc == NULL || blas_buffer_free == NULL) blas_buffer_alloc = NULL;
}
#endif

bool ops_blas_can_reserve(void) {
#ifdef GGML_USE_OPENBLAS
    pthread_once(&blas_buffer_once, find_blas_buffer_functions);
    return blas_buffer_alloc != NULL;
#else
    return false;
#endif
}

bool ops_blas_reserve(int n) {
#ifdef GGML_USE_OPENBLAS
    if (n < 1 || n > 256 || !ops_blas_can_reserve()) return false;
    void * held[256];
    int got = 0;
    while (got < n && (held[got] = blas_buffer_alloc(0)) != NULL) got++;
    for (int i = 0; i < got; i++) blas_buffer_free(held[i]);
    return got == n;
#else
    GGML_UNUSED(n);
    return false;
#endif
}

void ops_blas_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    if (blas_held_back) {
        ggml_cpu_kernels()->gemm_f32(m, n, k, A, lda, B, ldb, C, ldc);
        return;
    }
#ifdef GGML_USE_OPENBLAS
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)n, (int)m, (int)k, 1.0f, B, (int)ldb, A, (int)lda, 0.0f, C, (int)ldc);
#else
    GGML_UNUSED(m); GGML_UNUSED(n); GGML_UNUSED(k); GGML_UNUSED(A); GGML_UNUSED(lda);
    GGML_UNUSED(B); GGML_UNUSED(ldb); GGML_UNUSED(C); GGML_UNUSED(ldc);
    GGML_ABORT("built without OpenBLAS");
#endif
}

void ops_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    if (m >= 32 && n >= 32 && k >= 32) {
        if (kr->gemm_f32_large) {
            kr->gemm_f32_large(m, n, k, A, lda, B, ldb, C, ldc);
            return;
        }
        if (ops_blas_enabled()) {
            ops_blas_gemm_f32(m, n, k, A, lda, B, ldb, C, ldc);
            return;
        }
    }
    kr->gemm_f32(m, n, k, A, lda, B, ldb, C, ldc);
}

float ops_alibi_slope(float max_bias, int64_t n_head, int64_t h) {
    if (max_bias <= 0.0f) return 1.0f;
    const int64_t n_log2 = (int64_t)1 << (int64_t)floor(log2((double)n_head));
    const float m0 = powf(2.0f, -max_bias / (float)n_log2);
    const float m1 = powf(2.0f, -max_bias / (float)(2 * n_log2));
    return h < n_log2 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - n_log2) + 1));
}
