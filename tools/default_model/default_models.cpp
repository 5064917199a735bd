/*
 * Expands compact model files into full ones as a JSON manifest directs. parse_manifest checks the
 * text and turns it into model entries; expand_model then loads the needed compact tensors once,
 * as floats, and writes the model in each listed format. The full values are built one tensor at a
 * time from the entry's fill rule. The expansion code indexes by shape, rows and count without
 * checking them again, so it relies on entries that passed parse_manifest. Failures return false,
 * with the reason in err when the caller gave one.
 */
#include "default_models.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"

namespace default_models {
namespace {

// Returns false so that a caller can report and leave in one statement; err may be null.
bool fail(std::string* err, const std::string& msg) {
    if (err) *err = msg;
    return false;
}

// Element count of a shape, or -1 when it is empty, has a non-positive extent or overflows.
int64_t element_count(const std::vector<int64_t>& shape) {
    // More than four dimensions also count as invalid.
    if (shape.empty() || shape.size() > 4) return -1;
    int64_t n = 1;
    for (int64_t d : shape) {
        // Comparing with the maximum divided by d finds the overflow before the multiplication,
        // since signed overflow is undefined. The test for d <= 0 comes first and keeps zero out
        // of the division.
        if (d <= 0 || n > std::numeric_limits<int64_t>::max() / d) return -1;
        n *= d;
    }
    return n;
}

// Needs a fresh entry, because shape, kernel and rows are appended to. After a failure the entry
// is only partly filled and must be dropped.
bool parse_tensor(const nlohmann::json& j, TensorEntry& e, std::string* err) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("shape") ||
        !j["shape"].is_array() || !j.contains("type") || !j.contains("fill"))
        return fail(err, "manifest tensor entry lacks name, shape, type or fill");
    e.name = j["name"].get<std::string>();
    for (const auto& d : j["shape"]) {
        // A number written as 3.0 is a float to the JSON library and is refused here.
        if (!d.is_number_integer()) return fail(err, "tensor " + e.name + ": shape is not a list of integers");
        e.shape.push_back(d.get<int64_t>());
    }
    if (element_count(e.shape) < 0) return fail(err, "tensor " + e.name + ": shape must have 1 to 4 positive extents");
    // A value that is not a string becomes empty text and ends in the unknown-type error below,
    // where get would throw. The fill is read the same way.
    const std::string type = j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "F16")
        e.type = GGML_TYPE_F16;
    else if (type == "F32")
        e.type = GGML_TYPE_F32;
    else
        return fail(err, "tensor " + e.name + ": unknown type '" + type + "'");
    const std::string fill = j["fill"].is_string() ? j["fill"].get<std::string>() : "";
    if (fill == "stored")
        e.fill = Fill::stored;
    else if (fill == "zeros")
        e.fill = Fill::zeros;
    else if (fill == "ones")
        e.fill = Fill::ones;
    else if (fill == "rows")
        e.fill = Fill::rows;
    else if (fill == "eye")
        e.fill = Fill::eye;
    else
        return fail(err, "tensor " + e.name + ": unknown fill '" + fill + "'");
    if (e.fill == Fill::eye) {
        if (e.shape.size() != 4) return fail(err, "tensor " + e.name + ": fill 'eye' needs a 4-dimensional kernel");
        if (!j.contains("count") || !j["count"].is_number_integer() || !j.contains("kernel") || !j["kernel"].is_array())
            return fail(err, "tensor " + e.name + ": fill 'eye' needs a count and a kernel");
        e.count = j["count"].get<int64_t>();
        // The kernel is placed on the diagonal of the first two dimensions, so the count may not
        // exceed the smaller one; tensor_values depends on this to stay inside its output.
        if (e.count < 1 || e.count > std::min(e.shape[0], e.shape[1]))
            return fail(err, "tensor " + e.name + ": eye count outside the kernel's channels");
        for (const auto& v : j["kernel"]) {
            if (!v.is_number()) return fail(err, "tensor " + e.name + ": kernel values are not numbers");
            e.kernel.push_back(v.get<float>());
        }
        // The manifest gives the kernel of a single channel pair, which is repeated count times.
        // The product cannot overflow, as element_count has already accepted the whole shape.
        if (static_cast<int64_t>(e.kernel.size()) != e.shape[2] * e.shape[3])
            return fail(err, "tensor " + e.name + ": kernel does not have kh * kw values");
    }
    if (e.fill == Fill::rows) {
        if (!j.contains("rows") || !j["rows"].is_array() || j["rows"].empty())
            return fail(err, "tensor " + e.name + ": fill 'rows' needs a list of rows");
        std::set<int64_t> seen;
        for (const auto& r : j["rows"]) {
            if (!r.is_number_integer()) return fail(err, "tensor " + e.name + ": rows are not integers");
            const int64_t v = r.get<int64_t>();
            // Row numbers index the first dimension. This bound keeps the row copies in
            // tensor_values within the tensor.
            if (v < 0 || v >= e.shape[0]) return fail(err, "tensor " + e.name + ": row " + std::to_string(v) + " outside the table");
            if (!seen.insert(v).second) return fail(err, "tensor " + e.name + ": row " + std::to_string(v) + " listed twice");
            // The listed order is kept: the compact tensor stores its rows in the same order, so
            // the i-th number here belongs to the i-th stored row.
            e.rows.push_back(v);
        }
    }
    return true;
}

using CompactTensors = std::map<std::string, std::vector<float>>;

// Every tensor of the compact file that the model's entries read, as floats.
bool load_compact(const std::string& path, const ModelEntry& model, CompactTensors& out, std::string* err) {
    ModelLoader loader;
    if (!loader.init_from_file(path)) return fail(err, "cannot read compact file " + path);
    std::set<std::string> names;
    // The fills zeros, ones and eye are computed from the manifest alone, so only stored and rows
    // need data from the file.
    for (const auto& e : model.tensors) {
        if (e.fill == Fill::stored || e.fill == Fill::rows) names.insert(e.name);
    }
    // The last field turns off allocation, so the context holds just tensor headers, one for each
    // name and one to spare. The values live in the vectors of out.
    ggml_init_params params{ggml_tensor_overhead() * (names.size() + 1), nullptr, true};
    // The deleter frees the context on each return path. The headers go with it, while the loaded
    // values stay in out.
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
    if (!ctx) return fail(err, "out of memory");
    std::mutex mutex;
    auto cb = [&](const TensorStorage& rec, ggml_tensor** dst) {
        if (!names.count(rec.name)) return true;
        if (rec.n_dims < 1 || rec.n_dims > 4 || rec.nelements() < 1) return false;
        // The lock covers the shared map and the ggml context, both of which change below and
        // neither of which does its own locking.
        std::lock_guard<std::mutex> lock(mutex);
        // Adding to a std::map does not move its other elements, so pointers handed out for
        // earlier tensors stay valid while more are added.
        std::vector<float>& values = out[rec.name];
        // The vector gets its final size before its address is taken; resizing it during the load
        // would leave the tensor pointing at freed memory.
        values.assign(static_cast<size_t>(rec.nelements()), 0.0f);
        // The destination is F32 whatever type the record has, because tensor_values works on
        // floats only.
        ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, rec.n_dims, rec.ne);
        t->data        = values.data();
        *dst           = t;
        return true;
    };
    if (!loader.load_tensors(cb, false, &names, false)) return fail(err, "cannot read the tensors of " + path);
    return true;
}

// The full tensor's values from its entry and the compact tensors.
bool tensor_values(const TensorEntry& e, const CompactTensors& compact, std::vector<float>& out, std::string* err) {
    // A shape that failed the check would give -1 here and turn into a huge size, so the entry
    // must have been validated.
    const auto n = static_cast<size_t>(element_count(e.shape));
    // Starting from zeros means that eye and rows write only their own values; rows that are not
    // listed stay zero.
    out.assign(n, e.fill == Fill::ones ? 1.0f : 0.0f);
    if (e.fill == Fill::zeros || e.fill == Fill::ones) return true;
    if (e.fill == Fill::eye) {
        const auto taps = static_cast<size_t>(e.shape[2] * e.shape[3]);
        const auto in   = static_cast<size_t>(e.shape[1]);
        // The values are in row-major order: output channel, input channel, kernel height, kernel
        // width. With 4 input channels and a 3 x 3 kernel, c = 2 starts at (2 * 4 + 2) * 9 = 90,
        // which is the kernel for output 2 and input 2.
        for (size_t c = 0; c < static_cast<size_t>(e.count); ++c)
            std::copy(e.kernel.begin(), e.kernel.end(), out.begin() + static_cast<std::ptrdiff_t>((c * in + c) * taps));
        return true;
    }
    auto it = compact.find(e.name);
    // A tensor that the load did not deliver is noticed here, when its values are needed.
    if (it == compact.end()) return fail(err, "compact file lacks tensor " + e.name);
    const std::vector<float>& stored = it->second;
    if (e.fill == Fill::stored) {
        if (stored.size() != n)
            return fail(err, "compact tensor " + e.name + " has " + std::to_string(stored.size()) + " values, " +
                                 std::to_string(n) + " expected");
        out = stored;
        return true;
    }
    // The division is exact because the first dimension is a factor of n: a table of 1000 x 8 has
    // a width of 8.
    const size_t width = n / static_cast<size_t>(e.shape[0]);
    if (stored.size() != width * e.rows.size())
        return fail(err, "compact tensor " + e.name + " does not hold one row per listed id");
    // With width 8 and rows {5, 2}, stored values 0 to 7 go to 40 to 47 and values 8 to 15 go to
    // 16 to 23.
    for (size_t i = 0; i < e.rows.size(); ++i)
        std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(i * width), width,
                    out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(e.rows[i]) * width));
    return true;
}

TensorWritePlan plan_of(const TensorEntry& e) {
    TensorWritePlan p;
    p.name   = e.name;
    p.type   = e.type;
    p.n_dims = static_cast<int32_t>(e.shape.size());
    // ggml lists the fastest-varying dimension first, the manifest lists it last. A shape of
    // {1000, 8} becomes ne = {8, 1000}; the data itself needs no reordering.
    for (size_t i = 0; i < e.shape.size(); ++i) p.ne[i] = e.shape[e.shape.size() - 1 - i];
    return p;
}

// An unknown format is found only here, as parse_manifest accepts any string. Formats earlier in
// the list have been written by then.
bool write_format(const ModelEntry& model, const std::string& format, const CompactTensors& compact,
                  const std::string& path, std::string* err) {
    std::unique_ptr<StreamingModelWriter> writer;
    if (format == "safetensors")
        writer = std::make_unique<SafetensorsStreamingWriter>();
    else if (format == "gguf")
        writer = std::make_unique<GGUFStreamingWriter>();
    else
        return fail(err, "model " + model.key + ": unknown format '" + format + "'");
    std::vector<TensorWritePlan> plans;
    plans.reserve(model.tensors.size());
    // The plans follow the order of model.tensors. The index given to write_tensor below refers to
    // that order, so both loops must walk the same list.
    for (const auto& e : model.tensors) plans.push_back(plan_of(e));
    if (!writer->write_metadata(path, plans, err)) return false;
    {
        // Opening for both reading and writing keeps the existing content and fails if the file
        // does not exist, so write_metadata has to come first. The enclosing block closes the
        // stream before commit runs.
        std::fstream out(writer->staging_path(), std::ios::in | std::ios::out | std::ios::binary);
        if (!out) return fail(err, "cannot open " + writer->staging_path());
        // Both buffers are reused from tensor to tensor, so the expanded values take about as much
        // memory as the largest tensor, not the whole model.
        std::vector<float> values;
        std::vector<ggml_fp16_t> half;
        for (size_t i = 0; i < model.tensors.size(); ++i) {
            const TensorEntry& e = model.tensors[i];
            if (!tensor_values(e, compact, values, err)) return false;
            const void* data = values.data();
            size_t size      = values.size() * sizeof(float);
            if (e.type == GGML_TYPE_F16) {
                // Half floats take two bytes each, so 1000 values become 2000 bytes. The other
                // type that parse_tensor lets through is F32, which is written from values
                // directly.
                half.resize(values.size());
                ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
                data = half.data();
                size = half.size() * sizeof(ggml_fp16_t);
            }
            if (!writer->write_tensor(out, i, data, size, err)) return false;
        }
        // Buffered data may fail to reach the disk only at the flush, so the stream is tested
        // after it and before the commit.
        out.flush();
        if (!out) return fail(err, "write error on " + writer->staging_path());
    }
    return writer->commit(err);
}

}  // namespace

// On failure the list may already hold the models read before the faulty one, so callers must look
// at the return value and not at the list.
bool parse_manifest(const std::string& text, std::vector<ModelEntry>& models, std::string* err) {
    models.clear();
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // catches.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("models") || !j["models"].is_object())
        return fail(err, "manifest is not a JSON object with a \"models\" object");
    // The JSON library keeps object members sorted by key, so the models come out in key order and
    // not in the order of the text.
    for (const auto& [key, m] : j["models"].items()) {
        ModelEntry model;
        model.key = key;
        if (!m.is_object() || !m.contains("file") || !m["file"].is_string() || !m.contains("compact") ||
            !m["compact"].is_string() || !m.contains("formats") || !m["formats"].is_array() ||
            !m.contains("tensors") || !m["tensors"].is_array())
            return fail(err, "model " + key + " lacks file, compact, formats or tensors");
        model.file    = m["file"].get<std::string>();
        model.compact = m["compact"].get<std::string>();
        // expand_model joins both names to directories, so a separator or ".." is refused to keep
        // the files directly inside them.
        for (const std::string* s : {&model.file, &model.compact}) {
            if (s->empty() || s->find('/') != std::string::npos || s->find('\\') != std::string::npos || *s == "..")
                return fail(err, "model " + key + ": file names must be plain names");
        }
        for (const auto& f : m["formats"]) {
            if (!f.is_string()) return fail(err, "model " + key + ": formats must be strings");
            model.formats.push_back(f.get<std::string>());
        }
        std::set<std::string> names;
        for (const auto& t : m["tensors"]) {
            // A new entry for each tensor, as parse_tensor appends to its lists.
            TensorEntry e;
            if (!parse_tensor(t, e, err)) return false;
            if (!names.insert(e.name).second) return fail(err, "model " + key + ": tensor " + e.name + " listed twice");
            model.tensors.push_back(std::move(e));
        }
        if (model.tensors.empty()) return fail(err, "model " + key + " has no tensors");
        models.push_back(std::move(model));
    }
    if (models.empty()) return fail(err, "manifest lists no models");
    return true;
}

// Writes one file per format, so file "tiny" with format "gguf" gives tiny.gguf in out_dir. It
// stops at the first failure and leaves formats that are already finished in place; an empty
// format list succeeds without writing a model.
bool expand_model(const ModelEntry& model, const std::string& compact_dir, const std::string& out_dir,
                  std::string* err) {
    const std::string compact_path = (std::filesystem::path(compact_dir) / model.compact).string();
    CompactTensors compact;
    // Loading comes before any output, so an unreadable compact file does not leave a new
    // directory behind.
    if (!load_compact(compact_path, model, compact, err)) return false;
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the directory already exists.
    if (ec) return fail(err, "cannot create " + out_dir + ": " + ec.message());
    for (const auto& format : model.formats) {
        const std::string path = (std::filesystem::path(out_dir) / (model.file + "." + format)).string();
        if (!write_format(model, format, compact, path, err)) return false;
    }
    return true;
}

}  // namespace default_models
