// GGUF writers, whole-file and streaming, over the tensor library's GGUF writer.
#include <algorithm>
#include <cstdio>
#include <set>

#include "core/base/log.h"
#include "gguf.h"
#include "model_io/writers/model_writers.h"

namespace {

bool fail(std::string* err, const std::string& msg) {
    if (err) *err = msg;
    return false;
}

}  // namespace

// The file is created only after every tensor has passed the checks, so a refused list leaves the
// disk untouched. gguf_add_tensor reports no errors, so null, duplicate and data-less tensors are
// caught before it; a tensor of 0 bytes may have null data. Tensor data must stay in place until
// the write ends.
bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* err) {
    gguf_context* ctx = gguf_init_empty();
    if (!ctx) return fail(err, "gguf_init_empty failed");
    std::set<std::string> names;
    for (const auto& info : tensors) {
        if (!info.tensor) {
            gguf_free(ctx);
            return fail(err, "null tensor cannot be written to GGUF");
        }
        const std::string name = ggml_get_name(info.tensor);
        if (!names.insert(name).second) {
            gguf_free(ctx);
            return fail(err, "duplicate tensor '" + name + "' cannot be written to GGUF");
        }
        if (!info.tensor->data && ggml_nbytes(info.tensor) > 0) {
            gguf_free(ctx);
            return fail(err, "tensor '" + name + "' has no data to write");
        }
        gguf_add_tensor(ctx, info.tensor);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    StagedFile staged;
    staged.begin(path);
    FILE* f = std::fopen(staged.staging_path().c_str(), "wb");
    bool ok = f && gguf_write_to_file_ptr(ctx, f, false);
    // fclose stands first so that the file is closed even after a failed write, and its result
    // counts because buffered bytes may fail only here. On failure the destructor of `staged`
    // removes the partial file.
    if (f) ok = (std::fclose(f) == 0) && ok;
    gguf_free(ctx);
    if (!ok) return fail(err, "failed to write GGUF file '" + path + "'");
    return staged.commit(err);
}

GGUFStreamingWriter::~GGUFStreamingWriter() {
    close();
}

// write_metadata starts with this, and its `failed` path ends with it. After a successful commit
// there is no staging file left to discard, so the finished output stays.
void GGUFStreamingWriter::reset() {
    offsets_.clear();
    plans_.clear();
    expected_size_ = 0;
    if (gguf_ctx_) gguf_free(gguf_ctx_);
    if (meta_ctx_) ggml_free(meta_ctx_);
    gguf_ctx_ = nullptr;
    meta_ctx_ = nullptr;
    forget_plan();
}

void GGUFStreamingWriter::close() {
    reset();
}

bool GGUFStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans, std::string* err) {
    reset();
    plans_ = plans;
    // The last value (no_alloc) keeps tensor data out of this context, so it needs room only for
    // one tensor header per plan plus 1 MiB.
    ggml_init_params params{plans.size() * ggml_tensor_overhead() + 1048576, nullptr, true};
    meta_ctx_ = ggml_init(params);
    if (!meta_ctx_) return fail(err, "ggml_init failed for GGUF metadata");
    auto failed = [&](const std::string& msg) {
        reset();
        return fail(err, msg);
    };
    gguf_ctx_ = gguf_init_empty();
    if (!gguf_ctx_) return failed("gguf_init_empty failed");
    std::set<std::string> names;
    for (const auto& p : plans) {
        // The order matters: the type's range is checked before its block size is looked up, and
        // the block size before it divides. For a type with blocks of 32, a row of 64 passes and
        // one of 48 is refused.
        if (p.n_dims < 1 || p.n_dims > GGML_MAX_DIMS || p.type < 0 || p.type >= GGML_TYPE_COUNT ||
            ggml_blck_size(p.type) <= 0 || p.ne[0] % ggml_blck_size(p.type) != 0) {
            return failed("ggml_new_tensor failed for tensor '" + p.name + "'");
        }
        ggml_tensor* t = ggml_new_tensor(meta_ctx_, p.type, p.n_dims, p.ne);
        if (!t) return failed("ggml_new_tensor failed for tensor '" + p.name + "'");
        ggml_set_name(t, p.name.c_str());
        // Compares the stored name, not p.name: ggml_set_name cuts long names, so two plans that
        // differ only past the cut count as duplicates.
        if (!names.insert(ggml_get_name(t)).second) return failed("duplicate tensor '" + p.name + "' cannot be written to GGUF");
        gguf_add_tensor(gguf_ctx_, t);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    begin_plan(path, plans);
    FILE* f = std::fopen(staged_.staging_path().c_str(), "wb+");
    if (!f) return failed("failed to open output file '" + path + "'");
    bool ok = gguf_write_to_file_ptr(gguf_ctx_, f, true);
    ok      = (std::fclose(f) == 0) && ok;
    if (!ok) return failed("failed to write GGUF metadata to '" + path + "'");

    // The library counts offsets from the start of the data section; adding the header size gives
    // file positions. With a 96-byte header and two 40-byte tensors, offsets 0 and 64 become 96
    // and 160, and expected_size_ ends at 200, which padded_size rounds up to 224. Tensor i is
    // plan i because they were added in that order.
    const uint64_t header = gguf_get_meta_size(gguf_ctx_);
    expected_size_        = header;
    for (size_t i = 0; i < plans.size(); i++) {
        offsets_.push_back(header + gguf_get_tensor_offset(gguf_ctx_, static_cast<int64_t>(i)));
        expected_size_ = std::max<uint64_t>(expected_size_, offsets_.back() + plans[i].nbytes());
    }
    return true;
}

uint64_t GGUFStreamingWriter::padded_size() const {
    return plans_.empty() ? expected_size_ : GGML_PAD(expected_size_, 32);
}

// Changes nothing in the writer but the written mark, which has its own lock, so calls for
// different tensors may overlap if each has its own stream and error text.
bool GGUFStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, size_t size, std::string* err) const {
    if (index >= plans_.size() || index >= offsets_.size()) return fail(err, "invalid GGUF tensor index");
    const TensorWritePlan& p = plans_[index];
    if (size != p.nbytes()) return fail(err, "size mismatch while writing tensor '" + p.name + "'");
    if (!out) return fail(err, "failed to seek output for tensor '" + p.name + "'");
    out.seekp(static_cast<std::streamoff>(offsets_[index]));
    if (!out) return fail(err, "failed to seek output for tensor '" + p.name + "'");
    if (size > 0) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return fail(err, "failed to write tensor '" + p.name + "'");
    }
    mark_written(index);
    return true;
}
