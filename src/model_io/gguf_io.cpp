/*
 * Turns one GGUF file into tensor records whose offsets count from the start of the file. The own
 * reader goes first and decides the route: if it loads the file and has seen a tensor of more than
 * four dimensions, its descriptions become the records, otherwise the tensor library opens the
 * file and supplies them. Both routes end in the same record check, so true means that names,
 * shapes and data ranges have passed. After a failure the output vector may hold part of the
 * records, so its content counts only together with a true result.
 */
#include "model_io/gguf_io.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "gguf.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io/io_util.h"

namespace {

// Gives back false so that a failing check can report and leave in one return statement; a null
// err drops the text.
bool set_err(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// The checks every record must pass, whichever reader described it: a usable name, unique in
// the file; extents a tensor can hold; data inside the file and apart from other tensors' data.
bool check_gguf_records(const std::vector<TensorStorage>& records, uint64_t file_size, const std::string& path,
                        std::string* err) {
    std::set<std::string> names;
    // The name pointers lead into records, which does not change during the check, so they stay
    // valid up to the overlap message.
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, const std::string*>> ranges;
    for (const auto& ts : records) {
        const std::string where = "' in '" + path + "'";
        // A std::string can carry a NUL that C-string functions take for the end: "a\0b" and
        // "a\0c" are different names here but both read as "a" there.
        if (ts.name.find('\0') != std::string::npos) {
            return set_err(err, "tensor name '" + std::string(ts.name.c_str()) + "..." + where + " contains a NUL byte");
        }
        if (ts.name.empty() || ts.name.size() >= GGML_MAX_NAME) {
            return set_err(err, "tensor name '" + ts.name.substr(0, 32) + (ts.name.size() > 32 ? "..." : "") + where +
                                    " is empty or longer than " + std::to_string(GGML_MAX_NAME - 1) + " bytes");
        }
        if (!names.insert(ts.name).second) return set_err(err, "duplicate tensor '" + ts.name + where);
        const int64_t blck = ggml_blck_size(ts.type);
        // A row has to be made of whole blocks: with 32 elements per block, ne[0] = 64 passes and
        // 48 does not. blck is tested first because it is the divisor, and the extents are tested
        // before nbytes() is used below.
        if (blck <= 0 || ts.ne[0] % blck != 0 ||
            !model_io_util::extents_fit(ts.ne, SD_MAX_DIMS, ggml_type_size(ts.type), static_cast<uint64_t>(blck))) {
            return set_err(err, "invalid shape for tensor '" + ts.name + where);
        }
        const uint64_t size = static_cast<uint64_t>(ts.nbytes());
        uint64_t end;
        // A sum that wraps around would look like a small end and pass the size test, so add_u64
        // refuses it. Data may end exactly at the end of the file.
        if (!model_io_util::add_u64(ts.offset, size, &end) || end > file_size) {
            return set_err(err, "data of tensor '" + ts.name + "' lies outside the file");
        }
        // An empty tensor occupies no bytes, so it may share its offset with another one without
        // counting as an overlap.
        if (size > 0) ranges.push_back({{ts.offset, end}, &ts.name});
    }
    std::sort(ranges.begin(), ranges.end());
    // With the ranges sorted by start, an overlap anywhere also shows between two neighbours, so
    // one pass is enough: [0, 64) and [64, 96) only touch and pass, [0, 64) and [32, 96) are
    // refused.
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].first.first < ranges[i - 1].first.second) {
            return set_err(err, "tensors '" + *ranges[i - 1].second + "' and '" + *ranges[i].second + "' overlap in '" + path + "'");
        }
    }
    return true;
}

}  // namespace

bool is_gguf_file(const std::string& path) {
    if (!model_io_util::is_regular_file(path)) return false;
    std::ifstream f(path, std::ios::binary);
    char magic[4];
    if (!f || !f.read(magic, 4)) return false;
    return std::memcmp(magic, "GGUF", 4) == 0;
}

bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err) {
    out.clear();
    std::optional<GGUFReader> reader(std::in_place);
    const bool own_ok = reader->load(path);
    std::error_code ec;
    // After a failed load the size comes from the file system instead; ec keeps that call from
    // throwing and is looked at once the library has accepted the file.
    const uint64_t file_size = own_ok ? reader->file_size() : static_cast<uint64_t>(std::filesystem::file_size(path, ec));

    if (!own_ok || !reader->has_high_dims()) {
        // The own reader's descriptions are not needed: given back before the library reads.
        const std::string own_error = reader->error();
        reader.reset();
        ggml_context* meta = nullptr;
        gguf_init_params params{};
        // With no_alloc and a ctx pointer the library builds tensor headers in meta without
        // loading tensor data. Both contexts then belong to this function, which frees them before
        // it returns.
        params.no_alloc   = true;
        params.ctx        = &meta;
        gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
        // Only tensors of more than four dimensions need the own reader: a file the tensor
        // library refuses otherwise is refused here too.
        if (!ctx) {
            if (meta) ggml_free(meta);
            if (!own_ok) return set_err(err, "failed to open '" + path + "' with GGUFReader: " + own_error);
            return set_err(err, "invalid GGUF file '" + path + "' (refused by the tensor library's reader)");
        }
        if (ec) {
            gguf_free(ctx);
            ggml_free(meta);
            return set_err(err, "failed to open '" + path + "'");
        }
        const uint64_t data_offset = gguf_get_data_offset(ctx);
        const int64_t n            = gguf_get_n_tensors(ctx);
        bool ok                    = true;
        for (int64_t i = 0; i < n && ok; i++) {
            const char* name = gguf_get_tensor_name(ctx, i);
            ggml_tensor* t   = name ? ggml_get_tensor(meta, name) : nullptr;
            if (!t) {
                ok = set_err(err, "failed to open '" + path + "' with GGUFReader");
                break;
            }
            TensorStorage ts;
            ts.name   = name;
            ts.type   = t->type;
            ts.n_dims = ggml_n_dims(t);
            // ggml_n_dims leaves out trailing extents of 1, so {8, 4, 1, 1} gives 2 and the later
            // entries keep what the new record started with.
            for (int d = 0; d < ts.n_dims; d++) ts.ne[d] = t->ne[d];
            ts.offset = data_offset + gguf_get_tensor_offset(ctx, i);
            if (static_cast<int64_t>(ggml_nbytes(t)) != ts.nbytes()) {
                ok = set_err(err, "size mismatch for tensor '" + ts.name + "'");
                break;
            }
            out.push_back(std::move(ts));
        }
        gguf_free(ctx);
        ggml_free(meta);
        return ok && check_gguf_records(out, file_size, path, err);
    }

    for (const auto& info : reader->tensors()) {
        // The type is still the raw number from the file, so the range test must come before the
        // lookup in the traits table.
        if (info.type >= GGML_TYPE_COUNT || ggml_get_type_traits(static_cast<ggml_type>(info.type))->type_size == 0) {
            return set_err(err, "unsupported GGUF tensor type (tensor '" + info.name + "')");
        }
        TensorStorage ts;
        ts.name   = info.name;
        ts.type   = static_cast<ggml_type>(info.type);
        // A tensor stored without dimensions is a single value and is recorded as having one
        // dimension.
        ts.n_dims = info.shape.empty() ? 1 : static_cast<int32_t>(info.shape.size());
        for (size_t d = 0; d < info.shape.size(); d++) ts.ne[d] = info.shape[d];
        if (!model_io_util::add_u64(reader->data_offset(), info.offset, &ts.offset)) {
            return set_err(err, "data of tensor '" + info.name + "' lies outside the file");
        }
        // The remainder is taken of the offset within the data section: at alignment 32 an offset
        // of 64 passes and 40 is refused. The divisor is not 0, as load accepts powers of two
        // only.
        if (info.offset % reader->alignment() != 0) {
            return set_err(err, "data of tensor '" + info.name + "' starts at offset " + std::to_string(info.offset) +
                                    ", not a multiple of the file's alignment " + std::to_string(reader->alignment()));
        }
        out.push_back(std::move(ts));
    }
    return check_gguf_records(out, file_size, path, err);
}
