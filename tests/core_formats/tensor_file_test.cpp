// The tensor file readers on good, truncated and forged files.
#include "core/tensor_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lays out a file image: three 32-bit header fields, the extents, the name bytes, then the floats,
// in the machine's byte order. The counts are written as given and not checked against the
// vectors, so a test can make them disagree.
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

// Gives each test a scratch directory that is removed afterwards. The process id in its name keeps
// test processes running at the same time apart.
class TensorFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tensor_file_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& bytes) {
        std::string name = std::to_string(n_++);
        name += ".bin";
        std::string p = (dir_ / name).string();
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The message of the exception of type E thrown by loading `path`.
    template <typename E>
    std::string error_of(const std::string& path) {
        try {
            load_sd_tensor_from_file(path);
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            // The prefix makes the comparison in the test fail while still showing what was thrown
            // instead.
            return std::string("wrong exception: ") + e.what();
        }
        return "no exception";
    }
    fs::path dir_;
    int n_ = 0;
};

// Six floats, 24 bytes, matching the extents 3 and 2 used below.
const std::vector<float> kSix = {1, 2, 3, 4, 5, 6};

TEST_F(TensorFileTest, ReadsAValueTensor) {
    std::string path      = write(tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix));
    sd::Tensor<float> t   = load_sd_tensor_from_file(path);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(t.values(), kSix);

    // With no dimensions the tensor is empty, and the file ends right after its 12-byte header.
    sd::Tensor<float> none = load_sd_tensor_from_file(write(tensor_file_bytes(0, 0, 0, {}, "", {})));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.shape().empty());
}

TEST_F(TensorFileTest, ReportsEachKindOfBadFile) {
    const std::string good = tensor_file_bytes(2, 4, 0, {3, 2}, "name", kSix);
    const std::string missing = (dir_ / "missing.bin").string();
    EXPECT_EQ(error_of<std::runtime_error>(missing), "failed to open tensor file: " + missing);

    // The header takes 12 bytes, so 10 end inside it.
    std::string p = write(good.substr(0, 10));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file header: " + p);
    // The full image has 12 + 8 + 4 + 24 = 48 bytes; dropping 3 cuts into the last float.
    p = write(good.substr(0, good.size() - 3));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // 16 bytes hold the header and just one of the two extents, which is reported as missing data,
    // not as a bad header.
    p = write(good.substr(0, 16));  // cut inside the extents
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);

    p = write(tensor_file_bytes(2, 4, 1, {3, 2}, "name", kSix));
    EXPECT_EQ(error_of<std::invalid_argument>(p), "tensor file type does not match requested sd::Tensor type");

    p = write(tensor_file_bytes(-1, 4, 0, {}, "", {}));
    // A result of 0 from this search means the message starts with the text; what follows it is
    // left open.
    EXPECT_EQ(error_of<std::length_error>(p).rfind("tensor file has a negative dimension count", 0), 0u);
    p = write(tensor_file_bytes(1, -4, 0, {1}, "", {1}));
    EXPECT_EQ(error_of<std::length_error>(p).rfind("tensor file has a negative name length", 0), 0u);

    p = write(tensor_file_bytes(2, 0, 0, {-3, 2}, "", kSix));
    EXPECT_NE(error_of<std::invalid_argument>(p).find("Tensor shape must be non-negative"), std::string::npos);
}

// Counts in the header must be held against what the file really contains before memory is
// reserved for them. Every case here expects the ordinary message for incomplete data, not an
// allocation failure.
TEST_F(TensorFileTest, ForgedCountsAllocateNothing) {
    // 2^31-1 squared floats would be 16 EiB; the file holds 24 bytes of data.
    std::string p = write(tensor_file_bytes(2, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF}, "", kSix));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // Four such extents multiply to about 2^124, beyond 64 bits, so the size check must not rely
    // on a product that has wrapped.
    p = write(tensor_file_bytes(4, 0, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, "", kSix));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // A dimension count of two billion with no extents behind it.
    p = write(tensor_file_bytes(0x7FFFFFFF, 0, 0, {}, "", {}));
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
    // A huge name length.
    p = write(tensor_file_bytes(1, 0x7FFFFFFF, 0, {1}, "", {1}));
    // Only 8 bytes follow the header here, the extent and one float, far fewer than the name
    // claims.
    EXPECT_EQ(error_of<std::runtime_error>(p), "incomplete tensor file data: " + p);
}

}  // namespace
