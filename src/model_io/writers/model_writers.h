// Model-file writers: GGUF (version 3, no key/value pairs, 32-byte alignment) and safetensors
// (compact JSON header with members in ascending key order, data back to back), either whole
// from tensors in host memory or streamed tensor by tensor from a plan.
//
// Every writer writes to a staging file beside the output path and moves it into place only
// once the file is complete and flushed to disk, so a failed or abandoned write never leaves a
// half-written file in place of an existing one. The whole-file writers do this within one
// call. The streaming writers write the header into the staging file (`staging_path()`); the
// caller opens that file for reading and writing without truncation, writes each tensor with
// `write_tensor` in any order, closes its stream and calls `commit`, which refuses a file
// missing a planned tensor. A committed GGUF file ends padded to the data alignment. A
// streaming writer destroyed or reset before `commit` removes its staging file.
//
// All functions answer false with one plain message in the optional error text; they log only
// the info line "trying to save tensors to %s". The writers do not own the tensors they write.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_io/writers/staged_file.h"

struct gguf_context;

struct TensorWriteInfo {
    int64_t ne[5]       = {1, 1, 1, 1, 1};  // innermost first
    int32_t n_dims      = 0;                // 0..5; 0 writes an empty safetensors shape
    ggml_tensor* tensor = nullptr;          // name, type and host data; the GGUF writer also takes its shape
};

struct TensorWritePlan {
    std::string name;
    ggml_type type      = GGML_TYPE_F32;
    int64_t ne[5]       = {1, 1, 1, 1, 1};  // innermost first, 1 beyond n_dims
    int32_t n_dims      = 0;                // safetensors 0..5, GGUF 1..4

    // Product of the extents times type size over block size; 0 for a type without block size.
    uint64_t nbytes() const;
};

bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* err = nullptr);
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* err = nullptr);

class StreamingModelWriter {
public:
    virtual ~StreamingModelWriter() = default;
    // Writes everything but the tensor data into a fresh staging file beside `path`.
    virtual bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans, std::string* err = nullptr) = 0;
    // Writes one planned tensor's bytes at its place in `out` (the staging file, opened by the caller).
    virtual bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size, std::string* err = nullptr) const = 0;
    // Size of the complete file; 0 before a successful write_metadata.
    virtual uint64_t file_size() const = 0;
    // Size the committed file is padded to (GGUF: the data alignment, as readers expect).
    virtual uint64_t padded_size() const { return file_size(); }

    const std::string& staging_path() const { return staged_.staging_path(); }
    // Checks that every planned tensor was written and the staging file reached file_size(),
    // then moves it over the output path.
    bool commit(std::string* err = nullptr);

protected:
    // Starts a new staging file for `path` and tracks which planned tensors get written.
    void begin_plan(const std::string& path, const std::vector<TensorWritePlan>& plans);
    void mark_written(size_t index) const;
    void forget_plan();

    StagedFile staged_;

private:
    std::vector<std::string> planned_names_;
    std::vector<uint64_t> planned_sizes_;
    mutable std::mutex written_mutex_;
    mutable std::vector<bool> written_;
};

class GGUFStreamingWriter : public StreamingModelWriter {
public:
    GGUFStreamingWriter() = default;
    ~GGUFStreamingWriter() override;
    GGUFStreamingWriter(const GGUFStreamingWriter&)            = delete;
    GGUFStreamingWriter& operator=(const GGUFStreamingWriter&) = delete;

    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans, std::string* err = nullptr) override;
    bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size, std::string* err = nullptr) const override;
    uint64_t file_size() const override { return expected_size_; }
    uint64_t padded_size() const override;
    // Releases both contexts and forgets plans and offsets (an uncommitted staging file is removed).
    void close();

private:
    void reset();

    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> offsets_;  // absolute file offsets
    uint64_t expected_size_ = 0;
    ggml_context* meta_ctx_ = nullptr;
    gguf_context* gguf_ctx_ = nullptr;
};

class SafetensorsStreamingWriter : public StreamingModelWriter {
public:
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans, std::string* err = nullptr) override;
    bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size, std::string* err = nullptr) const override;
    uint64_t file_size() const override { return expected_size_; }

private:
    std::string path_;
    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> offsets_;  // relative to the data section
    uint64_t data_start_    = 0;
    uint64_t expected_size_ = 0;
};
