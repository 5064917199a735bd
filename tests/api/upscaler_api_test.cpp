// The upscaler's library functions: handles from good and bad files, pictures in and out, the
// result pointers, and null handles.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../ggml/src/ggml-cpu/kernels.h"
#include "api/sd_api.h"
#include "support/esrgan_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class UpscalerApi : public ::testing::Test {
protected:
    std::filesystem::path dir = sd_test::temp_dir("upscaler-api");
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(int scale) {
        std::string name = std::to_string(scale);
        name.append("x.safetensors");
        return esrgan_test::write_esrgan_file(dir / name, esrgan_test::FileSpec{scale, 1});
    }
};

TEST_F(UpscalerApi, HandleUpscalesPictures) {
    upscaler_ctx_t* handle = new_upscaler_ctx(file(2).c_str(), false, 2, 256, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(get_upscale_factor(handle), 2);

    std::vector<uint8_t> pixels(4 * 3 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(11 * i);
    const sd_image_t input = {4, 3, 3, pixels.data()};
    sd_image_t* result     = reinterpret_cast<sd_image_t*>(0x1);
    int count              = -1;
    ASSERT_TRUE(upscale(handle, input, 4, &result, &count));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(result[0].width, 8u);  // the model's scale, not the factor asked for
    EXPECT_EQ(result[0].height, 6u);
    EXPECT_EQ(result[0].channel, 3u);
    ASSERT_NE(result[0].data, nullptr);
    std::free(result[0].data);
    std::free(result);

    // Without a result pointer the picture is made and freed.
    count = -1;
    EXPECT_TRUE(upscale(handle, input, 2, nullptr, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(upscale(handle, input, 2, nullptr, nullptr));

    // A picture that cannot be upscaled clears the results and answers false.
    result = reinterpret_cast<sd_image_t*>(0x1);
    count  = -1;
    EXPECT_FALSE(upscale(handle, sd_image_t{4, 3, 3, nullptr}, 2, &result, &count));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(upscale(handle, sd_image_t{4, 3, 1, pixels.data()}, 2, &result, &count));
    free_upscaler_ctx(handle);
}

// An upscaled picture larger than what the process may still use is refused, with the amounts,
// before it is made: in a child limited to 512 MB beyond what it maps, 2048x2048 upscaled four
// times (8192x8192, 1.7 GiB as floats and bytes) is refused at once, and 64x64 is still made.
TEST_F(UpscalerApi, UpscaledPictureBeyondTheFreeMemoryIsRefused) {
    const std::string model = file(4);
    const pid_t pid         = ::fork();
    if (pid == 0) {
        ::alarm(60);  // a hang ends the child (SIGALRM) instead of holding the suite
        upscaler_ctx_t* handle = new_upscaler_ctx(model.c_str(), false, 2, 256, nullptr, nullptr);
        if (handle == nullptr) ::_exit(2);
        std::vector<uint8_t> pixels(size_t{2048} * 2048 * 3, 90);
        uint64_t mapped = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
        }
        const rlimit cap{mapped + (512u << 20), mapped + (512u << 20)};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
        sd_image_t* result = nullptr;
        int count          = 0;
        if (upscale(handle, sd_image_t{2048, 2048, 3, pixels.data()}, 4, &result, &count)) ::_exit(4);
        const std::string why = sd_last_error();
        if (why.rfind("the upscaled 8192x8192 picture needs at least 1.7 GiB of memory, but only ", 0) != 0) ::_exit(5);
        if (!upscale(handle, sd_image_t{64, 64, 3, pixels.data()}, 4, &result, &count) || count != 1) ::_exit(6);
        free_sd_images(result, count);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no handle, 3: no limit, 4: upscaled, 5: another reason, 6: small refused";
}

// The child's own deadline and the time it took.
struct ChildEnd {
    int status = -1;
    double seconds = 0;
};

template <typename Body>
ChildEnd run_child(unsigned deadline_seconds, Body body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid  = ::fork();
    if (pid == 0) {
        ::alarm(deadline_seconds);
        ::_exit(body());
    }
    ChildEnd end;
    if (pid < 0 || ::waitpid(pid, &end.status, 0) != pid) end.status = -1;
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return end;
}

// What the process maps now.
uint64_t mapped_bytes() {
    uint64_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    return mapped;
}

// A 64x64 upscale (to 256x256, on two threads) in a child whose address space is capped at what it
// maps plus a room, with a deadline of its own. Where the products go through OpenBLAS, OpenBLAS wants
// a buffer of 128 MiB for each thread that calls it at once and, when it cannot map one, retries for
// ever: the job must keep off it when the room cannot hold those buffers, and still draw where the
// job itself fits (it needs about 400 MiB of address space here: a 150 MiB tensor context, a 104 MiB
// workspace, the threads' stacks and heaps), or else end with an error that says memory ran out, in
// seconds.
TEST_F(UpscalerApi, UpscaleUnderAnAddressSpaceCapDrawsOrSaysMemoryRanOutAndNeverHangs) {
    enum Outcome { DRAWS, REFUSED, EITHER };
    struct Row {
        const char* what;
        int64_t room_mib;  // -1: no cap
        Outcome outcome;
    };
    const Row rows[] = {
        {"no room at all", 1, REFUSED},
        {"room for no tensor context", 64, REFUSED},
        {"room for the job or OpenBLAS's buffers, not both", 300, EITHER},
        {"room for the job, not with OpenBLAS's buffers", 512, DRAWS},
        {"no cap", -1, DRAWS},
    };
    const std::string model = file(4);
    const bool blas = ggml_cpu_blas_in_use();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const ChildEnd end = run_child(30, [&] {
            LogCapture log;
            upscaler_ctx_t* handle = new_upscaler_ctx(model.c_str(), false, 2, 256, nullptr, nullptr);
            if (handle == nullptr) return 2;
            std::vector<uint8_t> pixels(size_t{64} * 64 * 3, 90);
            // OpenBLAS keeps the buffers of earlier graphs (run before the fork, in this process)
            const bool buffers_held = ggml_cpu_blas_buffers_reserved() > 0;
            if (r.room_mib >= 0) {
                const uint64_t cap = mapped_bytes() + (static_cast<uint64_t>(r.room_mib) << 20);
                const rlimit limit{cap, cap};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
            }
            sd_image_t* result = nullptr;
            int count          = 0;
            const bool drew    = upscale(handle, sd_image_t{64, 64, 3, pixels.data()}, 4, &result, &count);
            const std::string why = drew ? "" : sd_last_error();
            if (drew) {
                if (count != 1 || result[0].width != 256 || result[0].height != 256) return 4;
                free_sd_images(result, count);
            }
            free_upscaler_ctx(handle);
            if (drew && r.outcome == REFUSED) return 5;
            if (!drew && r.outcome == DRAWS) {
                std::fprintf(stderr, "refused: %s\n", why.c_str());
                return 6;
            }
            if (!drew && why.find("memory") == std::string::npos) {
                std::fprintf(stderr, "refused for another reason: %s\n", why.c_str());
                return 7;
            }
            // the products that could not have their buffers kept off OpenBLAS, and said so once
            const int told = log.count("OpenBLAS's buffers and threads (");
            if (drew && r.outcome == DRAWS && r.room_mib >= 0 && blas && !buffers_held && told != 1) return 8;
            if (told > 1) return 9;
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(end.status)) << "status " << end.status << ", signal " << (WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0)
                                           << " after " << end.seconds << " s (14: the deadline)";
        EXPECT_EQ(WEXITSTATUS(end.status), 0)
            << "2: no handle, 3: no limit, 4: a wrong picture, 5: drew, 6: refused, 7: refused for another reason, "
               "8: OpenBLAS not kept off (or not said), 9: said more than once";
        EXPECT_LT(end.seconds, 10.0);
    }
}

TEST_F(UpscalerApi, NullHandlesAndBadFiles) {
    sd_image_t* result = reinterpret_cast<sd_image_t*>(0x1);
    int count          = -1;
    std::vector<uint8_t> pixels(12, 7);
    EXPECT_FALSE(upscale(nullptr, sd_image_t{2, 2, 3, pixels.data()}, 4, &result, &count));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(get_upscale_factor(nullptr), 1);

    LogCapture log;
    EXPECT_EQ(new_upscaler_ctx((dir / "absent.safetensors").string().c_str(), false, 2, 0, "", ""), nullptr);
    EXPECT_EQ(new_upscaler_ctx(nullptr, false, 2, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(new_upscaler_ctx(dir.string().c_str(), false, 2, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(new_upscaler_ctx(file(4).c_str(), false, 2, 0, "upscaler=nosuchdevice", nullptr), nullptr);
    EXPECT_TRUE(log.contains("init model loader from file failed", SD_LOG_ERROR));
    EXPECT_TRUE(log.contains("upscaler backend config failed: ", SD_LOG_ERROR));
}

TEST_F(UpscalerApi, ThreadCountZeroMeansThePhysicalCores) {
    upscaler_ctx_t* handle = new_upscaler_ctx(file(1).c_str(), true, 0, 0, "", "");
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> pixels(3 * 3 * 4, 90);
    sd_image_t* result = nullptr;
    int count          = 0;
    ASSERT_TRUE(upscale(handle, sd_image_t{3, 3, 4, pixels.data()}, 1, &result, &count));
    EXPECT_EQ(result[0].width, 3u);
    EXPECT_EQ(result[0].channel, 4u);
    EXPECT_EQ(result[0].data[3], 90);  // alpha carried through
    std::free(result[0].data);
    std::free(result);
    free_upscaler_ctx(handle);
}

TEST_F(UpscalerApi, ModelScaleOfAFile) {
    EXPECT_EQ(get_upscaler_model_scale(file(4).c_str()), 4);
    EXPECT_EQ(get_upscaler_model_scale(file(1).c_str()), 1);
    EXPECT_EQ(get_upscaler_model_scale(nullptr), 0);
    EXPECT_EQ(get_upscaler_model_scale(""), 0);
    EXPECT_EQ(get_upscaler_model_scale(dir.string().c_str()), 0);
}

}  // namespace
