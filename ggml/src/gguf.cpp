// GGUF reading and writing. The reader checks every count, length and offset against the bytes
// that remain before using it (overflow-safe), and reports a bad file with a logged reason and a
// NULL result.

#include "gguf.h"
#include "ggml-backend.h"
#include "ggml-impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// Both limits are checked before anything is sized from a length or count in the file. They matter
// most when the total length is unknown, since remaining() then bounds nothing: a string may hold
// at most 2^30 bytes and an array at most 2^30 entries.
static const size_t GGUF_MAX_STRING = (size_t) 1 << 30;
static const uint64_t GGUF_MAX_ARRAY = (uint64_t) 1 << 30;

// Returns 0 for strings, arrays and values outside the enum. Callers use that 0 to mean "no fixed
// width" and must test it before dividing by the result.
static size_t gguf_type_size(enum gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

// Indexed directly by the enum value, so the entries must stay in the order of enum gguf_type.
static const char * const GGUF_TYPE_NAME[GGUF_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// Yields nullptr for a value outside the enum instead of indexing past the table.
extern "C" const char * gguf_type_name(enum gguf_type type) {
    return (int) type >= 0 && type < GGUF_TYPE_COUNT ? GGUF_TYPE_NAME[type] : nullptr;
}

// One key with its value. A scalar is stored as a one-element sequence, so scalars and arrays
// share the same storage; only is_array tells a scalar from an array of length 1. Strings go in
// strings and everything else in data, with the other vector left empty.
struct gguf_kv {
    std::string key;
    // Never GGUF_TYPE_ARRAY: the reader refuses nested arrays, and the setters store only element
    // types. n() depends on this, because the size of that type is 0 and would be a divisor.
    enum gguf_type type = GGUF_TYPE_UINT8;   // element type for arrays
    bool is_array = false;
    std::vector<uint8_t> data;               // raw little-endian values (non-string)
    std::vector<std::string> strings;        // string values
    size_t n() const { return type == GGUF_TYPE_STRING ? strings.size() : data.size() / gguf_type_size(type); }
};

// Describes one tensor. The reader fills in the description but leaves data and tensor null;
// gguf_add_tensor fills them with borrowed pointers, so the sources must outlive the write.
struct gguf_tensor_info {
    std::string name;
    enum ggml_type type = GGML_TYPE_F32;
    // Unused dimensions stay 1, so products over all GGML_MAX_DIMS extents are right whatever
    // n_dims is.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    uint32_t n_dims = 1;
    // Relative to the start of the data section, not to the start of the file.
    uint64_t offset = 0;
    // Byte size without the padding that follows the tensor in the data section.
    size_t size = 0;
    const void * data = nullptr;          // writer: source bytes
    const struct ggml_tensor * tensor = nullptr; // writer: source tensor (may live in a buffer)
};

struct gguf_context {
    uint32_t version = GGUF_VERSION;
    std::vector<gguf_kv> kv;
    std::vector<gguf_tensor_info> info;
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    // Set by the reader only; it stays 0 in a context that starts from gguf_init_empty.
    size_t offset = 0; // data section start
    // Sum of the padded tensor sizes, so it includes the padding after the last tensor.
    size_t size = 0;   // data section size
};

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Cursor over a source reached through a callback that takes absolute offsets. Besides advancing
// pos it keeps the first error, so nested calls can just return false and gguf_read reports the
// original reason.
struct reader {
    gguf_reader_callback_t cb;
    void * ud;
    // 0 means that a request is passed to the callback in one piece.
    size_t max_chunk;
    uint64_t total; // bytes available (UINT64_MAX when unknown)
    uint64_t pos = 0;
    std::string error;

    // With an unknown total this returns UINT64_MAX, so comparisons against it pass and only fixed
    // limits or a failing read stop a bad length. The pos <= total test keeps the subtraction from
    // wrapping.
    uint64_t remaining() const { return total == UINT64_MAX ? UINT64_MAX : (pos <= total ? total - pos : 0); }

    // Keeps only the first reason, which is the closest to the cause. It returns false so that
    // callers can write "return fail(...)".
    bool fail(const std::string & why) {
        if (error.empty()) error = why;
        return false;
    }

    // Loops until len bytes have arrived, because the callback may return fewer than asked. With
    // max_chunk 4 and len 10 the requests are 4, 4 and 2 bytes. On failure out may be partly
    // filled and pos stays after the last bytes received.
    bool read(void * out, size_t len) {
        if (len == 0) return true;
        if (total != UINT64_MAX && len > remaining()) return fail("unexpected end of file");
        size_t done = 0;
        while (done < len) {
            size_t chunk = len - done;
            if (max_chunk > 0 && chunk > max_chunk) chunk = max_chunk;
            const size_t got = cb(ud, (char *) out + done, pos, chunk);
            // 0 covers both the end of data and a source error. A count above the request is
            // refused too, since adding it would push done past len.
            if (got == 0 || got > chunk) return fail("unexpected end of file");
            done += got;
            pos += got;
        }
        return true;
    }

    // Copies raw bytes in the host's byte order, so T must be a plain fixed-width type that
    // matches the file's field exactly.
    template <typename T> bool get(T & v) { return read(&v, sizeof(T)); }

    // Reads a 64-bit length and then that many bytes with no terminator. Both length checks come
    // before the resize, so a corrupt length fails without a huge allocation. The what argument
    // only names the field in the error text.
    bool get_string(std::string & s, const char * what) {
        uint64_t len;
        if (!get(len)) return false;
        if (len > GGUF_MAX_STRING) return fail(std::string(what) + " length " + std::to_string(len) + " exceeds the limit");
        if (len > remaining()) return fail(std::string(what) + " runs past the end of the file");
        s.resize((size_t) len);
        return read(s.data(), (size_t) len);
    }
};

// Fills the value part of kv with n elements; a scalar is the case n = 1. The type must already be
// set in kv by the caller, as only the storage is written here.
bool read_value(reader & r, gguf_kv & kv, enum gguf_type type, uint64_t n) {
    if (type == GGUF_TYPE_STRING) {
        // each string needs at least its 8-byte length
        if (n > r.remaining() / 8) return r.fail("string array of " + std::to_string(n) + " entries runs past the end of the file");
        // On a later failure the remaining strings are left empty; gguf_read then drops the whole
        // entry.
        kv.strings.resize((size_t) n);
        for (uint64_t i = 0; i < n; i++) {
            if (!r.get_string(kv.strings[(size_t) i], "string")) return false;
        }
        return true;
    }
    const size_t es = gguf_type_size(type);
    // Reached for GGUF_TYPE_ARRAY, the other type without a fixed width. It must precede the
    // division by es.
    if (es == 0) return r.fail("invalid value type " + std::to_string((int) type));
    // Dividing the remainder instead of multiplying n by es keeps a huge n from wrapping to a
    // small product that would pass.
    if (n > r.remaining() / es) return r.fail("array of " + std::to_string(n) + " entries runs past the end of the file");
    kv.data.resize((size_t)(n * es));
    return r.read(kv.data.data(), kv.data.size());
}

// Parses in file order: header, key/value pairs, tensor descriptions, then optionally the data.
// The result is built in a local context and moved to the heap only at the end, so an early return
// has nothing to release but the ggml context once that exists. write_meta must produce the same
// field order.
struct gguf_context * gguf_read(reader & r, struct gguf_init_params params) {
    auto bad = [&](const std::string & why) -> struct gguf_context * {
        // A reason recorded by the reader wins over the one passed in, which is why calls after a
        // failed read can pass an empty string.
        if (r.error.empty()) r.error = why;
        GGML_LOG_ERROR("gguf: invalid file: %s\n", r.error.c_str());
        return nullptr;
    };

    char magic[4];
    if (!r.read(magic, 4)) return bad("file too short for the header");
    if (memcmp(magic, GGUF_MAGIC, 4) != 0) return bad("invalid magic (not a GGUF file)");

    gguf_context ctx;
    uint32_t version;
    if (!r.get(version)) return bad("file too short for the header");
    // A small version number stored in the other byte order has its low 16 bits clear: 3 reads
    // back as 0x03000000. Version 0 is also caught here.
    if ((version & 0xFFFF) == 0) return bad("version " + std::to_string(version) + " looks like an endianness mismatch");
    if (version == 1) return bad("version 1 is no longer supported");
    if (version < 2 || version > GGUF_VERSION) return bad("unsupported version " + std::to_string(version));
    ctx.version = version;

    int64_t n_tensors, n_kv;
    // The counts are read as signed 64-bit values, so a value with the top bit set shows up as
    // negative and is refused before the casts to unsigned below.
    if (!r.get(n_tensors) || !r.get(n_kv)) return bad("file too short for the header");
    if (n_tensors < 0) return bad("negative tensor count");
    if (n_kv < 0) return bad("negative key/value count");
    // a key/value pair needs at least 12 bytes, a tensor description at least 24
    if ((uint64_t) n_kv > r.remaining() / 12) return bad("key/value count " + std::to_string(n_kv) + " exceeds the file size");
    if ((uint64_t) n_tensors > r.remaining() / 24) return bad("tensor count " + std::to_string(n_tensors) + " exceeds the file size");

    // A set is used so that the duplicate check doesn't scan the earlier pairs again for each key.
    std::set<std::string> keys;
    for (int64_t i = 0; i < n_kv; i++) {
        gguf_kv kv;
        if (!r.get_string(kv.key, "key")) return bad("");
        if (kv.key.empty()) return bad("empty key");
        if (!keys.insert(kv.key).second) return bad("duplicate key '" + kv.key + "'");
        int32_t type;
        if (!r.get(type)) return bad("");
        // The range check is done on the plain integer, before it is cast to the enum.
        if (type < 0 || type >= GGUF_TYPE_COUNT) return bad("key '" + kv.key + "' has unknown value type " + std::to_string(type));
        if (type == GGUF_TYPE_ARRAY) {
            int32_t elem;
            uint64_t n;
            if (!r.get(elem) || !r.get(n)) return bad("");
            // Arrays of arrays are refused, which keeps kv.type a true element type.
            if (elem < 0 || elem >= GGUF_TYPE_COUNT || elem == GGUF_TYPE_ARRAY) {
                return bad("key '" + kv.key + "' has an array of invalid element type " + std::to_string(elem));
            }
            // For a source of unknown length this is the check that bounds the allocation in
            // read_value: at 8 bytes an element, at most 8 GiB.
            if (n > GGUF_MAX_ARRAY) return bad("key '" + kv.key + "' has an array of " + std::to_string(n) + " entries");
            kv.is_array = true;
            kv.type = (enum gguf_type) elem;
            if (!read_value(r, kv, kv.type, n)) return bad("");
        } else {
            kv.type = (enum gguf_type) type;
            if (!read_value(r, kv, kv.type, 1)) return bad("");
        }
        ctx.kv.push_back(std::move(kv));
    }

    // Runs after all pairs are read, since the key may stand anywhere among them, and before the
    // tensors, whose expected offsets depend on the alignment. Without the key the default stays
    // in force.
    for (const auto & kv : ctx.kv) {
        if (kv.key == GGUF_KEY_GENERAL_ALIGNMENT) {
            if (kv.is_array || kv.type != GGUF_TYPE_UINT32) return bad("general.alignment must be a u32");
            uint32_t a;
            memcpy(&a, kv.data.data(), 4);
            // A power of two has a single bit set, so a & (a - 1) is 0: 32 & 31 gives 0, while 48
            // & 47 gives 32 and is refused. Zero needs its own test because it would pass the bit
            // test and later be a divisor.
            if (a == 0 || (a & (a - 1)) != 0) return bad("alignment " + std::to_string(a) + " is not a power of two");
            ctx.alignment = a;
        }
    }

    std::set<std::string> names;
    // Offset the next tensor must have. Tensors have to be packed in description order with only
    // alignment padding between them, which rules out gaps and overlaps.
    uint64_t expected = 0;
    for (int64_t i = 0; i < n_tensors; i++) {
        gguf_tensor_info ti;
        if (!r.get_string(ti.name, "tensor name")) return bad("");
        // Using >= leaves room for the terminating NUL in ggml's fixed-size name field, so
        // ggml_set_name below doesn't cut the name short.
        if (ti.name.size() >= GGML_MAX_NAME) return bad("tensor name '" + ti.name.substr(0, 32) + "...' is too long");
        // names are C strings in the tensor descriptions: an inner NUL would make two names equal there
        if (ti.name.find('\0') != std::string::npos) return bad("tensor name '" + std::string(ti.name.c_str()) + "...' contains a NUL byte");
        if (!names.insert(ti.name).second) return bad("duplicate tensor name '" + ti.name + "'");
        if (!r.get(ti.n_dims)) return bad("");
        // Must come before the loop, which writes into the fixed array ne.
        if (ti.n_dims > GGML_MAX_DIMS) return bad("tensor '" + ti.name + "' has " + std::to_string(ti.n_dims) + " dimensions");
        for (uint32_t d = 0; d < ti.n_dims; d++) {
            if (!r.get(ti.ne[d])) return bad("");
            // Zero is allowed and gives an empty tensor; the overflow checks below skip zero
            // extents to avoid dividing by them.
            if (ti.ne[d] < 0) return bad("tensor '" + ti.name + "' has a negative extent");
        }
        // element count must fit in int64
        int64_t ne_total = 1;
        for (int d = 0; d < GGML_MAX_DIMS; d++) {
            if (ti.ne[d] != 0 && ne_total > INT64_MAX / ti.ne[d]) return bad("tensor '" + ti.name + "' has too many elements");
            ne_total *= ti.ne[d];
        }
        int32_t type;
        if (!r.get(type)) return bad("");
        if (type < 0 || type >= GGML_TYPE_COUNT) return bad("tensor '" + ti.name + "' has unknown type " + std::to_string(type));
        ti.type = (enum ggml_type) type;
        const int64_t blck = ggml_blck_size(ti.type);
        // A block size of 0 must be refused here, because the next check takes a remainder by it.
        if (blck == 0) return bad("tensor '" + ti.name + "' has retired type " + std::to_string(type));
        // Quantized types store whole blocks along the first dimension, so a row can't end in the
        // middle of one.
        if (ti.ne[0] % blck != 0) {
            return bad("tensor '" + ti.name + "' of type " + ggml_type_name(ti.type) + " has a row length not a multiple of " + std::to_string(blck));
        }
        if (!r.get(ti.offset)) return bad("");

        // byte size, overflow-checked
        const uint64_t n_blocks = (uint64_t)(ti.ne[0] / blck);
        if (n_blocks > UINT64_MAX / ggml_type_size(ti.type)) return bad("tensor '" + ti.name + "' is too large");
        // Starts with the bytes of one row and then multiplies by the other extents. For Q4_0,
        // with 32 elements in an 18-byte block, a 64 x 10 tensor has 2 blocks a row, 36 bytes a
        // row and 360 bytes in total.
        uint64_t size = n_blocks * ggml_type_size(ti.type);
        for (int d = 1; d < GGML_MAX_DIMS; d++) {
            if (ti.ne[d] != 0 && size > UINT64_MAX / (uint64_t) ti.ne[d]) return bad("tensor '" + ti.name + "' is too large");
            size *= (uint64_t) ti.ne[d];
        }
        if (size > SIZE_MAX / 2) return bad("tensor '" + ti.name + "' is too large");
        ti.size = (size_t) size;
        if (ti.offset != expected) {
            return bad("tensor '" + ti.name + "' has offset " + std::to_string(ti.offset) + ", expected " + std::to_string(expected));
        }
        // Rounds up to the alignment: 360 bytes at alignment 32 become 384, so if this tensor
        // starts at 0 the next must state offset 384.
        const uint64_t padded = (size + ctx.alignment - 1) / ctx.alignment * ctx.alignment;
        if (padded < size || expected > UINT64_MAX - padded) return bad("tensor data size overflows");
        expected += padded;
        ctx.info.push_back(std::move(ti));
    }

    const uint64_t pos = r.pos;
    // The data section starts at the first aligned position after the last description, counted
    // from the start of the GGUF data rather than of any enclosing file.
    const uint64_t data_offset = (pos + ctx.alignment - 1) / ctx.alignment * ctx.alignment;
    if (data_offset < pos) return bad("data offset overflows");
    ctx.offset = (size_t) data_offset;
    ctx.size = (size_t) expected;
    // Without tensors there is no data section to demand, so a file may end right after its
    // metadata, unpadded.
    if (r.total != UINT64_MAX && n_tensors > 0) {
        // Written as a subtraction, guarded by the first test, so that data_offset + expected
        // can't wrap and pass. The padding after the last tensor counts as required.
        if (data_offset > r.total || expected > r.total - data_offset) {
            return bad("file too short for its tensor data (needs " + std::to_string(data_offset + expected) + " bytes, has " +
                       std::to_string(r.total) + ")");
        }
    }

    if (r.total == UINT64_MAX && params.ctx != nullptr && !params.no_alloc && expected > 0) {
        // source of unknown length: the data section must exist before memory is taken for it
        uint8_t last;
        // Probes the very last byte of the data section with a direct callback call, which leaves
        // r.pos alone. The overflow test has to come first, because the offset passed to the
        // callback is a sum.
        if (data_offset > UINT64_MAX - expected || r.cb(r.ud, &last, data_offset + expected - 1, 1) != 1) {
            return bad("file too short for its tensor data (needs " + std::to_string(data_offset) + " + " +
                       std::to_string(expected) + " bytes)");
        }
    }

    if (params.ctx != nullptr) {
        const size_t n = ctx.info.size();
        const size_t overhead = ggml_tensor_overhead();
        if (n + 1 > SIZE_MAX / overhead) return bad("too many tensors");
        // One tensor header for each description, plus one for the blob that holds the data.
        size_t mem = (n + 1) * overhead;
        if (!params.no_alloc) {
            if (ctx.size > SIZE_MAX - mem - 64) return bad("tensor data too large");
            mem += ctx.size + 64;
        }
        // Starts in no_alloc mode so that the named tensors get headers only; allocation is
        // switched on just for the blob.
        struct ggml_init_params ip = {mem, nullptr, true};
        struct ggml_context * gctx = ggml_init(ip);
        struct ggml_tensor * blob = nullptr;
        if (!params.no_alloc) {
            ggml_set_no_alloc(gctx, false);
            // One byte tensor takes the whole data section, so a single read loads every tensor
            // with the file's offsets unchanged.
            blob = ggml_new_tensor_1d(gctx, GGML_TYPE_I8, (int64_t) ctx.size);
            ggml_set_name(blob, "GGUF tensor data binary blob");
            ggml_set_no_alloc(gctx, true);
            // Skips the alignment padding between the last description and the data.
            r.pos = data_offset;
            if (!r.read(blob->data, ctx.size)) {
                // The caller hasn't been given gctx yet, so it must be freed here.
                ggml_free(gctx);
                return bad("failed to read tensor data");
            }
        }
        for (const auto & ti : ctx.info) {
            struct ggml_tensor * t = ggml_new_tensor(gctx, ti.type, GGML_MAX_DIMS, ti.ne);
            ggml_set_name(t, ti.name.c_str());
            // Named tensors point into the blob and own no memory of their own, so they remain
            // valid only as long as the ggml context does. With no_alloc there is no blob and this
            // step is skipped.
            if (blob) t->data = (char *) blob->data + ti.offset;
        }
        *params.ctx = gctx;
    }
    return new gguf_context(std::move(ctx));
}

// base is the position in the file where the GGUF data starts; reader offsets are added to it.
struct file_source {
    FILE * f;
    uint64_t base;
};

// Seeks before each read, so the outcome doesn't depend on where the stream was left. A failed
// seek returns 0, which the reader treats as end of file.
size_t file_read_cb(void * ud, void * out, uint64_t offset, size_t len) {
    file_source * src = (file_source *) ud;
    if (fseeko(src->f, (off_t)(src->base + offset), SEEK_SET) != 0) return 0;
    return fread(out, 1, len, src->f);
}

struct buffer_source {
    const uint8_t * data;
    size_t size;
};

size_t buffer_read_cb(void * ud, void * out, uint64_t offset, size_t len) {
    buffer_source * src = (buffer_source *) ud;
    // Guards the subtraction below, which would wrap for an offset past the end.
    if (offset >= src->size) return 0;
    const size_t n = len < src->size - offset ? len : (size_t)(src->size - offset);
    memcpy(out, src->data + offset, n);
    return n;
}

} // namespace

// A max_expected_size of 0 means the length is unknown and is mapped to UINT64_MAX, the value the
// reader tests for. The output context is cleared first so that a failure leaves null in it.
extern "C" struct gguf_context * gguf_init_from_callback(gguf_reader_callback_t callback, void * user_data, size_t max_chunk_read,
                                                         uint64_t max_expected_size, struct gguf_init_params params) {
    if (params.ctx) *params.ctx = nullptr;
    reader r{callback, user_data, max_chunk_read, max_expected_size ? max_expected_size : UINT64_MAX, 0, {}};
    return gguf_read(r, params);
}

// Parses from the current position rather than from the start of the file, so GGUF data may follow
// other content. Everything from there to the end of the file counts as available.
extern "C" struct gguf_context * gguf_init_from_file_ptr(FILE * file, struct gguf_init_params params) {
    if (params.ctx) *params.ctx = nullptr;
    const off_t start = ftello(file);
    if (start < 0 || fseeko(file, 0, SEEK_END) != 0) {
        GGML_LOG_ERROR("gguf: cannot seek in file\n");
        return nullptr;
    }
    const off_t end = ftello(file);
    file_source src{file, (uint64_t) start};
    reader r{file_read_cb, &src, 0, (uint64_t)(end - start), 0, {}};
    struct gguf_context * ctx = gguf_read(r, params);
    // Puts the stream where parsing stopped, also after an error. When the tensor data was loaded
    // that is the end of the data section; otherwise it is right after the last description,
    // before any padding.
    fseeko(file, (off_t)(start + (off_t) r.pos), SEEK_SET);
    return ctx;
}

extern "C" struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params) {
    // Needed here as well, since a failed fopen returns before gguf_init_from_file_ptr can clear
    // it.
    if (params.ctx) *params.ctx = nullptr;
    FILE * f = fopen(fname, "rb");
    if (!f) {
        GGML_LOG_ERROR("gguf: failed to open '%s'\n", fname);
        return nullptr;
    }
    struct gguf_context * ctx = gguf_init_from_file_ptr(f, params);
    fclose(f);
    return ctx;
}

// The buffer is needed only during the call: strings, values and tensor data are copied out of it.
extern "C" struct gguf_context * gguf_init_from_buffer(const void * data, size_t size, struct gguf_init_params params) {
    if (params.ctx) *params.ctx = nullptr;
    buffer_source src{(const uint8_t *) data, size};
    reader r{buffer_read_cb, &src, 0, size, 0, {}};
    return gguf_read(r, params);
}

extern "C" struct gguf_context * gguf_init_empty(void) { return new gguf_context(); }

// Frees only the metadata. A ggml context handed out through params.ctx and the source tensors
// given to gguf_add_tensor are left alone.
extern "C" void gguf_free(struct gguf_context * ctx) { delete ctx; }

extern "C" uint32_t gguf_get_version(const struct gguf_context * ctx) { return ctx->version; }
extern "C" size_t gguf_get_alignment(const struct gguf_context * ctx) { return ctx->alignment; }
extern "C" size_t gguf_get_data_offset(const struct gguf_context * ctx) { return ctx->offset; }

extern "C" int64_t gguf_get_n_kv(const struct gguf_context * ctx) { return (int64_t) ctx->kv.size(); }

// Linear search that returns -1 when the key is absent. An id is a position in the list, so
// removing or replacing a key can change the ids of others.
extern "C" int64_t gguf_find_key(const struct gguf_context * ctx, const char * key) {
    for (size_t i = 0; i < ctx->kv.size(); i++) {
        if (ctx->kv[i].key == key) return (int64_t) i;
    }
    return -1;
}

// Common bounds check for the accessors below: an id of -1 from a failed gguf_find_key aborts here
// instead of indexing the vector.
static const gguf_kv & kv_at(const struct gguf_context * ctx, int64_t id) {
    GGML_ASSERT(id >= 0 && id < (int64_t) ctx->kv.size());
    return ctx->kv[(size_t) id];
}

// The pointer belongs to the context and may become invalid once a key is set or removed.
extern "C" const char * gguf_get_key(const struct gguf_context * ctx, int64_t key_id) { return kv_at(ctx, key_id).key.c_str(); }

// Reports GGUF_TYPE_ARRAY for arrays, whose element type comes from gguf_get_arr_type.
extern "C" enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    return kv.is_array ? GGUF_TYPE_ARRAY : kv.type;
}

extern "C" enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(kv.is_array);
    return kv.type;
}

// No conversion between types: asking for a u32 that is stored as an i32 aborts. The exact match
// also ensures that data holds the sizeof(T) bytes copied out, and memcpy avoids any demand on the
// alignment of the byte vector.
template <typename T>
static T get_scalar(const struct gguf_context * ctx, int64_t key_id, enum gguf_type type) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(!kv.is_array);
    GGML_ASSERT(kv.type == type);
    T v;
    memcpy(&v, kv.data.data(), sizeof(T));
    return v;
}

extern "C" uint8_t gguf_get_val_u8(const struct gguf_context * ctx, int64_t id) { return get_scalar<uint8_t>(ctx, id, GGUF_TYPE_UINT8); }
extern "C" int8_t gguf_get_val_i8(const struct gguf_context * ctx, int64_t id) { return get_scalar<int8_t>(ctx, id, GGUF_TYPE_INT8); }
extern "C" uint16_t gguf_get_val_u16(const struct gguf_context * ctx, int64_t id) { return get_scalar<uint16_t>(ctx, id, GGUF_TYPE_UINT16); }
extern "C" int16_t gguf_get_val_i16(const struct gguf_context * ctx, int64_t id) { return get_scalar<int16_t>(ctx, id, GGUF_TYPE_INT16); }
extern "C" uint32_t gguf_get_val_u32(const struct gguf_context * ctx, int64_t id) { return get_scalar<uint32_t>(ctx, id, GGUF_TYPE_UINT32); }
extern "C" int32_t gguf_get_val_i32(const struct gguf_context * ctx, int64_t id) { return get_scalar<int32_t>(ctx, id, GGUF_TYPE_INT32); }
extern "C" float gguf_get_val_f32(const struct gguf_context * ctx, int64_t id) { return get_scalar<float>(ctx, id, GGUF_TYPE_FLOAT32); }
extern "C" uint64_t gguf_get_val_u64(const struct gguf_context * ctx, int64_t id) { return get_scalar<uint64_t>(ctx, id, GGUF_TYPE_UINT64); }
extern "C" int64_t gguf_get_val_i64(const struct gguf_context * ctx, int64_t id) { return get_scalar<int64_t>(ctx, id, GGUF_TYPE_INT64); }
extern "C" double gguf_get_val_f64(const struct gguf_context * ctx, int64_t id) { return get_scalar<double>(ctx, id, GGUF_TYPE_FLOAT64); }
// Booleans are stored as one byte, and any nonzero value counts as true.
extern "C" bool gguf_get_val_bool(const struct gguf_context * ctx, int64_t id) { return get_scalar<int8_t>(ctx, id, GGUF_TYPE_BOOL) != 0; }

extern "C" const char * gguf_get_val_str(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(!kv.is_array && kv.type == GGUF_TYPE_STRING);
    return kv.strings[0].c_str();
}

// For scalars of fixed width only; strings have no raw bytes in data and need gguf_get_val_str.
extern "C" const void * gguf_get_val_data(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(!kv.is_array && kv.type != GGUF_TYPE_STRING);
    return kv.data.data();
}

extern "C" size_t gguf_get_arr_n(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(kv.is_array);
    return kv.n();
}

// Refuses string arrays, whose elements are separate strings and not one contiguous block; use
// gguf_get_arr_str for those.
extern "C" const void * gguf_get_arr_data(const struct gguf_context * ctx, int64_t key_id) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(kv.is_array && kv.type != GGUF_TYPE_STRING);
    return kv.data.data();
}

extern "C" const char * gguf_get_arr_str(const struct gguf_context * ctx, int64_t key_id, size_t i) {
    const gguf_kv & kv = kv_at(ctx, key_id);
    GGML_ASSERT(kv.is_array && kv.type == GGUF_TYPE_STRING);
    GGML_ASSERT(i < kv.strings.size());
    return kv.strings[i].c_str();
}

extern "C" int64_t gguf_get_n_tensors(const struct gguf_context * ctx) { return (int64_t) ctx->info.size(); }

extern "C" int64_t gguf_find_tensor(const struct gguf_context * ctx, const char * name) {
    for (size_t i = 0; i < ctx->info.size(); i++) {
        if (ctx->info[i].name == name) return (int64_t) i;
    }
    return -1;
}

static const gguf_tensor_info & info_at(const struct gguf_context * ctx, int64_t id) {
    GGML_ASSERT(id >= 0 && id < (int64_t) ctx->info.size());
    return ctx->info[(size_t) id];
}

// Relative to the data section; for a context that was read, add gguf_get_data_offset to get the
// position within the GGUF data.
extern "C" size_t gguf_get_tensor_offset(const struct gguf_context * ctx, int64_t id) { return (size_t) info_at(ctx, id).offset; }
extern "C" const char * gguf_get_tensor_name(const struct gguf_context * ctx, int64_t id) { return info_at(ctx, id).name.c_str(); }
extern "C" const int64_t * gguf_get_tensor_ne(const struct gguf_context * ctx, int64_t id) { return info_at(ctx, id).ne; }
extern "C" enum ggml_type gguf_get_tensor_type(const struct gguf_context * ctx, int64_t id) { return info_at(ctx, id).type; }
extern "C" size_t gguf_get_tensor_size(const struct gguf_context * ctx, int64_t id) { return info_at(ctx, id).size; }

// ---------------------------------------------------------------------------------------------
// Writing

extern "C" int64_t gguf_remove_key(struct gguf_context * ctx, const char * key) {
    // Returns the id the key had, or -1 if it was absent. Later pairs move down by one, so ids
    // held by the caller must be looked up again.
    const int64_t id = gguf_find_key(ctx, key);
    if (id >= 0) ctx->kv.erase(ctx->kv.begin() + id);
    return id;
}

// Replaces rather than updates: the old pair is removed and the new one is appended, so a key that
// is set again moves to the end and may change type. This also keeps keys unique, which the reader
// insists on.
template <typename T>
static void set_scalar(struct gguf_context * ctx, const char * key, enum gguf_type type, T v) {
    if (strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) {
        GGML_ASSERT(type == GGUF_TYPE_UINT32);
    }
    gguf_remove_key(ctx, key);
    gguf_kv kv;
    kv.key = key;
    kv.type = type;
    kv.data.resize(sizeof(T));
    memcpy(kv.data.data(), &v, sizeof(T));
    ctx->kv.push_back(std::move(kv));
}

extern "C" void gguf_set_val_u8(struct gguf_context * ctx, const char * key, uint8_t v) { set_scalar(ctx, key, GGUF_TYPE_UINT8, v); }
extern "C" void gguf_set_val_i8(struct gguf_context * ctx, const char * key, int8_t v) { set_scalar(ctx, key, GGUF_TYPE_INT8, v); }
extern "C" void gguf_set_val_u16(struct gguf_context * ctx, const char * key, uint16_t v) { set_scalar(ctx, key, GGUF_TYPE_UINT16, v); }
extern "C" void gguf_set_val_i16(struct gguf_context * ctx, const char * key, int16_t v) { set_scalar(ctx, key, GGUF_TYPE_INT16, v); }
extern "C" void gguf_set_val_u32(struct gguf_context * ctx, const char * key, uint32_t v) {
    if (strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) {
        // Same rule as in the reader, so a file can't be written with an alignment that would be
        // refused on loading.
        GGML_ASSERT(v != 0 && (v & (v - 1)) == 0);
    }
    set_scalar(ctx, key, GGUF_TYPE_UINT32, v);
}
extern "C" void gguf_set_val_i32(struct gguf_context * ctx, const char * key, int32_t v) { set_scalar(ctx, key, GGUF_TYPE_INT32, v); }
extern "C" void gguf_set_val_f32(struct gguf_context * ctx, const char * key, float v) { set_scalar(ctx, key, GGUF_TYPE_FLOAT32, v); }
extern "C" void gguf_set_val_u64(struct gguf_context * ctx, const char * key, uint64_t v) { set_scalar(ctx, key, GGUF_TYPE_UINT64, v); }
extern "C" void gguf_set_val_i64(struct gguf_context * ctx, const char * key, int64_t v) { set_scalar(ctx, key, GGUF_TYPE_INT64, v); }
extern "C" void gguf_set_val_f64(struct gguf_context * ctx, const char * key, double v) { set_scalar(ctx, key, GGUF_TYPE_FLOAT64, v); }
// Converted to int8_t so that one byte is stored, as gguf_get_val_bool expects.
extern "C" void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool v) { set_scalar(ctx, key, GGUF_TYPE_BOOL, (int8_t)(v ? 1 : 0)); }

extern "C" void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val) {
    // The alignment key must be a u32, so a string under that name is refused.
    GGML_ASSERT(strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) != 0);
    gguf_remove_key(ctx, key);
    gguf_kv kv;
    kv.key = key;
    kv.type = GGUF_TYPE_STRING;
    kv.strings.push_back(val);
    ctx->kv.push_back(std::move(kv));
}

extern "C" void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, size_t n) {
    const size_t es = gguf_type_size(type);
    // Rejects strings and nested arrays, which have no fixed element size; string arrays go
    // through gguf_set_arr_str.
    GGML_ASSERT(es > 0);
    gguf_remove_key(ctx, key);
    gguf_kv kv;
    kv.key = key;
    kv.type = type;
    kv.is_array = true;
    kv.data.resize(n * es);
    // With n = 0 the copy is skipped, so data may be null for an empty array.
    if (n) memcpy(kv.data.data(), data, n * es);
    ctx->kv.push_back(std::move(kv));
}

extern "C" void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, size_t n) {
    gguf_remove_key(ctx, key);
    gguf_kv kv;
    kv.key = key;
    kv.type = GGUF_TYPE_STRING;
    kv.is_array = true;
    for (size_t i = 0; i < n; i++) kv.strings.push_back(data[i]);
    ctx->kv.push_back(std::move(kv));
}

// Copies each pair of src in order. Keys present in both take the value from src and move to the
// end; keys found only in ctx stay.
extern "C" void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src) {
    for (const auto & kv : src->kv) {
        gguf_remove_key(ctx, kv.key.c_str());
        ctx->kv.push_back(kv);
    }
}

// Lays the tensors out back to back in list order, each padded to the alignment, which is the
// packing the reader demands. Any change to a tensor's size or to the list must be followed by
// this call. At alignment 32, sizes 100 and 40 give offsets 0 and 128 and a total of 192.
static void recompute_offsets(struct gguf_context * ctx) {
    uint64_t off = 0;
    for (auto & ti : ctx->info) {
        ti.offset = off;
        off += GGML_PAD(ti.size, ctx->alignment);
    }
    ctx->size = (size_t) off;
}

extern "C" void gguf_add_tensor(struct gguf_context * ctx, const struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor);
    if (gguf_find_tensor(ctx, tensor->name) != -1) {
        // Names must be unique, since tensors are looked up by name and the reader refuses
        // duplicates.
        GGML_ABORT("duplicate tensor name: %s", tensor->name);
    }
    gguf_tensor_info ti;
    ti.name = tensor->name;
    ti.type = tensor->type;
    for (int d = 0; d < GGML_MAX_DIMS; d++) ti.ne[d] = tensor->ne[d];
    ti.n_dims = (uint32_t) ggml_n_dims(tensor);
    ti.size = ggml_nbytes(tensor);
    // Only pointers are stored, not the bytes. The tensor and its data must stay alive until the
    // file is written, and the contents are taken at that time.
    ti.data = tensor->data;
    ti.tensor = tensor;
    ctx->info.push_back(ti);
    recompute_offsets(ctx);
}

extern "C" void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type) {
    const int64_t id = gguf_find_tensor(ctx, name);
    GGML_ASSERT(id >= 0);
    gguf_tensor_info & ti = ctx->info[(size_t) id];
    // The first extent must fill whole blocks of the new type, or the row size would not be exact.
    GGML_ASSERT(ti.ne[0] % ggml_blck_size(type) == 0);
    ti.type = type;
    // Bytes of one row times the number of rows. Existing data isn't converted: a write takes this
    // many bytes from the source as they are, so the caller has to supply data in the new type.
    // The new size moves later tensors, hence the recompute.
    ti.size = ggml_row_size(type, ti.ne[0]) * (size_t)(ti.ne[1] * ti.ne[2] * ti.ne[3]);
    recompute_offsets(ctx);
}

extern "C" void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data) {
    const int64_t id = gguf_find_tensor(ctx, name);
    GGML_ASSERT(id >= 0);
    ctx->info[(size_t) id].data = data;
    // Drops the source tensor so that a write uses the given pointer and doesn't fetch from the
    // old tensor's backend buffer.
    ctx->info[(size_t) id].tensor = nullptr;
}

namespace {

// Collects the metadata in memory, so its size is known and the alignment padding can be computed
// from the buffer length.
struct writer {
    std::vector<uint8_t> buf;
    template <typename T> void put(const T & v) {
        const uint8_t * p = (const uint8_t *) &v;
        buf.insert(buf.end(), p, p + sizeof(T));
    }
    // Length as u64 and then the bytes without a terminator, the layout that get_string reads.
    void put_str(const std::string & s) {
        put((uint64_t) s.size());
        buf.insert(buf.end(), s.begin(), s.end());
    }
    void pad(size_t alignment) {
        while (buf.size() % alignment != 0) buf.push_back(0);
    }
};

// Serializes everything before the data section, field by field in the order gguf_read expects.
// The size functions and the file writer all go through here, so they can't disagree on the
// layout.
void write_meta(const struct gguf_context * ctx, writer & w) {
    const char * magic = GGUF_MAGIC;
    w.buf.insert(w.buf.end(), magic, magic + 4);
    // Always the current format version, even if the context was read from an older one.
    w.put((uint32_t) GGUF_VERSION);
    w.put((int64_t) ctx->info.size());
    w.put((int64_t) ctx->kv.size());
    for (const auto & kv : ctx->kv) {
        w.put_str(kv.key);
        if (kv.is_array) {
            w.put((int32_t) GGUF_TYPE_ARRAY);
            w.put((int32_t) kv.type);
            // Only arrays carry an element type and a count; a scalar goes straight from its type
            // to its value.
            w.put((uint64_t) kv.n());
        } else {
            w.put((int32_t) kv.type);
        }
        if (kv.type == GGUF_TYPE_STRING) {
            for (const auto & s : kv.strings) w.put_str(s);
        } else {
            w.buf.insert(w.buf.end(), kv.data.begin(), kv.data.end());
        }
    }
    for (const auto & ti : ctx->info) {
        w.put_str(ti.name);
        w.put(ti.n_dims);
        for (uint32_t d = 0; d < ti.n_dims; d++) w.put(ti.ne[d]);
        w.put((int32_t) ti.type);
        w.put(ti.offset);
    }
    // Padding belongs to the metadata, so the tensor data can follow directly.
    w.pad(ctx->alignment);
}

} // namespace

// Builds the whole metadata just to measure it. The result includes the trailing padding.
extern "C" size_t gguf_get_meta_size(const struct gguf_context * ctx) {
    writer w;
    write_meta(ctx, w);
    return w.buf.size();
}

// The destination must have room for gguf_get_meta_size bytes, and the context must not change
// between the two calls.
extern "C" void gguf_get_meta_data(const struct gguf_context * ctx, void * data) {
    writer w;
    write_meta(ctx, w);
    memcpy(data, w.buf.data(), w.buf.size());
}

// Writes at the stream's current position: the metadata, then each tensor with its padding in list
// order, so that positions match the stored offsets. It returns false at the first failure and
// leaves whatever was already written in the file.
extern "C" bool gguf_write_to_file_ptr(const struct gguf_context * ctx, FILE * file, bool only_meta) {
    writer w;
    write_meta(ctx, w);
    if (fwrite(w.buf.data(), 1, w.buf.size(), file) != w.buf.size()) return false;
    if (only_meta) return true;
    std::vector<uint8_t> tmp;
    static const uint8_t zeros[64] = {0};
    for (const auto & ti : ctx->info) {
        const void * src = ti.data;
        // Data in a non-host buffer can't be read through its pointer, so it is first copied into
        // tmp, which is reused from tensor to tensor.
        if (ti.tensor && ti.tensor->buffer && !ggml_backend_buffer_is_host(ti.tensor->buffer)) {
            tmp.resize(ti.size);
            ggml_backend_tensor_get(ti.tensor, tmp.data(), 0, ti.size);
            src = tmp.data();
        }
        if (ti.size > 0) {
            // Happens for a context that came from the reader, which stores no source pointers,
            // unless gguf_set_tensor_data supplies them. Empty tensors need no data.
            if (src == nullptr) {
                GGML_LOG_ERROR("gguf: tensor '%s' has no data to write\n", ti.name.c_str());
                return false;
            }
            if (fwrite(src, 1, ti.size, file) != ti.size) return false;
        }
        // Also applied after the last tensor, because the reader counts that padding in the size
        // it requires. A 360-byte tensor at alignment 32 gets 24 zero bytes.
        size_t pad = GGML_PAD(ti.size, ctx->alignment) - ti.size;
        while (pad > 0) {
            // The zero block is 64 bytes, so larger padding is written in pieces: 100 bytes go out
            // as 64 and then 36.
            const size_t n = pad < sizeof(zeros) ? pad : sizeof(zeros);
            if (fwrite(zeros, 1, n, file) != n) return false;
            pad -= n;
        }
    }
    return true;
}

extern "C" bool gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta) {
    FILE * f = fopen(fname, "wb");
    if (!f) {
        GGML_LOG_ERROR("gguf: failed to open '%s' for writing\n", fname);
        return false;
    }
    const bool ok = gguf_write_to_file_ptr(ctx, f, only_meta);
    // Closing flushes buffered output, so a write error such as a full disk may only show up here.
    // The close is a separate statement so that it also runs when the write failed.
    const bool closed = fclose(f) == 0;
    return ok && closed;
}
