// The tensor file readers on good, truncated and forged files.
#include "core/tensor/tensor_file.h"

#include "support/log_capture.h"
#include "ggml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The counts in the header are written as given and are not derived from extents or name, so a
// test can announce more than the file holds. A file with two extents, a four-letter name and six
// floats has 12 + 8 + 4 + 24 = 48 bytes.
std::string tensor_file_bytes(int32_t n_dims, int32_t name_length, int32_t type, const std::vector<int32_t>& extents,
                              const std::string& name, const std::vector<float>& data) {
    std::string s;
    auto put = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    put(&n_dims, 4);
    put(&name_length, 4);
    put(&type, 4);
    for (int32_t e : extents) put(&e, 4);
    s += name;
    put(data.data(), data.size() * sizeof(float));
    return s;
}

class TensorFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("tensor_file_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& bytes) {
        // The counter gives each file of a test its own name, so an earlier path stays valid after
        // the next write.
        std::string name = std::to_string(n_++);
        name += ".bin";
        std::string p = (dir_ / name).string();
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string fifo() {
        // The name is fixed, and mkfifo fails if it exists, so a test can call this only once.
        std::string p = (dir_ / "pipe").string();
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return p;
    }
    // The message of the exception of type E thrown by loading `path`.
    template <typename E>
    std::string error_of(const std::string& path) {
        // E is tried first, since the expected types derive from std::exception themselves. The
        // two other outcomes come back as texts that match no expected message, so a wrong type or
        // a missing throw fails the comparison and shows why.
        try {
            load_sd_tensor_from_file(path);
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("wrong exception: ") + e.what();
        }
        return "no exception";
    }
    fs::path dir_;
    int n_ = 0;
};

const std::vector<float> kSix = {1, 2, 3, 4, 5, 6};

TEST_F(TensorFileTest, ReadsAValueTensor) {
    std::string path      = write(tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix));
    sd::Tensor<float> t   = load_sd_tensor_from_file(path);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(t.values(), kSix);

    // Zero dimensions give an empty tensor here, not a scalar with one element, so no data bytes
    // are needed.
    sd::Tensor<float> none = load_sd_tensor_from_file(write(tensor_file_bytes(0, 0, 0, {}, "", {})));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.shape().empty());
}

TEST_F(TensorFileTest, ReportsEachKindOfBadFile) {
    const std::string good = tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix);
    const std::string missing = (dir_ / "missing.bin").string();
    EXPECT_EQ(error_of<std::runtime_error>(missing), "failed to open tensor file: " + missing);
    // Neither a directory nor a named pipe without a writer (whose open would block) is a file.
    const std::string dir = dir_.string(), pipe = fifo();
    EXPECT_EQ(error_of<std::runtime_error>(dir), "failed to open tensor file: " + dir);
    EXPECT_EQ(error_of<std::runtime_error>(pipe), "failed to open tensor file: " + pipe);

    // The header is three 4-byte integers, so 10 bytes end inside the third one. Anything cut
    // after byte 12 is reported as missing data.
    std::string p = write(good.substr(0, 10));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file header: " + p);
    p = write(good.substr(0, good.size() - 3));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    p = write(good.substr(0, 16));  // cut inside the extents
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);

    // Type 1 is F16, which the float reader does not convert.
    p = write(tensor_file_bytes(2, 4, 1, {3, 2}, "name", kSix));
    EXPECT_EQ(error_of<std::invalid_argument>(p), "tensor file type does not match requested sd::Tensor type");

    p = write(tensor_file_bytes(-1, 4, 0, {}, "", {}));
    // Only the start of the message is compared, so the text after it is free to change.
    EXPECT_EQ(error_of<std::length_error>(p).rfind("tensor file has a negative dimension count", 0), 0u);
    p = write(tensor_file_bytes(1, -4, 0, {1}, "", {1}));
    EXPECT_EQ(error_of<std::length_error>(p).rfind("tensor file has a negative name length", 0), 0u);

    // The negative extent has to be caught by the shape check; multiplied out, -3 * 2 would be a
    // negative element count.
    p = write(tensor_file_bytes(2, 0, 0, {-3, 2}, "", kSix));
    EXPECT_NE(error_of<std::invalid_argument>(p).find("Tensor shape must be non-negative"), std::string::npos);
}

TEST_F(TensorFileTest, ForgedCountsAllocateNothing) {
    // 2^31-1 squared floats would be 16 EiB; the file holds 24 bytes of data.
    std::string p = write(tensor_file_bytes(2, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF}, "", kSix));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // Four such extents multiply to about 2^124, beyond 64 bits. The count must not wrap to a
    // small number that would seem to fit the 24 bytes.
    p = write(tensor_file_bytes(4, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, "", kSix));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // A dimension count of two billion with no extents behind it.
    p = write(tensor_file_bytes(0x7FFFFFFF, 0, 0, {}, "", {}));
    // The announced extents alone would take about 8 GiB, so the count has to be held against the
    // file before space is made for them.
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // A huge name length.
    p = write(tensor_file_bytes(1, 0x7FFFFFFF, 0, {1}, "", {1}));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
}

}  // namespace

// ---- The reader into a tensor-library context ---------------------------------------------------

namespace {

class GgmlTensorFileTest : public TensorFileTest {
protected:
    void SetUp() override {
        TensorFileTest::SetUp();
        // 1 MiB with no_alloc off, so tensor headers and data share this memory; one test below
        // relies on the size.
        ctx_ = ggml_init({1 << 20, nullptr, false});
    }
    void TearDown() override {
        // The context owns the loaded tensors, so none of them may be used after this.
        ggml_free(ctx_);
        TensorFileTest::TearDown();
    }
    ggml_context* ctx_ = nullptr;
};

TEST_F(GgmlTensorFileTest, ReadsIntoTheContext) {
    ggml_tensor* t = load_tensor_from_file(ctx_, write(tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    EXPECT_EQ(t->ne[0], 3);
    EXPECT_EQ(t->ne[1], 2);
    // ggml tensors have four extents; those the file does not give are set to 1.
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(t->ne[3], 1);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(t->data), static_cast<float*>(t->data) + 6), kSix);

    // An F16 tensor [4]: 8 data bytes.
    std::string f16 = tensor_file_bytes(1, 0, 1, {4}, "", {});
    // The length is passed explicitly because the first byte is zero, and a string built from the
    // bare literal would end there.
    f16 += std::string("\x00\x3c\x00\x40\x00\x42\x00\x44", 8);  // 1, 2, 3, 4
    ggml_tensor* h = load_tensor_from_file(ctx_, write(f16));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[3]), 4.0f);
}

TEST_F(GgmlTensorFileTest, RejectsBadFilesWithoutTouchingTheContext) {
    const std::string good = tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix);
    // Type 2 is Q4_0, stored in blocks of 32 values, so 31 do not fill one. The last file is
    // complete and well formed: its 2^20 floats take 4 MiB and fail only because the context has 1
    // MiB.
    const std::vector<std::string> bad = {
        good.substr(0, 10),                                                   // header cut
        good.substr(0, 16),                                                   // extents cut
        good.substr(0, good.size() - 1),                                      // data cut
        tensor_file_bytes(5, 0, 0, {1, 1, 1, 1, 1}, "", {1}),                 // five extents
        tensor_file_bytes(-1, 0, 0, {}, "", {}),                              // negative count
        tensor_file_bytes(1, -3, 0, {1}, "", {1}),                            // negative name length
        tensor_file_bytes(1, 0, 0, {-2}, "", {1, 2}),                         // negative extent
        tensor_file_bytes(1, 0, 4, {1}, "", {1}),                             // a retired type number
        tensor_file_bytes(1, 0, 99, {1}, "", {1}),                            // unknown type
        tensor_file_bytes(1, 0, 2, {31}, "", std::vector<float>(8)),          // not whole quantised blocks
        tensor_file_bytes(2, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF}, "", kSix),       // forged huge extents
        tensor_file_bytes(4, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, "", kSix),  // overflow
        tensor_file_bytes(1, 0x7FFFFFFF, 0, {1}, "", {1}),                    // huge name
        tensor_file_bytes(1, 0, 0, {1 << 20}, "", std::vector<float>(1 << 20)),  // larger than the context
    };
    // A ggml context cannot give back a single tensor, so a file rejected too late would use up
    // memory for good. Comparing this figure after the loop covers all the cases at once.
    const size_t used = ggml_used_mem(ctx_);
    for (size_t i = 0; i < bad.size(); ++i) {
        LogCapture log;
        EXPECT_EQ(load_tensor_from_file(ctx_, write(bad[i])), nullptr) << "case " << i;
        // Has to stop the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(log.lines().empty()) << "case " << i;
        EXPECT_EQ(log.lines().back().level, SD_LOG_ERROR) << "case " << i;
    }
    EXPECT_EQ(ggml_used_mem(ctx_), used);
    LogCapture log;
    const std::string missing = (dir_ / "missing.bin").string();
    EXPECT_EQ(load_tensor_from_file(ctx_, missing), nullptr);
    EXPECT_NE(log.lines().back().text.find("failed to open '" + missing + "'"), std::string::npos);
    // Opening a pipe without a writer for reading would block, so a reader that does not look at
    // the file type first would hang here and not fail.
    const std::string pipe = fifo();
    EXPECT_EQ(load_tensor_from_file(ctx_, pipe), nullptr);
    EXPECT_NE(log.lines().back().text.find("failed to open '" + pipe + "'"), std::string::npos);
}

}  // namespace
