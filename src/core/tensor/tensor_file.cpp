/*
 * Loads a float tensor by reading the header, the extents and the elements in file order, stepping
 * over the name. Counts from the file are compared with the bytes still left, measured by
 * remaining_bytes, before they size an allocation. The path is tested by may_open before the
 * stream is opened, and failures leave as exceptions.
 */
#include "core/tensor/tensor_file.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/tensor/tensor_file_detail.h"

#include <sys/stat.h>

namespace tensor_file_detail {

int64_t remaining_bytes(std::ifstream& in) {
    std::streampos here = in.tellg();
    if (here < 0) {
        return -1;
    }
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    // The position is put back so that the caller's next read continues where it was.
    in.seekg(here);
    // A failed seek makes tellg return -1, which is below any valid start and so is caught here
    // too.
    if (end < here) {
        return -1;
    }
    return static_cast<int64_t>(end - here);
}

bool may_open(const std::string& path) {
    struct stat st {};
    // A path that stat cannot find passes, leaving the stream's own open to fail and be reported
    // by the caller.
    return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace tensor_file_detail

using namespace tensor_file_detail;

sd::Tensor<float> load_sd_tensor_from_file(const std::string& path) {
    if (!may_open(path)) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    in.read(reinterpret_cast<char*>(&n_dims), sizeof(n_dims));
    in.read(reinterpret_cast<char*>(&name_length), sizeof(name_length));
    in.read(reinterpret_cast<char*>(&type), sizeof(type));
    if (!in.good()) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    if (type != 0) {
        throw std::invalid_argument("tensor file type does not match requested sd::Tensor type");
    }
    if (n_dims < 0) {
        throw std::length_error("tensor file has a negative dimension count: " + path);
    }
    if (name_length < 0) {
        throw std::length_error("tensor file has a negative name length: " + path);
    }
    const int64_t header_left = remaining_bytes(in);
    // The sum is taken in 64 bits, so even the largest dimension count cannot wrap. Two dimensions
    // and a 5-byte name need 2 * 4 + 5 = 13 bytes.
    if (header_left < 0 || static_cast<uint64_t>(header_left) < static_cast<uint64_t>(n_dims) * 4 + name_length) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    std::vector<int64_t> shape(static_cast<size_t>(n_dims), 1);
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t e = 1;
        in.read(reinterpret_cast<char*>(&e), sizeof(e));
        shape[static_cast<size_t>(i)] = e;
    }
    in.seekg(name_length, std::ios::cur);
    // Returning here matters because the count below starts at 1 and would demand one float of
    // data.
    if (n_dims == 0) {
        return {};
    }

    // The element count is checked against the file before anything is allocated; a negative
    // extent is reported by the tensor constructor.
    uint64_t count = 1;
    bool negative  = false;
    for (int64_t e : shape) {
        if (e < 0) {
            negative = true;
        } else if (!negative && __builtin_mul_overflow(count, static_cast<uint64_t>(e), &count)) {
            throw std::runtime_error("incomplete tensor file data: " + path);
        }
    }
    const int64_t data_left = remaining_bytes(in);
    // Dividing the bytes left avoids a product that could overflow: 10 bytes hold 10 / 4 = 2
    // floats, so a count of 3 is refused.
    if (!negative && (data_left < 0 || count > static_cast<uint64_t>(data_left) / sizeof(float))) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    sd::Tensor<float> tensor(std::move(shape));
    in.read(reinterpret_cast<char*>(tensor.data()), static_cast<std::streamsize>(tensor.numel() * sizeof(float)));
    // Reading exactly to the last byte does not set the end-of-file flag, so a file that ends with
    // its data passes.
    if (!in.good()) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    return tensor;
}
