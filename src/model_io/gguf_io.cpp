#include "model_io/gguf_io.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gguf.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io/io_util.h"

namespace {

bool set_err(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

}  // namespace

bool is_gguf_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    char magic[4];
    if (!f || !f.read(magic, 4)) return false;
    return std::memcmp(magic, "GGUF", 4) == 0;
}

bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err) {
    out.clear();
    GGUFReader reader;
    bool own_ok = reader.load(path);

    if (!own_ok || !reader.has_high_dims()) {
        ggml_context* meta = nullptr;
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx      = &meta;
        gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
        if (ctx) {
            std::error_code ec;
            const uint64_t file_size   = std::filesystem::file_size(path, ec);
            const uint64_t data_offset = gguf_get_data_offset(ctx);
            const int64_t n            = gguf_get_n_tensors(ctx);
            for (int64_t i = 0; i < n; i++) {
                const char* name = gguf_get_tensor_name(ctx, i);
                ggml_tensor* t   = name ? ggml_get_tensor(meta, name) : nullptr;
                if (!t) {
                    gguf_free(ctx);
                    ggml_free(meta);
                    return set_err(err, "failed to open '" + path + "' with GGUFReader");
                }
                TensorStorage ts;
                ts.name   = name;
                ts.type   = t->type;
                ts.n_dims = ggml_n_dims(t);
                for (int d = 0; d < ts.n_dims; d++) ts.ne[d] = t->ne[d];
                ts.offset = data_offset + gguf_get_tensor_offset(ctx, i);
                if (static_cast<int64_t>(ggml_nbytes(t)) != ts.nbytes()) {
                    gguf_free(ctx);
                    ggml_free(meta);
                    return set_err(err, "size mismatch for tensor '" + ts.name + "'");
                }
                uint64_t end;
                if (ec || !model_io_util::add_u64(ts.offset, static_cast<uint64_t>(ts.nbytes()), &end) || end > file_size) {
                    gguf_free(ctx);
                    ggml_free(meta);
                    return set_err(err, "data of tensor '" + ts.name + "' lies outside the file");
                }
                out.push_back(std::move(ts));
            }
            gguf_free(ctx);
            ggml_free(meta);
            return true;
        }
        if (meta) ggml_free(meta);
        if (!own_ok) return set_err(err, "failed to open '" + path + "' with GGUFReader");
    }

    for (const auto& info : reader.tensors()) {
        if (info.type >= GGML_TYPE_COUNT || ggml_get_type_traits(static_cast<ggml_type>(info.type))->type_size == 0) {
            return set_err(err, "unsupported GGUF tensor type (tensor '" + info.name + "')");
        }
        TensorStorage ts;
        ts.name   = info.name;
        ts.type   = static_cast<ggml_type>(info.type);
        ts.n_dims = info.shape.empty() ? 1 : static_cast<int32_t>(info.shape.size());
        int64_t count = 1;
        for (size_t d = 0; d < info.shape.size(); d++) {
            ts.ne[d] = info.shape[d];
            if (!model_io_util::mul_i64(count, info.shape[d], &count)) {
                return set_err(err, "invalid shape for tensor '" + info.name + "'");
            }
        }
        // The own reader checks nothing of the data section: keep every tensor inside the file.
        const int64_t blck = ggml_blck_size(ts.type);
        int64_t nbytes;
        uint64_t begin, end;
        if (blck <= 0 || ts.ne[0] % blck != 0 ||
            !model_io_util::mul_i64(count / blck, static_cast<int64_t>(ggml_type_size(ts.type)), &nbytes)) {
            return set_err(err, "invalid shape for tensor '" + info.name + "'");
        }
        if (!model_io_util::add_u64(reader.data_offset(), info.offset, &begin) ||
            !model_io_util::add_u64(begin, static_cast<uint64_t>(nbytes), &end) || end > reader.file_size()) {
            return set_err(err, "data of tensor '" + info.name + "' lies outside the file");
        }
        ts.offset = begin;
        out.push_back(std::move(ts));
    }
    return true;
}
