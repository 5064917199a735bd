// open_clip's right-multiplied projections are read transposed into the engine's linear weights,
// in every file format and stored type, while linear weights of the same shapes are read as they
// are; transposed records are never memory-mapped, and without name conversion a file reads as
// stored.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "loader_test_util.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "pickle_builder.h"
#include "zip_builder.h"

namespace {

using loader_test::HostTensors;
using mio_test::TempDir;

// One stored matrix in PyTorch order: `rows` rows of `cols` values.
struct StoredMatrix {
    const char* file_name;
    const char* engine_name;
    int64_t rows, cols;
    bool transposed;  // read as its transpose
};

// Every width divides into Q8_0 blocks, so the stored rows and the transposed rows both quantise.
const std::vector<StoredMatrix>& stored_matrices() {
    static const std::vector<StoredMatrix> m = {
        {"conditioner.embedders.1.model.text_projection", "cond_stage_model.1.transformer.text_model.text_projection", 64,
         96, true},
        {"conditioner.embedders.0.model.text_projection", "cond_stage_model.transformer.text_model.text_projection", 64, 64,
         true},
        {"cond_stage_model.model.visual.proj", "cond_stage_model.transformer.visual_projection.weight", 96, 64, true},
        {"text_encoders.clip_g.transformer.text_projection.weight",
         "text_encoders.clip_g.transformer.text_model.text_projection", 96, 64, false},
        {"conditioner.embedders.1.model.transformer.resblocks.0.attn.out_proj.weight",
         "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.out_proj.weight", 64, 64, false},
    };
    return m;
}

// Values k / 32 with |k| < 100: exact in 16-bit floats; no two neighbours of a row and a column agree.
std::vector<float> matrix_values(const StoredMatrix& m, int salt) {
    std::vector<float> v(static_cast<size_t>(m.rows * m.cols));
    for (int64_t r = 0; r < m.rows; r++) {
        for (int64_t c = 0; c < m.cols; c++) {
            v[static_cast<size_t>(r * m.cols + c)] = static_cast<float>((r * 37 + c * 11 + salt * 5) % 199 - 99) / 32.0f;
        }
    }
    return v;
}

std::vector<float> transposed_values(const std::vector<float>& v, int64_t rows, int64_t cols) {
    std::vector<float> out(v.size());
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < cols; c++) out[static_cast<size_t>(c * rows + r)] = v[static_cast<size_t>(r * cols + c)];
    }
    return out;
}

std::vector<uint8_t> q8_block_bytes(const std::vector<float>& v, int64_t rows, int64_t cols) {
    std::vector<uint8_t> out(static_cast<size_t>(rows) * ggml_row_size(GGML_TYPE_Q8_0, cols));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), out.data(), 0, rows, cols, nullptr);
    return out;
}

std::vector<float> q8_block_values(const std::vector<uint8_t>& bytes, int64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(bytes.data(), out.data(), count);
    return out;
}

std::vector<uint8_t> encoded_as(const std::vector<float>& v, const std::string& dtype) {
    if (dtype == "F16") {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        return loader_test::raw_bytes(h);
    }
    if (dtype == "F64") return loader_test::raw_bytes(std::vector<double>(v.begin(), v.end()));
    return loader_test::f32_bytes(v);
}

void write_safetensors_matrices(const std::string& path, const std::string& dtype) {
    std::vector<loader_test::StTensor> tensors;
    int salt = 0;
    for (const auto& m : stored_matrices()) {
        tensors.push_back({m.file_name, dtype, {m.rows, m.cols}, encoded_as(matrix_values(m, salt++), dtype)});
    }
    loader_test::write_safetensors(path, tensors, 32);
}

void write_gguf_matrices(const std::string& path, ggml_type type) {
    HostTensors ctx;
    std::vector<TensorWriteInfo> infos;
    int salt = 0;
    for (const auto& m : stored_matrices()) {
        const int64_t ne[2] = {m.cols, m.rows};
        ggml_tensor* t      = ctx.make(type, 2, ne);
        ggml_set_name(t, m.file_name);
        const std::vector<float> v = matrix_values(m, salt++);
        if (type == GGML_TYPE_Q8_0) {
            const auto q = q8_block_bytes(v, m.rows, m.cols);
            std::memcpy(t->data, q.data(), q.size());
        } else {
            std::memcpy(t->data, v.data(), ggml_nbytes(t));
        }
        TensorWriteInfo info;
        info.ne[0] = m.cols, info.ne[1] = m.rows, info.n_dims = 2, info.tensor = t;
        infos.push_back(info);
    }
    std::string err;
    ASSERT_TRUE(write_gguf_file(path, infos, &err)) << err;
}

// A PyTorch zip checkpoint, one storage per matrix; with `views` each matrix is stored as the
// transposed view of a dense storage holding its transpose.
void write_checkpoint_matrices(const std::string& path, bool views) {
    mio_test::PickleBuilder p;
    p.ordered_dict().op(0x28);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
    int salt = 0;
    for (const auto& m : stored_matrices()) {
        const std::string key      = std::to_string(entries.size());
        const std::vector<float> v = matrix_values(m, salt++);
        const std::vector<int64_t> strides =
            views ? std::vector<int64_t>{1, m.rows} : std::vector<int64_t>{m.cols, 1};
        p.str(m.file_name).tensor("FloatStorage", key, m.rows * m.cols, 0, {m.rows, m.cols}, strides);
        entries.push_back({"archive/data/" + key, loader_test::f32_bytes(views ? transposed_values(v, m.rows, m.cols) : v)});
    }
    p.op(0x75).stop();
    entries.insert(entries.begin(), {"archive/data.pkl", p.bytes});
    mio_test::write_zip(path, entries);
}

struct FileForm {
    const char* what;
    const char* file;
    std::function<void(const std::string&)> write;
    bool q8;  // stored as Q8_0: the expected values are the dequantised ones
};

const std::vector<FileForm>& file_forms() {
    static const std::vector<FileForm> forms = {
        {"safetensors f32", "m.safetensors", [](const std::string& p) { write_safetensors_matrices(p, "F32"); }, false},
        {"safetensors f16", "m.safetensors", [](const std::string& p) { write_safetensors_matrices(p, "F16"); }, false},
        {"safetensors f64", "m.safetensors", [](const std::string& p) { write_safetensors_matrices(p, "F64"); }, false},
        {"gguf f32", "m.gguf", [](const std::string& p) { write_gguf_matrices(p, GGML_TYPE_F32); }, false},
        {"gguf q8_0", "m.gguf", [](const std::string& p) { write_gguf_matrices(p, GGML_TYPE_Q8_0); }, true},
        {"ckpt f32", "m.ckpt", [](const std::string& p) { write_checkpoint_matrices(p, false); }, false},
        {"ckpt f32 transposed views", "m.ckpt", [](const std::string& p) { write_checkpoint_matrices(p, true); }, false},
    };
    return forms;
}

// The engine's values of a matrix: the stored numbers (dequantised when stored in Q8_0),
// transposed when the name says so.
std::vector<float> engine_values(const StoredMatrix& m, int salt, bool q8) {
    std::vector<float> v = matrix_values(m, salt);
    if (q8) v = q8_block_values(q8_block_bytes(v, m.rows, m.cols), m.rows * m.cols);
    return m.transposed ? transposed_values(v, m.rows, m.cols) : v;
}

TEST(TransposedRecords, OpenClipProjectionsReadTransposedInEveryFormat) {
    TempDir dir;
    for (const FileForm& form : file_forms()) {
        SCOPED_TRACE(form.what);
        const std::string path = dir.file(form.file);
        form.write(path);
        for (bool mmap : {false, true}) {
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SDXL));
            ASSERT_EQ(loader.tensor_storage_map.size(), stored_matrices().size());
            HostTensors host;
            std::map<std::string, ggml_tensor*> tensors;
            for (const auto& m : stored_matrices()) {
                SCOPED_TRACE(m.file_name);
                auto it = loader.tensor_storage_map.find(m.engine_name);
                ASSERT_NE(it, loader.tensor_storage_map.end());
                // The engine's [in, out] extents: the stored extents, swapped for a transposed matrix.
                const int64_t in = m.transposed ? m.rows : m.cols, out = m.transposed ? m.cols : m.rows;
                EXPECT_EQ(it->second.ne[0], in);
                EXPECT_EQ(it->second.ne[1], out);
                const int64_t ne[2] = {in, out};
                tensors[m.engine_name] = host.make(GGML_TYPE_F32, 2, ne);
            }
            ASSERT_TRUE(loader.load_tensors(tensors, {}, mmap));
            int salt = 0;
            for (const auto& m : stored_matrices()) {
                const std::vector<float> want = engine_values(m, salt++, form.q8);
                const auto* got               = static_cast<const float*>(tensors[m.engine_name]->data);
                EXPECT_EQ(std::vector<float>(got, got + want.size()), want) << m.file_name << " mmap " << mmap;
            }
        }
    }
}

// A destination of the stored type is what mapping would point into the file: a transposed
// record is loaded instead (quantised again along its new rows), a linear weight is mapped.
TEST(TransposedRecords, TransposedRecordsAreNeverMapped) {
    TempDir dir;
    struct Row {
        const char* what;
        ggml_type type;
        std::function<void(const std::string&)> write;
    };
    const Row rows[] = {
        {"gguf q8_0", GGML_TYPE_Q8_0, [](const std::string& p) { write_gguf_matrices(p, GGML_TYPE_Q8_0); }},
        {"gguf f32", GGML_TYPE_F32, [](const std::string& p) { write_gguf_matrices(p, GGML_TYPE_F32); }},
        {"safetensors f16", GGML_TYPE_F16, [](const std::string& p) { write_safetensors_matrices(p, "F16"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.file(row.type == GGML_TYPE_F16 ? "m.safetensors" : "m.gguf");
        row.write(path);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SDXL));
        ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* bare = ggml_init(params);
        std::map<std::string, ggml_tensor*> tensors;
        for (const auto& m : stored_matrices()) {
            const TensorStorage& ts = loader.tensor_storage_map[m.engine_name];
            tensors[m.engine_name]  = ggml_new_tensor(bare, row.type, 2, ts.ne);
        }
        MappedFileBuffers maps = loader.mmap_tensors(tensors);
        ASSERT_EQ(maps.size(), 1u);
        HostTensors host;
        std::map<std::string, ggml_tensor*> rest;
        for (const auto& m : stored_matrices()) {
            EXPECT_EQ(tensors[m.engine_name]->data != nullptr, !m.transposed) << m.file_name;
            if (m.transposed) rest[m.engine_name] = tensors[m.engine_name] = host.make(row.type, 2, tensors[m.engine_name]->ne);
        }
        ASSERT_TRUE(loader.load_tensors(rest, {}, true));
        int salt = 0;
        for (const auto& m : stored_matrices()) {
            std::vector<float> want = engine_values(m, salt++, row.type == GGML_TYPE_Q8_0);
            const ggml_tensor* t    = tensors[m.engine_name];
            std::vector<float> got(want.size());
            if (row.type == GGML_TYPE_Q8_0) {
                // Requantised along the engine's rows from the dequantised stored values.
                if (m.transposed) want = q8_block_values(q8_block_bytes(want, m.cols, m.rows), m.rows * m.cols);
                ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(t->data, got.data(), static_cast<int64_t>(got.size()));
            } else if (row.type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), got.data(), static_cast<int64_t>(got.size()));
            } else {
                std::memcpy(got.data(), t->data, got.size() * sizeof(float));
            }
            EXPECT_EQ(got, want) << m.file_name;
        }
        ggml_free(bare);
    }
}

// A quantised matrix whose transposed rows do not divide into its blocks is offered as 32-bit
// floats (the type a block would take from the catalogue), and loads as the transposed values.
TEST(TransposedRecords, BlockRowsThatNoLongerFitLoadAsFloats) {
    TempDir dir;
    const std::string path = dir.file("narrow.gguf");
    const int64_t rows = 40, cols = 64;  // rows of 40 do not fill Q8_0 blocks of 32
    std::vector<float> v(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(static_cast<int>(i * 7 % 61) - 30) / 16.0f;
    HostTensors ctx;
    const int64_t file_ne[2] = {cols, rows};
    ggml_tensor* t           = ctx.make(GGML_TYPE_Q8_0, 2, file_ne);
    ggml_set_name(t, "cond_stage_model.model.visual.proj");
    const auto q = q8_block_bytes(v, rows, cols);
    std::memcpy(t->data, q.data(), q.size());
    TensorWriteInfo info;
    info.ne[0] = cols, info.ne[1] = rows, info.n_dims = 2, info.tensor = t;
    std::string err;
    ASSERT_TRUE(write_gguf_file(path, {info}, &err)) << err;

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_SD1));
    const std::string name  = "cond_stage_model.transformer.visual_projection.weight";
    const TensorStorage& ts = loader.tensor_storage_map[name];
    EXPECT_TRUE(ts.is_transposed);
    EXPECT_EQ(ts.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(ts.expected_type, GGML_TYPE_F32);
    EXPECT_EQ(ts.ne[0], rows);
    loader.set_wtype_override(GGML_TYPE_Q8_0);  // a quantised override cannot apply either
    EXPECT_EQ(loader.tensor_storage_map[name].expected_type, GGML_TYPE_F32);

    HostTensors host;
    const int64_t ne[2] = {rows, cols};
    std::map<std::string, ggml_tensor*> tensors = {{name, host.make(GGML_TYPE_F32, 2, ne)}};
    ASSERT_TRUE(loader.load_tensors(tensors));
    const auto* got = static_cast<const float*>(tensors[name]->data);
    EXPECT_EQ(std::vector<float>(got, got + v.size()), transposed_values(q8_block_values(q, rows * cols), rows, cols));
}

// The catalogue without name conversion is the file's own: nothing is transposed.
TEST(TransposedRecords, UnconvertedCatalogueKeepsTheStoredExtents) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors_matrices(path, "F32");
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    for (const auto& m : stored_matrices()) {
        const TensorStorage& ts = loader.tensor_storage_map[m.file_name];
        EXPECT_EQ(ts.ne[0], m.cols) << m.file_name;
        EXPECT_EQ(ts.ne[1], m.rows) << m.file_name;
        EXPECT_FALSE(ts.is_strided || ts.is_transposed) << m.file_name;
    }
}

// The record rewrite itself: element types become strided views (composed with a view the file
// already has), block types are marked; twice is the record as it was. Other ranks are left alone.
TEST(TransposedRecords, RecordTransposition) {
    TensorStorage dense;
    dense.type = GGML_TYPE_F16, dense.n_dims = 2, dense.ne[0] = 3, dense.ne[1] = 5;
    TensorStorage t = dense;
    ASSERT_TRUE(transpose_stored_matrix(t));
    EXPECT_EQ(t.ne[0], 5);
    EXPECT_EQ(t.ne[1], 3);
    EXPECT_TRUE(t.is_strided);
    EXPECT_FALSE(t.is_transposed);
    EXPECT_EQ(t.strides[0], 3);
    EXPECT_EQ(t.strides[1], 1);
    EXPECT_EQ(t.nbytes_to_read(), dense.nbytes_to_read());
    const std::vector<uint16_t> stored = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
    std::vector<uint16_t> gathered(stored.size());
    gather_strided_tensor(t, stored.data(), gathered.data());
    EXPECT_EQ(gathered, (std::vector<uint16_t>{0, 10, 20, 30, 40, 1, 11, 21, 31, 41, 2, 12, 22, 32, 42}));
    // Transposing the view again gives the dense order back.
    ASSERT_TRUE(transpose_stored_matrix(t));
    EXPECT_EQ(t.ne[0], 3);
    EXPECT_EQ(t.strides[0], 1);
    EXPECT_EQ(t.strides[1], 3);

    TensorStorage q;
    q.type = GGML_TYPE_Q8_0, q.n_dims = 2, q.ne[0] = 64, q.ne[1] = 32;
    ASSERT_TRUE(transpose_stored_matrix(q));
    EXPECT_TRUE(q.is_transposed);
    EXPECT_FALSE(q.is_strided);
    EXPECT_EQ(q.ne[0], 32);
    EXPECT_EQ(q.ne[1], 64);
    ASSERT_TRUE(transpose_stored_matrix(q));
    EXPECT_FALSE(q.is_transposed);
    EXPECT_EQ(q.ne[0], 64);

    for (int n_dims : {1, 3}) {
        TensorStorage other = dense;
        other.n_dims        = n_dims;
        if (n_dims == 3) other.ne[2] = 2;
        EXPECT_FALSE(transpose_stored_matrix(other));
        EXPECT_EQ(other.ne[0], 3);
        EXPECT_FALSE(other.is_strided);
    }
}

}  // namespace
