/*
 * Reads safetensors headers into tensor records and resolves a shard index into a list of files.
 * The header's JSON goes through an event parser that hands over one entry at a time; a callback
 * checks the entry and stores a record with its absolute file offset, so weights are not loaded
 * here. Quantisation metadata tensors are only noted in that pass and read from the data area
 * afterwards, because they alter the records of other tensors. At the end the records are sorted
 * by name and the data ranges checked for overlap. Failures return false and fill the optional
 * error string.
 */
#include "model_io/safetensors_io.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The result is false in every case, so that callers can write "return set_err(...)". A null err
// drops the message.
bool set_err(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// The parsed content of one ".comfy_quant" tensor. A convrot_groups of 0 means the size was not
// given, which is refused later if convrot is set.
struct ComfyQuantInfo {
    std::string format;
    bool convrot           = false;
    int32_t convrot_groups = 0;
};

// The type a tensor is recorded as, and how many times larger an element is in the file. F64 is
// recorded as F32 with factor 2, as 8 bytes are stored for a 4-byte type.
struct DtypeInfo {
    ggml_type type;
    int factor;
};

// Returns false for an unlisted dtype and leaves out untouched. U8 is not listed because on_entry
// deals with it before calling this.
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
    // A power of two is a power of four when its exponent is even: 16 has four trailing zero bits
    // and passes, 8 has three and fails. 1 passes with none.
    return (__builtin_ctzll(static_cast<unsigned long long>(v)) % 2) == 0;
}

// A top-level member of the header as read: only what the checks and the record need.
struct HeaderEntry {
    // Null is kept apart from Bad for the shape alone: a null shape counts as an empty one, while
    // a null dtype or null offsets are Bad.
    enum Kind : uint8_t { Absent, Valid, Null, Bad };
    std::string name;
    bool is_object   = false;
    Kind dtype_kind  = Absent;  // Valid: a string
    Kind shape_kind  = Absent;  // Valid: an array of numbers
    Kind offs_kind   = Absent;  // Valid: an array (of offs_count values, offs_numbers when all numbers)
    bool offs_numbers = true;
    size_t offs_count = 0;
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t offs[2] = {0, 0};
};

// Integer views of JSON floats: truncated and clamped, so that no cast is undefined.
int64_t sax_i64(double d) {
    if (std::isnan(d)) return 0;
    // The literal is 2^63, the first double above the int64_t range.
    if (d >= 9.2233720368547758e18) return kInt64Max;
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}
uint64_t sax_u64(double d) {
    // Out-of-range values become the largest uint64_t, which as an offset fails the caller's
    // bounds check. A value such as -0.5 truncates to 0.
    if (std::isnan(d) || d <= -1.0 || d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

// Reads the header with the event parser, one member at a time: each tensor entry is handed to
// `on_entry` as soon as it ends (false stops the reading), the "__metadata__" strings go to
// `metadata` and everything else is skipped, so that no tree of the header is ever built.
class HeaderReader : public nlohmann::json_sax<json> {
public:
    // metadata may be null, in which case the strings are read and dropped. The map is borrowed
    // and must outlive the reader.
    HeaderReader(std::map<std::string, std::string>* metadata, std::function<bool(const HeaderEntry&)> on_entry)
        : metadata_(metadata), on_entry_(std::move(on_entry)) {}

    std::string duplicate;  // a repeated top-level name
    bool stopped = false;   // on_entry refused an entry or a name repeated

    bool null() override { return scalar(Scalar::Null); }
    bool boolean(bool) override { return scalar(Scalar::Other); }
    // Each number is passed on in two views, signed for shapes and unsigned for offsets. A
    // negative offset becomes UINT64_MAX and so lies out of bounds.
    bool number_integer(number_integer_t v) override { return number(v, v < 0 ? UINT64_MAX : static_cast<uint64_t>(v)); }
    // A value above the int64_t range turns negative in the signed view, where the caller's check
    // for negative extents refuses it.
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<int64_t>(v), v); }
    bool number_float(number_float_t v, const string_t&) override { return number(sax_i64(v), sax_u64(v)); }
    bool string(string_t& v) override {
        if (depth_ == 2 && in_metadata_) {
            // metadata_object_ keeps out strings of a "__metadata__" that is an array, which have
            // no key of their own.
            if (metadata_ && metadata_object_) (*metadata_)[meta_key_] = v;
            return true;
        }
        if (depth_ == 2 && field_ == Field::Dtype) {
            entry_.dtype_kind = HeaderEntry::Valid;
            entry_.dtype      = std::move(v);
            return true;
        }
        return scalar(Scalar::Other);
    }
    bool binary(binary_t&) override { return scalar(Scalar::Other); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            // The names are tracked here because an event parser reports a repeated key like any
            // other, and two records of one name would result.
            if (!seen_.insert(k).second) {
                duplicate = k;
                stopped   = true;
                return false;
            }
            in_metadata_ = k == "__metadata__";
            field_       = Field::Other;
            // Starts from a fresh entry so that a field absent in this tensor cannot keep the
            // value of the previous one.
            entry_       = HeaderEntry();
            entry_.name  = std::move(k);
        } else if (depth_ == 2) {
            if (in_metadata_) {
                meta_key_ = std::move(k);
            } else {
                field_ = k == "dtype" ? Field::Dtype : k == "shape" ? Field::Shape : k == "data_offsets" ? Field::Offsets : Field::Other;
            }
        }
        return true;
    }
    // Returning false ends the parse without an exception; read_safetensors_file then reports a
    // general parsing failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Field { Other, Dtype, Shape, Offsets };
    enum class Scalar { Null, Number, Other };

    // A value of the member being read: at depth 1 the member itself, at depth 2 a field of
    // an entry, at depth 3 an element of the field's array.
    bool scalar(Scalar what) {
        if (depth_ == 0) return false;  // the header is not an object
        // A top-level member that is a plain value ends at once. Its is_object is still false, so
        // on_entry refuses it.
        if (depth_ == 1) return end_member();
        if (in_metadata_) return true;
        if (depth_ == 2) {
            switch (field_) {
                // A dtype that is a string was already taken by string(), so whatever arrives here
                // has the wrong type.
                case Field::Dtype: entry_.dtype_kind = HeaderEntry::Bad; break;
                case Field::Shape: entry_.shape_kind = what == Scalar::Null ? HeaderEntry::Null : HeaderEntry::Bad; break;
                case Field::Offsets: entry_.offs_kind = HeaderEntry::Bad; break;
                case Field::Other: break;
            }
        } else if (depth_ == 3 && what != Scalar::Number) {
            element_is_not_a_number();
        }
        return true;
    }
    bool number(int64_t i, uint64_t u) {
        // Only direct elements of a shape or offsets array are collected. Any other number, such
        // as one inside a nested array, is handled as an ordinary value.
        if (depth_ != 3 || in_metadata_ || !in_field_array_) return scalar(Scalar::Number);
        if (field_ == Field::Shape && entry_.shape_kind == HeaderEntry::Valid) entry_.shape.push_back(i);
        if (field_ == Field::Offsets) {
            // Stores the first two offsets but counts all of them, so that a list of three is
            // noticed and refused.
            if (entry_.offs_count < 2) entry_.offs[entry_.offs_count] = u;
            entry_.offs_count++;
        }
        return true;
    }
    void element_is_not_a_number() {
        if (!in_field_array_) return;
        if (field_ == Field::Shape) entry_.shape_kind = HeaderEntry::Bad;
        if (field_ == Field::Offsets) {
            // Only the first two elements affect this flag, since a longer list already fails on
            // its count.
            if (entry_.offs_count < 2) entry_.offs_numbers = false;
            entry_.offs_count++;
        }
    }
    // Here depth_ is still that of the enclosing container, and it grows only at the end. In
    // {"a":{"shape":[2,3]}} the outer object opens at 0, the entry at 1 and the array at 2, so the
    // numbers arrive at depth 3.
    bool open(bool array) {
        if (depth_ == 0 && array) return false;  // the header is not an object
        if (depth_ == 1) {
            if (in_metadata_) metadata_object_ = !array;
            else entry_.is_object = !array;
        }
        if (depth_ == 2 && !in_metadata_) {
            in_field_array_ = array && (field_ == Field::Shape || field_ == Field::Offsets);
            if (field_ == Field::Dtype) entry_.dtype_kind = HeaderEntry::Bad;
            if (field_ == Field::Shape) {
                entry_.shape_kind = array ? HeaderEntry::Valid : HeaderEntry::Bad;
                // If a field is repeated within one entry, the later value replaces the earlier
                // one instead of adding to it.
                entry_.shape.clear();
            }
            if (field_ == Field::Offsets) {
                entry_.offs_kind    = array ? HeaderEntry::Valid : HeaderEntry::Bad;
                entry_.offs_count   = 0;
                entry_.offs_numbers = true;
            }
        }
        // A container nested in a field's array counts as one element that is not a number; what
        // it holds is ignored.
        if (depth_ == 3 && !in_metadata_) element_is_not_a_number();
        depth_++;
        return true;
    }
    bool close() {
        depth_--;
        if (depth_ == 2) in_field_array_ = false;
        // Back at depth 1 a top-level member is complete. Depth 0 is the end of the header itself,
        // where nothing is left to hand over.
        return depth_ == 1 ? end_member() : true;
    }
    bool end_member() {
        if (in_metadata_) return true;
        if (on_entry_(entry_)) return true;
        stopped = true;
        return false;
    }

    std::map<std::string, std::string>* metadata_;
    std::function<bool(const HeaderEntry&)> on_entry_;
    std::unordered_set<std::string> seen_;
    HeaderEntry entry_;
    std::string meta_key_;
    int64_t depth_       = 0;
    bool in_metadata_     = false;
    bool metadata_object_ = false;
    bool in_field_array_  = false;
    Field field_         = Field::Other;
};

}  // namespace

// A probe that checks only the length prefix and that the header is well-formed JSON; entries are
// not examined.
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
    // The length is stored with its lowest byte first, so the loop starts from the last byte: 02
    // 01 followed by six zeros gives 0x0102 = 258.
    for (int i = 7; i >= 0; i--) n = (n << 8) | len_bytes[i];
    if (n > static_cast<uint64_t>(size) - 8 || n < 3 || n > kMaxHeaderSize) return false;
    std::string header(static_cast<size_t>(n), '\0');
    if (!f.read(header.data(), static_cast<std::streamsize>(n))) return false;
    return json::accept(header);
}

// A failure before the header has been read leaves out and metadata as they were; a later one can
// leave them partly filled. names is only added to, so one set can collect the names of several
// files. err, metadata and names may be null.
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
    // Also catches the -1 of a failed tellg, so the cast below and "file_size - 8" cannot wrap
    // around.
    if (size_off <= 8) return set_err(err, "invalid safetensor file '" + path + "'");
    const uint64_t file_size = static_cast<uint64_t>(size_off);

    uint8_t len_bytes[8];
    if (!f.read(reinterpret_cast<char*>(len_bytes), 8)) {
        return set_err(err, "read safetensors header size failed: '" + path + "'");
    }
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = (n << 8) | len_bytes[i];
    // Checked before the header buffer is allocated, so a wrong length cannot ask for a huge
    // block. It also keeps data_size below from wrapping.
    if (n > file_size - 8 || n > kMaxHeaderSize) return set_err(err, "invalid safetensor file '" + path + "'");

    std::string header_bytes(static_cast<size_t>(n), '\0');
    if (!f.read(header_bytes.data(), static_cast<std::streamsize>(n))) {
        return set_err(err, "read safetensors header failed: '" + path + "'");
    }
    const uint64_t data_start = 8 + n;
    const uint64_t data_size  = file_size - data_start;
    if (metadata) metadata->clear();
    out.clear();

    // A metadata tensor to be read after the header; begin counts from the start of the data area,
    // not of the file.
    struct QuantTensor {
        std::string name;
        uint64_t begin = 0, len = 0;
    };
    std::vector<QuantTensor> quant_tensors;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> ranges;  // non-empty data ranges
    // on_entry can only answer true or false to the parser, so the reason for a refusal is kept
    // here until the parse has ended.
    std::string failure;
    auto refuse = [&](std::string msg) {
        failure = std::move(msg);
        return false;
    };
    auto not_object = [&](const std::string& name) {
        return refuse("tensor '" + name + "' in safetensors header '" + path + "' is not an object");
    };
    auto malformed = [&](const std::string& name, const char* what) {
        return refuse("malformed entry '" + name + "' in safetensors header '" + path + "': " + what);
    };

    // The checks of one entry; a tensor's record is kept, the quantisation metadata tensors are
    // read once the header has been read.
    auto on_entry = [&](const HeaderEntry& e) {
        const std::string& name = e.name;
        if (ends_with(name, ".comfy_quant")) {
            if (!e.is_object) return not_object(name);
            if (e.dtype_kind == HeaderEntry::Bad) return malformed(name, "\"dtype\" is not a string");
            if (e.dtype != "U8") return refuse("invalid dtype for ComfyUI quantization metadata tensor '" + name + "'");
            if (e.offs_kind != HeaderEntry::Valid || e.offs_count < 2 || !e.offs_numbers) {
                return malformed(name, "\"data_offsets\" is not a pair of numbers");
            }
            const uint64_t begin = e.offs[0], end = e.offs[1];
            if (begin > end || end > data_size) return refuse("data offsets out of bounds for tensor '" + name + "'");
            if (end - begin < 1 || end - begin > 65536) {
                return refuse("invalid ComfyUI quantization metadata tensor '" + name + "' in '" + path + "'");
            }
            // There is no return here: the entry still goes through the general checks and ends in
            // the U8 branch, which compares its size with its shape.
            quant_tensors.push_back({name, begin, end - begin});
        }
        // Names are C strings in the tensor library: an inner NUL would make two names equal there.
        if (name.find('\0') != std::string::npos) {
            return refuse("tensor name '" + std::string(name.c_str()) + "...' in '" + path + "' contains a NUL byte");
        }
        if (!e.is_object) return not_object(name);
        if (e.dtype_kind != HeaderEntry::Valid) {
            return refuse("tensor '" + name + "' in safetensors header '" + path + "' has no \"dtype\" string");
        }
        const std::string& dtype = e.dtype;
        // Accepted without a record, a name or a data range, so its offsets are not checked
        // either.
        if (ends_with(name, ".scale_input")) return true;
        if (e.offs_kind != HeaderEntry::Valid || e.offs_count != 2 || !e.offs_numbers) {
            return refuse("tensor '" + name + "' in safetensors header '" + path + "' has no \"data_offsets\" pair of numbers");
        }
        const uint64_t begin = e.offs[0], end = e.offs[1];
        if (end < begin || end > data_size) return refuse("data offsets out of bounds for tensor '" + name + "'");
        if (names) names->insert(name);
        // Empty ranges share no bytes and are left out; an empty one at 10 would otherwise appear
        // to overlap a tensor spanning 0 to 20.
        if (end > begin) ranges.push_back({{begin, end}, name});
        if (e.shape_kind == HeaderEntry::Bad) {
            return refuse("tensor '" + name + "' in safetensors header '" + path +
                          "' has a \"shape\" that is not an array of numbers");
        }
        const std::vector<int64_t>& shape = e.shape;  // empty when absent or null

        // U8 tensors are checked for size but get no record, though their names are reported. An
        // empty shape counts as one element.
        if (dtype == "U8") {
            uint64_t count = 1;
            for (int64_t d : shape) {
                if (d < 0 || !model_io_util::mul_u64(count, static_cast<uint64_t>(d), &count)) {
                    return refuse("invalid dimensions for tensor '" + name + "'");
                }
            }
            if (end - begin == count) return true;
            return refuse("size mismatch for tensor '" + name + "'");
        }
        DtypeInfo dt;
        if (!map_dtype(dtype, &dt)) return refuse("unsupported dtype '" + dtype + "' (tensor '" + name + "')");
        size_t n_dims = shape.size();
        if (n_dims > SD_MAX_DIMS) return refuse("invalid tensor '" + name + "'");
        int64_t dims[SD_MAX_DIMS] = {1, 1, 1, 1, 1};
        int64_t count             = 1;
        for (size_t i = 0; i < n_dims; i++) {
            const int64_t d = shape[i];
            if (d < 0 || !model_io_util::mul_i64(count, d, &count)) return refuse("invalid dimensions for tensor '" + name + "'");
            dims[i] = d;
        }
        const int64_t blck = ggml_blck_size(dt.type);
        int64_t storage;
        // Each multiplication is checked for overflow. An F64 tensor of shape [2,3] gives 6
        // elements * 4 bytes * 2 = 48 bytes.
        if (blck <= 0 || count % blck != 0 ||
            !model_io_util::mul_i64(count / blck, static_cast<int64_t>(ggml_type_size(dt.type)), &storage) ||
            !model_io_util::mul_i64(storage, dt.factor, &storage)) {
            return refuse("invalid storage size for tensor '" + name + "'");
        }
        // A zero extent must not hide others that no tensor could hold.
        if (!model_io_util::extents_fit(dims, static_cast<int>(n_dims), ggml_type_size(dt.type) * dt.factor,
                                        static_cast<uint64_t>(std::max<int64_t>(blck, 1)))) {
            return refuse("invalid dimensions for tensor '" + name + "'");
        }
        // Records have at most four dimensions, so the two outermost are merged: [2,3,4,5,6]
        // becomes [6,4,5,6].
        if (n_dims == 5) {
            dims[0] *= dims[1];  // cannot overflow: bounded by the element count
            for (int i = 1; i < 4; i++) dims[i] = dims[i + 1];
            dims[4] = 1;
            n_dims  = 4;
        }
        TensorStorage ts;
        ts.name   = name;
        ts.type   = dt.type;
        // A scalar has an empty shape and is recorded as one-dimensional.
        ts.n_dims = n_dims == 0 ? 1 : static_cast<int32_t>(n_dims);
        // The header lists the slowest-varying dimension first and ggml the fastest, so the order
        // is reversed: [320,4] becomes ne[0] = 4, ne[1] = 320.
        for (size_t i = 0; i < n_dims; i++) ts.ne[i] = dims[n_dims - 1 - i];
        ts.offset     = data_start + begin;
        // These flags keep the stored type of the data; for F64 and I64 the record's type alone
        // would no longer show it.
        ts.is_f8_e4m3 = dtype == "F8_E4M3";
        ts.is_f8_e5m2 = dtype == "F8_E5M2";
        ts.is_f64     = dtype == "F64";
        ts.is_i64     = dtype == "I64";
        if (static_cast<int64_t>(end - begin) != ts.nbytes_to_read()) {
            return refuse("size mismatch for tensor '" + name + "' (" + dtype + ")");
        }
        out.push_back(std::move(ts));
        return true;
    };

    HeaderReader reader(metadata, on_entry);
    // The last two arguments demand that nothing follows the JSON value and that comments are
    // refused.
    const bool parsed = json::sax_parse(header_bytes, &reader, json::input_format_t::json, true, false);
    header_bytes      = std::string();
    // A stop from key() or on_entry also makes the parse return false, so the specific causes are
    // tested before the general message.
    if (!reader.duplicate.empty()) {
        return set_err(err, "duplicate tensor '" + reader.duplicate + "' in safetensors header '" + path + "'");
    }
    if (!failure.empty()) return set_err(err, failure);
    if (!parsed || reader.stopped) return set_err(err, "parsing safetensors header failed: '" + path + "'");

    std::unordered_map<std::string, ComfyQuantInfo> quant;
    for (const auto& q : quant_tensors) {
        f.clear();
        f.seekg(static_cast<std::streamoff>(data_start + q.begin), std::ios::beg);
        std::string bytes(static_cast<size_t>(q.len), '\0');
        if (!f.read(bytes.data(), static_cast<std::streamsize>(q.len))) {
            return set_err(err, "read ComfyUI quantization metadata tensor failed: '" + q.name + "'");
        }
        ComfyQuantInfo info;
        try {
            json j = json::parse(bytes, nullptr, true, false);
            if (!j.is_object()) throw std::runtime_error("not an object");
            // An absent key takes the default given here. A key of the wrong type makes value()
            // throw, which the catch below turns into an error.
            info.format  = j.value("format", std::string());
            info.convrot = j.value("convrot", false);
            if (j.contains("convrot_groupsize")) {
                const json& g = j["convrot_groupsize"];
                if (!g.is_number_integer()) throw std::runtime_error("bad group size");
                int64_t v = g.get<int64_t>();
                if (v < INT32_MIN || v > INT32_MAX) throw std::runtime_error("bad group size");
                info.convrot_groups = static_cast<int32_t>(v);
            }
        } catch (const std::exception&) {
            return set_err(err, "parsing ComfyUI quantization metadata tensor failed: '" + q.name + "'");
        }
        // Drops the 12 characters of ".comfy_quant", leaving the layer name by which the weight
        // and its scale find this entry.
        quant[q.name.substr(0, q.name.size() - 12)] = info;
    }
    // The int8 tensorwise weights and their scales, as their metadata tensors describe them.
    for (auto& ts : out) {
        const std::string& name = ts.name;
        if (ends_with(name, ".weight")) {
            auto q = quant.find(name.substr(0, name.size() - 7));
            // A weight without a quantisation entry, or with one of another format, keeps its
            // record unchanged.
            if (q != quant.end() && q->second.format == "int8_tensorwise") {
                if (ts.type != GGML_TYPE_I8) return set_err(err, "ComfyUI int8_tensorwise weight is not I8: '" + name + "'");
                if (q->second.convrot) {
                    int64_t g = q->second.convrot_groups;
                    // The power-of-four test comes first and refuses 0, so the modulo cannot
                    // divide by zero. With ne[0] = 320 a group size of 64 passes, as 320 = 5 * 64,
                    // while 256 is refused.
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
            // A scale stored with shape [n,1] has ne[0] = 1 and ne[1] = n; it is turned into a
            // plain vector of n values.
            if (q != quant.end() && q->second.format == "int8_tensorwise" && ts.n_dims == 2 && ts.ne[0] == 1) {
                ts.ne[0]  = ts.ne[1];
                ts.ne[1]  = 1;
                ts.n_dims = 1;
            }
        }
    }
    // Makes the result independent of the header's order. Names are unique by now, so there are no
    // ties.
    std::sort(out.begin(), out.end(), [](const TensorStorage& a, const TensorStorage& b) { return a.name < b.name; });
    // Tensors may leave gaps between them but never share bytes.
    std::sort(ranges.begin(), ranges.end());
    // Comparing neighbours is enough, because the ranges are sorted by start and none is empty.
    // [0,16) and [16,32) pass, while [0,16) and [8,24) are refused since 8 < 16.
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].first.first < ranges[i - 1].first.second) {
            return set_err(err, "overlapping data for tensors '" + ranges[i - 1].second + "' and '" + ranges[i].second + "'");
        }
    }
    return true;
}

// Collects the distinct shard files named in "weight_map", which maps tensor names to file names.
// The list is emptied first and can be partly filled after a failure.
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
        // The path is normalised before its parts are counted: "sub/../a.safetensors" reduces to
        // one part and passes, while "sub/a.safetensors" has two and is refused.
        if (file.find('\0') != std::string::npos || plain.has_root_path() || std::distance(plain.begin(), plain.end()) != 1 ||
            plain == "." || plain == ".." || plain.empty()) {
            return set_err(err, "shard '" + std::string(file.c_str()) + "' of tensor '" + name + "' in '" + path +
                                    "' is not a file name inside the index's folder");
        }
        std::string s = (folder / plain).lexically_normal().string();
        // Many tensors name the same shard, and it is listed once.
        if (!seen.insert(s).second) continue;
        std::error_code ec;
        // A shard that does not exist passes this test and is still listed.
        if (fs::exists(s, ec) && !model_io_util::is_regular_file(s)) {
            return set_err(err, "shard '" + s + "' of '" + path + "' is not a regular file");
        }
        // A link among the shards may only lead to a file of the index's own folder.
        if (fs::is_symlink(s, ec)) {
            const fs::path target = fs::weakly_canonical(s, ec);
            // The folder is resolved as well, so that an index reached through a linked directory
            // still compares equal to its shards' real location. An empty folder means the index
            // was given as a bare file name, hence ".".
            const fs::path home   = ec ? fs::path() : fs::weakly_canonical(folder.empty() ? "." : folder, ec);
            if (ec || target.parent_path() != home) {
                return set_err(err, "shard '" + s + "' of '" + path + "' is a link leading out of the index's folder");
            }
        }
        shards.push_back(s);
    }
    if (shards.empty()) return set_err(err, "safetensors index has no tensors: '" + path + "'");
    return true;
}
