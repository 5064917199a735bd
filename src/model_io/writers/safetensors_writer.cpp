// Safetensors writers, whole-file and streaming.
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "model_io/writers/model_writers.h"

namespace {

bool fail(std::string* err, const std::string& msg) {
    if (err) *err = msg;
    return false;
}

// Quantized and other unlisted types give null, which the callers turn into the `unsupported`
// message.
const char* safetensors_dtype(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32: return "F32";
        case GGML_TYPE_F16: return "F16";
        case GGML_TYPE_I32: return "I32";
        case GGML_TYPE_BF16: return "BF16";
        default: return nullptr;
    }
}

std::string unsupported(ggml_type type, const std::string& name) {
    // The range check keeps a number outside the library's type table from being looked up.
    const char* tname = (type >= 0 && type < GGML_TYPE_COUNT) ? ggml_type_name(type) : "invalid";
    return "unsupported safetensors dtype '" + std::string(tname ? tname : "invalid") + "' for tensor '" + name + "'";
}

// `ne` is innermost first and safetensors shapes are outermost first, hence the backward loop: ne
// {4, 3} with n_dims 2 gives [3, 4], and n_dims 0 gives []. `end` is exclusive. The JSON library
// makes {begin, end} an array because its items are not pairs led by a string.
nlohmann::json member(const char* dtype, const int64_t* ne, int32_t n_dims, uint64_t begin, uint64_t end) {
    nlohmann::json shape = nlohmann::json::array();
    for (int d = n_dims - 1; d >= 0; d--) shape.push_back(ne[d]);
    return {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
}

bool write_header(std::ostream& f, const std::string& text) {
    uint8_t len[8];
    const uint64_t n = text.size();
    // Shifting puts the lowest byte first on any host: a length of 300 becomes 44, 1 and six
    // zeros.
    for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(n >> (8 * i));
    f.write(reinterpret_cast<const char*>(len), 8);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(f);
}

}  // namespace

// The first loop checks the tensors and assigns offsets, the second writes the data. JSON keys are
// sorted by name but the data follows the vector, so both loops must keep the same order. The
// shape comes from `info` and the byte count from the tensor; the caller must keep the two in
// agreement.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* err) {
    nlohmann::json header = nlohmann::json::object();
    uint64_t offset       = 0;
    for (const auto& info : tensors) {
        if (!info.tensor) return fail(err, "null tensor cannot be written to safetensors");
        const std::string name = ggml_get_name(info.tensor);
        const char* dtype      = safetensors_dtype(info.tensor->type);
        if (!dtype) return fail(err, unsupported(info.tensor->type, name));
        if (info.n_dims < 0 || info.n_dims > 5) return fail(err, "invalid dimension count for tensor '" + name + "'");
        if (!info.tensor->data && ggml_nbytes(info.tensor) > 0) return fail(err, "tensor '" + name + "' has no data to write");
        const uint64_t n = ggml_nbytes(info.tensor);
        header[name]     = member(dtype, info.ne, info.n_dims, offset, offset + n);
        offset += n;
    }
    const std::string text = header.dump();
    // Declared before the stream, so an early return closes the stream first and then removes the
    // partial file.
    StagedFile staged;
    staged.begin(path);
    std::ofstream f(staged.staging_path(), std::ios::binary | std::ios::trunc);
    if (!f) return fail(err, "failed to open '" + path + "' for writing");
    LOG_INFO("trying to save tensors to %s", path.c_str());
    if (!write_header(f, text)) return fail(err, "failed to write safetensors header to '" + path + "'");
    for (const auto& info : tensors) {
        f.write(static_cast<const char*>(info.tensor->data), static_cast<std::streamsize>(ggml_nbytes(info.tensor)));
        if (!f) return fail(err, "failed to write tensor '" + std::string(ggml_get_name(info.tensor)) + "' to '" + path + "'");
    }
    // Closing pushes out the last buffered bytes and sets the fail state if that goes wrong. It
    // must precede commit, which flushes the file through a descriptor of its own.
    f.close();
    if (!f) return fail(err, "failed to write tensor data to '" + path + "'");
    return staged.commit(err);
}

// Lays the tensors back to back in plan order. expected_size_ is set last, so file_size() stays 0
// after a failure at any earlier step.
bool SafetensorsStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans, std::string* err) {
    forget_plan();
    path_  = path;
    plans_ = plans;
    offsets_.assign(plans.size(), 0);
    data_start_    = 0;
    expected_size_ = 0;
    nlohmann::json header = nlohmann::json::object();
    uint64_t offset       = 0;
    for (size_t i = 0; i < plans.size(); i++) {
        const auto& p     = plans[i];
        const char* dtype = safetensors_dtype(p.type);
        if (!dtype) return fail(err, unsupported(p.type, p.name));
        if (p.n_dims < 0 || p.n_dims > 5) return fail(err, "invalid dimension count for tensor '" + p.name + "'");
        header[p.name] = member(dtype, p.ne, p.n_dims, offset, offset + p.nbytes());
        offsets_[i]    = offset;
        offset += p.nbytes();
    }
    const std::string text = header.dump();
    // The 8 bytes are the length field. A header text of 120 bytes puts data_start_ at 128;
    // tensors of 40 and 24 bytes then get offsets 0 and 40, file positions 128 and 168, and a file
    // size of 192.
    data_start_            = text.size() + 8;
    LOG_INFO("trying to save tensors to %s", path.c_str());
    begin_plan(path, plans);
    std::ofstream f(staged_.staging_path(), std::ios::binary | std::ios::trunc);
    if (!f) {
        forget_plan();
        return fail(err, "failed to open '" + path + "' for writing");
    }
    if (!write_header(f, text)) {
        forget_plan();
        return fail(err, "failed to write safetensors header to '" + path + "'");
    }
    expected_size_ = data_start_ + offset;
    return true;
}

// Positions are fixed by the plan, so a tensor may be written before those in front of it: seeking
// past the end leaves a gap for later calls to fill. `data` is not read when `size` is 0.
bool SafetensorsStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, size_t size, std::string* err) const {
    if (index >= plans_.size() || index >= offsets_.size()) return fail(err, "invalid safetensors tensor index");
    const TensorWritePlan& p = plans_[index];
    if (size != p.nbytes()) return fail(err, "size mismatch while writing tensor '" + p.name + "'");
    if (!out) return fail(err, "failed to seek output for tensor '" + p.name + "'");
    out.seekp(static_cast<std::streamoff>(data_start_ + offsets_[index]));
    if (!out) return fail(err, "failed to seek output for tensor '" + p.name + "'");
    if (size > 0) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return fail(err, "failed to write tensor '" + p.name + "' to '" + path_ + "'");
    }
    // Reached only when the stream took the bytes, so a failed tensor stays unmarked and commit
    // refuses the file unless a retry succeeds.
    mark_written(index);
    return true;
}
