#include "model_io/safetensors_io.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "model_io/io_util.h"

using json = nlohmann::json;

namespace {

// Headers above this size are refused before any allocation (the published format's limit).
constexpr uint64_t kMaxHeaderSize = 100'000'000;
constexpr int64_t kInt64Max       = std::numeric_limits<int64_t>::max();

bool set_err(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// Integer views of JSON numbers: floats are truncated (and clamped, so that no cast is
// undefined); non-numbers raise the library's type error.
int64_t json_i64(const json& j) {
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9.2233720368547758e18) return kInt64Max;
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return j.get<int64_t>();
}

uint64_t json_u64(const json& j) {
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::isnan(d) || d <= -1.0) return std::numeric_limits<uint64_t>::max();  // out of range either way
        if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        int64_t v = j.get<int64_t>();
        if (v < 0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(v);
    }
    return j.get<uint64_t>();
}

struct ComfyQuantInfo {
    std::string format;
    bool convrot           = false;
    int32_t convrot_groups = 0;
};

struct DtypeInfo {
    ggml_type type;
    int factor;
};

bool map_dtype(const std::string& dtype, DtypeInfo* out) {
    static const std::unordered_map<std::string, DtypeInfo> table = {
        {"F32", {GGML_TYPE_F32, 1}},         {"F16", {GGML_TYPE_F16, 1}},
        {"BF16", {GGML_TYPE_BF16, 1}},       {"F64", {GGML_TYPE_F32, 2}},
        {"I32", {GGML_TYPE_I32, 1}},         {"I64", {GGML_TYPE_I32, 2}},
        {"I8", {GGML_TYPE_I8, 1}},           {"F8_E4M3", {GGML_TYPE_F8_E4M3, 1}},
        {"F8_E5M2", {GGML_TYPE_F8_E5M2, 1}},
    };
    auto it = table.find(dtype);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
}

bool is_power_of_four(int64_t v) {
    if (v <= 0 || (v & (v - 1)) != 0) return false;
    return (__builtin_ctzll(static_cast<unsigned long long>(v)) % 2) == 0;
}

// Finds repeated member names of the top-level object with a pass of the event parser.
struct TopLevelKeys : nlohmann::json_sax<json> {
    int depth = 0;
    std::unordered_set<std::string> seen;
    std::string duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
        if (depth == 1 && !seen.insert(k).second) {
            duplicate = k;
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// False with the name when a top-level member name repeats.
bool first_duplicate_member(const std::string& text, std::string* name) {
    TopLevelKeys keys;
    json::sax_parse(text, &keys, json::input_format_t::json, true, false);
    if (keys.duplicate.empty()) return true;
    *name = keys.duplicate;
    return false;
}

}  // namespace

bool is_safetensors_file(const std::string& path) {
    if (!model_io_util::is_regular_file(path)) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    f.seekg(0, std::ios::beg);
    if (size < 9 || !f) return false;
    uint8_t len_bytes[8];
    if (!f.read(reinterpret_cast<char*>(len_bytes), 8)) return false;
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = (n << 8) | len_bytes[i];
    if (n > static_cast<uint64_t>(size) - 8 || n < 3 || n > kMaxHeaderSize) return false;
    std::string header(static_cast<size_t>(n), '\0');
    if (!f.read(header.data(), static_cast<std::streamsize>(n))) return false;
    return json::accept(header);
}

bool read_safetensors_file(const std::string& path,
                           std::vector<TensorStorage>& out,
                           std::string* err,
                           std::map<std::string, std::string>* metadata,
                           std::set<std::string>* names) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !model_io_util::is_regular_file(path)) {
        return set_err(err, "'" + path + "' is not a regular file");
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) return set_err(err, "failed to open '" + path + "'");
    f.seekg(0, std::ios::end);
    std::streamoff size_off = f.tellg();
    f.seekg(0, std::ios::beg);
    if (size_off <= 8) return set_err(err, "invalid safetensor file '" + path + "'");
    const uint64_t file_size = static_cast<uint64_t>(size_off);

    uint8_t len_bytes[8];
    if (!f.read(reinterpret_cast<char*>(len_bytes), 8)) {
        return set_err(err, "read safetensors header size failed: '" + path + "'");
    }
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = (n << 8) | len_bytes[i];
    if (n > file_size - 8 || n > kMaxHeaderSize) return set_err(err, "invalid safetensor file '" + path + "'");

    std::string header_bytes(static_cast<size_t>(n), '\0');
    if (!f.read(header_bytes.data(), static_cast<std::streamsize>(n))) {
        return set_err(err, "read safetensors header failed: '" + path + "'");
    }
    json header;
    try {
        header = json::parse(header_bytes, nullptr, true, false);
    } catch (const json::parse_error&) {
        return set_err(err, "parsing safetensors header failed: '" + path + "'");
    }
    if (!header.is_object()) return set_err(err, "parsing safetensors header failed: '" + path + "'");
    // A repeated member name silently replaces the earlier entry in the parsed object.
    std::string duplicate;
    if (!first_duplicate_member(header_bytes, &duplicate)) {
        return set_err(err, "duplicate tensor '" + duplicate + "' in safetensors header '" + path + "'");
    }

    const uint64_t data_start = 8 + n;
    const uint64_t data_size  = file_size - data_start;

    if (metadata) {
        metadata->clear();
        auto it = header.find("__metadata__");
        if (it != header.end() && it->is_object()) {
            for (auto& [k, v] : it->items()) {
                if (v.is_string()) (*metadata)[k] = v.get<std::string>();
            }
        }
    }

    std::string current;  // the entry being read, for messages about malformed members
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> ranges;  // non-empty data ranges
    try {
        // First pass: the quantisation metadata tensors.
        std::unordered_map<std::string, ComfyQuantInfo> quant;
        for (auto& [name, entry] : header.items()) {
            if (name == "__metadata__" || !ends_with(name, ".comfy_quant")) continue;
            current = name;
            if (!entry.is_object()) return set_err(err, "tensor '" + name + "' in safetensors header '" + path + "' is not an object");
            std::string dtype = entry.value("dtype", std::string());
            if (dtype != "U8") return set_err(err, "invalid dtype for ComfyUI quantization metadata tensor '" + name + "'");
            const json& offs = entry.at("data_offsets");
            uint64_t begin   = json_u64(offs.at(0));
            uint64_t end     = json_u64(offs.at(1));
            if (begin > end || end > data_size) return set_err(err, "data offsets out of bounds for tensor '" + name + "'");
            uint64_t len = end - begin;
            if (len < 1 || len > 65536) {
                return set_err(err, "invalid ComfyUI quantization metadata tensor '" + name + "' in '" + path + "'");
            }
            f.clear();
            f.seekg(static_cast<std::streamoff>(data_start + begin), std::ios::beg);
            std::string bytes(static_cast<size_t>(len), '\0');
            if (!f.read(bytes.data(), static_cast<std::streamsize>(len))) {
                return set_err(err, "read ComfyUI quantization metadata tensor failed: '" + name + "'");
            }
            ComfyQuantInfo info;
            try {
                json q = json::parse(bytes, nullptr, true, false);
                if (!q.is_object()) throw std::runtime_error("not an object");
                info.format  = q.value("format", std::string());
                info.convrot = q.value("convrot", false);
                if (q.contains("convrot_groupsize")) {
                    const json& g = q["convrot_groupsize"];
                    if (!g.is_number_integer()) throw std::runtime_error("bad group size");
                    int64_t v = g.get<int64_t>();
                    if (v < INT32_MIN || v > INT32_MAX) throw std::runtime_error("bad group size");
                    info.convrot_groups = static_cast<int32_t>(v);
                }
            } catch (const std::exception&) {
                return set_err(err, "parsing ComfyUI quantization metadata tensor failed: '" + name + "'");
            }
            quant[name.substr(0, name.size() - 12)] = info;
        }

        out.clear();
        for (auto& [name, entry] : header.items()) {
            if (name == "__metadata__") continue;
            current = name;
            // Names are C strings in the tensor library: an inner NUL would make two names equal there.
            if (name.find('\0') != std::string::npos) {
                return set_err(err, "tensor name '" + std::string(name.c_str()) + "...' in '" + path + "' contains a NUL byte");
            }
            if (!entry.is_object()) return set_err(err, "tensor '" + name + "' in safetensors header '" + path + "' is not an object");
            auto dtype_it = entry.find("dtype");
            if (dtype_it == entry.end() || !dtype_it->is_string()) {
                return set_err(err, "tensor '" + name + "' in safetensors header '" + path + "' has no \"dtype\" string");
            }
            std::string dtype = dtype_it->get<std::string>();
            // Viewed in place: copying a hostile, deeply nested value would recurse once per level.
            static const json kNoShape = json::array();
            auto shape_it              = entry.find("shape");
            const json& shape          = shape_it != entry.end() ? *shape_it : kNoShape;
            if (ends_with(name, ".scale_input")) continue;
            auto offs_it = entry.find("data_offsets");
            if (offs_it == entry.end() || !offs_it->is_array() || offs_it->size() != 2 || !(*offs_it)[0].is_number() ||
                !(*offs_it)[1].is_number()) {
                return set_err(err, "tensor '" + name + "' in safetensors header '" + path + "' has no \"data_offsets\" pair of numbers");
            }
            const json& offs = *offs_it;
            uint64_t begin = json_u64(offs.at(0));
            uint64_t end   = json_u64(offs.at(1));
            if (end < begin || end > data_size) return set_err(err, "data offsets out of bounds for tensor '" + name + "'");
            if (names) names->insert(name);
            if (end > begin) ranges.push_back({{begin, end}, name});
            bool shape_ok = shape.is_null() || shape.is_array();
            for (size_t i = 0; shape_ok && shape.is_array() && i < shape.size(); i++) shape_ok = shape[i].is_number();
            if (!shape_ok) {
                return set_err(err, "tensor '" + name + "' in safetensors header '" + path + "' has a \"shape\" that is not an array of numbers");
            }

            if (dtype == "U8") {
                uint64_t count = 1;
                for (const json& d : shape) {
                    int64_t e = json_i64(d);
                    if (e < 0 || !model_io_util::mul_u64(count, static_cast<uint64_t>(e), &count)) {
                        return set_err(err, "invalid dimensions for tensor '" + name + "'");
                    }
                }
                if (end - begin == count) continue;
                return set_err(err, "size mismatch for tensor '" + name + "'");
            }
            DtypeInfo dt;
            if (!map_dtype(dtype, &dt)) return set_err(err, "unsupported dtype '" + dtype + "' (tensor '" + name + "')");
            size_t n_dims = shape.is_null() ? 0 : shape.size();
            if (n_dims > SD_MAX_DIMS) return set_err(err, "invalid tensor '" + name + "'");
            int64_t dims[SD_MAX_DIMS] = {1, 1, 1, 1, 1};
            int64_t count             = 1;
            for (size_t i = 0; i < n_dims; i++) {
                int64_t e = json_i64(shape[i]);
                if (e < 0 || !model_io_util::mul_i64(count, e, &count)) {
                    return set_err(err, "invalid dimensions for tensor '" + name + "'");
                }
                dims[i] = e;
            }
            const int64_t blck = ggml_blck_size(dt.type);
            int64_t storage;
            if (blck <= 0 || count % blck != 0 ||
                !model_io_util::mul_i64(count / blck, static_cast<int64_t>(ggml_type_size(dt.type)), &storage) ||
                !model_io_util::mul_i64(storage, dt.factor, &storage)) {
                return set_err(err, "invalid storage size for tensor '" + name + "'");
            }
            // A zero extent must not hide others that no tensor could hold.
            if (!model_io_util::extents_fit(dims, static_cast<int>(n_dims), ggml_type_size(dt.type) * dt.factor,
                                            static_cast<uint64_t>(std::max<int64_t>(blck, 1)))) {
                return set_err(err, "invalid dimensions for tensor '" + name + "'");
            }
            if (n_dims == 5) {
                dims[0] *= dims[1];  // cannot overflow: bounded by the element count
                for (int i = 1; i < 4; i++) dims[i] = dims[i + 1];
                dims[4] = 1;
                n_dims  = 4;
            }
            TensorStorage ts;
            ts.name   = name;
            ts.type   = dt.type;
            ts.n_dims = n_dims == 0 ? 1 : static_cast<int32_t>(n_dims);
            for (size_t i = 0; i < n_dims; i++) ts.ne[i] = dims[n_dims - 1 - i];
            ts.offset = data_start + begin;

            if (ends_with(name, ".weight")) {
                auto q = quant.find(name.substr(0, name.size() - 7));
                if (q != quant.end() && q->second.format == "int8_tensorwise") {
                    if (dtype != "I8") return set_err(err, "ComfyUI int8_tensorwise weight is not I8: '" + name + "'");
                    if (q->second.convrot) {
                        int64_t g = q->second.convrot_groups;
                        if (!is_power_of_four(g) || ts.ne[0] % g != 0) {
                            return set_err(err, "invalid ComfyUI convrot group size for tensor '" + name + "'");
                        }
                        ts.convrot = true;
                    }
                    ts.is_int8_tensorwise = true;
                    ts.convrot_group_size = q->second.convrot_groups;
                }
            } else if (ends_with(name, ".weight_scale")) {
                auto q = quant.find(name.substr(0, name.size() - 13));
                if (q != quant.end() && q->second.format == "int8_tensorwise" && ts.n_dims == 2 && ts.ne[0] == 1) {
                    ts.ne[0]  = ts.ne[1];
                    ts.ne[1]  = 1;
                    ts.n_dims = 1;
                }
            }
            ts.is_f8_e4m3 = dtype == "F8_E4M3";
            ts.is_f8_e5m2 = dtype == "F8_E5M2";
            ts.is_f64     = dtype == "F64";
            ts.is_i64     = dtype == "I64";
            if (static_cast<int64_t>(end - begin) != ts.nbytes_to_read()) {
                return set_err(err, "size mismatch for tensor '" + name + "' (" + dtype + ")");
            }
            out.push_back(std::move(ts));
        }
    } catch (const json::exception& e) {
        return set_err(err, "malformed entry '" + current + "' in safetensors header '" + path + "': " + e.what());
    }
    // Tensors may leave gaps between them but never share bytes.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].first.first < ranges[i - 1].first.second) {
            return set_err(err, "overlapping data for tensors '" + ranges[i - 1].second + "' and '" + ranges[i].second + "'");
        }
    }
    return true;
}

bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shards, std::string* err) {
    namespace fs = std::filesystem;
    shards.clear();
    std::error_code ec;
    if (fs::exists(path, ec) && !model_io_util::is_regular_file(path)) return set_err(err, "'" + path + "' is not a regular file");
    std::ifstream f(path);
    if (!f) return set_err(err, "failed to open '" + path + "'");
    json doc;
    try {
        doc = json::parse(f, nullptr, true, false);
    } catch (const json::parse_error&) {
        return set_err(err, "parsing safetensors index failed: '" + path + "'");
    }
    if (!doc.is_object() || !doc.contains("weight_map") || !doc["weight_map"].is_object()) {
        return set_err(err, "invalid safetensors index '" + path + "'");
    }
    const fs::path folder = fs::path(path).parent_path();
    std::unordered_set<std::string> seen;
    for (auto& [name, value] : doc["weight_map"].items()) {
        if (!value.is_string()) return set_err(err, "invalid shard path for tensor '" + name + "'");
        const std::string file = value.get<std::string>();
        // Shards lie beside their index: a path elsewhere could name any file of the system.
        const fs::path plain   = fs::path(file).lexically_normal();
        if (file.find('\0') != std::string::npos || plain.has_root_path() || std::distance(plain.begin(), plain.end()) != 1 ||
            plain == "." || plain == ".." || plain.empty()) {
            return set_err(err, "shard '" + std::string(file.c_str()) + "' of tensor '" + name + "' in '" + path +
                                    "' is not a file name inside the index's folder");
        }
        std::string s = (folder / plain).lexically_normal().string();
        if (!seen.insert(s).second) continue;
        std::error_code ec;
        if (fs::exists(s, ec) && !model_io_util::is_regular_file(s)) {
            return set_err(err, "shard '" + s + "' of '" + path + "' is not a regular file");
        }
        shards.push_back(s);
    }
    if (shards.empty()) return set_err(err, "safetensors index has no tensors: '" + path + "'");
    return true;
}
