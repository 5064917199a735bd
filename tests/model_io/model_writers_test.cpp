#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gguf.h"
#include "loader_test_util.h"
#include "model_io/gguf_io.h"
#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"
#include "model_io/writers/model_writers.h"

namespace {

using loader_test::HostTensors;
using mio_test::TempDir;

// The tensors every round trip writes: F32 (2-D), F16, BF16, I32, and for GGUF a Q8_0 one.
class Fixture {
public:
    explicit Fixture(bool with_quantised) {
        ggml_init_params p{1 << 20, nullptr, false};
        ctx_ = ggml_init(p);
        add(GGML_TYPE_F32, {5, 3}, "model.diffusion_model.out.0.weight");
        add(GGML_TYPE_F16, {7}, "first_stage_model.decoder.norm.bias");
        add(GGML_TYPE_BF16, {2, 2}, "te.scale");
        add(GGML_TYPE_I32, {3}, "ids");
        if (with_quantised) add(GGML_TYPE_Q8_0, {64, 2}, "q.weight");
    }
    ~Fixture() { ggml_free(ctx_); }

    std::vector<ggml_tensor*> tensors;

    std::vector<TensorWriteInfo> infos() const {
        std::vector<TensorWriteInfo> out;
        for (ggml_tensor* t : tensors) {
            TensorWriteInfo info;
            info.tensor = t;
            info.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; d++) info.ne[d] = t->ne[d];
            out.push_back(info);
        }
        return out;
    }
    std::vector<TensorWritePlan> plans() const {
        std::vector<TensorWritePlan> out;
        for (ggml_tensor* t : tensors) {
            TensorWritePlan p;
            p.name   = ggml_get_name(t);
            p.type   = t->type;
            p.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; d++) p.ne[d] = t->ne[d];
            out.push_back(p);
        }
        return out;
    }

private:
    void add(ggml_type type, std::vector<int64_t> ne, const char* name) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name);
        auto* p = static_cast<uint8_t*>(t->data);
        for (size_t i = 0; i < ggml_nbytes(t); i++) p[i] = static_cast<uint8_t>((i * 37 + tensors.size() * 11 + 5) & 0x7f);
        tensors.push_back(t);
    }
    ggml_context* ctx_;
};

// Streams the plan's tensors last to first, then commits.
bool stream(StreamingModelWriter& w, const std::string& path, const Fixture& f, std::string* err) {
    if (!w.write_metadata(path, f.plans(), err)) return false;
    {
        std::fstream out(w.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
        for (size_t i = f.tensors.size(); i-- > 0;) {
            if (!w.write_tensor(out, i, f.tensors[i]->data, ggml_nbytes(f.tensors[i]), err)) return false;
        }
    }
    return w.commit(err);
}

// Reads a written file back through the loader and compares every tensor's bytes.
void expect_reads_back(const std::string& path, const Fixture& f) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ASSERT_EQ(loader.tensor_storage_map.size(), f.tensors.size());
    HostTensors host;
    std::map<std::string, ggml_tensor*> dst;
    for (ggml_tensor* t : f.tensors) {
        const TensorStorage& ts = loader.tensor_storage_map.find(ggml_get_name(t))->second;
        EXPECT_EQ(ts.type, t->type);
        for (int d = 0; d < 4; d++) EXPECT_EQ(ts.ne[d], t->ne[d]);
        dst[ggml_get_name(t)] = host.make(t->type, ggml_n_dims(t), t->ne);
    }
    ASSERT_TRUE(loader.load_tensors(dst));
    for (ggml_tensor* t : f.tensors) {
        EXPECT_EQ(std::memcmp(dst[ggml_get_name(t)]->data, t->data, ggml_nbytes(t)), 0) << ggml_get_name(t);
    }
}
// The tensor library's own GGUF reader sees the same tensors at the same places.
void expect_gguf_library_reads(const std::string& path, const Fixture& f) {
    ggml_context* meta = nullptr;
    gguf_init_params params{false, &meta};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(gguf_get_n_tensors(ctx), static_cast<int64_t>(f.tensors.size()));
    for (size_t i = 0; i < f.tensors.size(); i++) {
        EXPECT_STREQ(gguf_get_tensor_name(ctx, static_cast<int64_t>(i)), ggml_get_name(f.tensors[i]));
        EXPECT_EQ(gguf_get_tensor_type(ctx, static_cast<int64_t>(i)), f.tensors[i]->type);
        EXPECT_EQ(gguf_get_data_offset(ctx) % 32, 0u);
        ggml_tensor* t = ggml_get_tensor(meta, ggml_get_name(f.tensors[i]));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::memcmp(t->data, f.tensors[i]->data, ggml_nbytes(t)), 0);
    }
    gguf_free(ctx);
    ggml_free(meta);
}

// With SD_WRITER_CHECK_DIR set, written files are kept there for tools/check_model_writers.py.
void keep_for_check(const std::string& path, const std::string& name) {
    const char* dir = std::getenv("SD_WRITER_CHECK_DIR");
    if (!dir) return;
    std::filesystem::copy_file(path, std::filesystem::path(dir) / name, std::filesystem::copy_options::overwrite_existing);
}

TEST(ModelWriters, WholeAndStreamedFilesReadBackEqual) {
    struct Case {
        const char* label;
        bool gguf;
        bool streamed;
    };
    for (Case c : {Case{"gguf whole", true, false}, Case{"gguf streamed", true, true}, Case{"safetensors whole", false, false},
                   Case{"safetensors streamed", false, true}}) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Fixture f(c.gguf);
        const std::string path = dir.file(c.gguf ? "out.gguf" : "out.safetensors");
        std::string err;
        bool ok;
        if (c.streamed) {
            GGUFStreamingWriter gw;
            SafetensorsStreamingWriter sw;
            ok = stream(c.gguf ? static_cast<StreamingModelWriter&>(gw) : sw, path, f, &err);
        } else {
            ok = c.gguf ? write_gguf_file(path, f.infos(), &err) : write_safetensors_file(path, f.infos(), &err);
        }
        ASSERT_TRUE(ok) << err;
        expect_reads_back(path, f);
        if (c.gguf) expect_gguf_library_reads(path, f);
        std::string kept = std::string(c.label);
        for (char& ch : kept) ch = ch == ' ' ? '_' : ch;
        keep_for_check(path, kept + (c.gguf ? ".gguf" : ".safetensors"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "staging files left behind";
    }
}

TEST(ModelWriters, SafetensorsHeaderIsCompactAndSorted) {
    TempDir dir;
    ggml_init_params p{1 << 16, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* b    = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    ggml_tensor* a    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    TensorWriteInfo ia, ib;
    ia.tensor = a;
    ia.n_dims = 2;
    ia.ne[0]  = 4;
    ia.ne[1]  = 2;
    ib.tensor = b;
    ib.n_dims = 1;
    ib.ne[0]  = 3;
    std::string err;
    ASSERT_TRUE(write_safetensors_file(dir.file("x.safetensors"), {ia, ib}, &err)) << err;
    ggml_free(ctx);
    const auto bytes = mio_test::read_bytes(dir.file("x.safetensors"));
    const std::string want =
        R"({"a":{"data_offsets":[0,32],"dtype":"F32","shape":[2,4]},"b":{"data_offsets":[32,38],"dtype":"F16","shape":[3]}})";
    ASSERT_EQ(bytes.size(), 8 + 112 + 38u);
    EXPECT_EQ(bytes[0], 112);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 120), want);
}

TEST(ModelWriters, GgufStreamingOffsetsFollowTheAlignment) {
    TempDir dir;
    GGUFStreamingWriter w;
    TensorWritePlan p1, p2;
    p1.name   = "x";
    p1.type   = GGML_TYPE_I8;
    p1.ne[0]  = 100;
    p1.n_dims = 1;
    p2        = p1;
    p2.name   = "y";
    p2.ne[0]  = 10;
    std::string err;
    ASSERT_TRUE(w.write_metadata(dir.file("s.gguf"), {p1, p2}, &err)) << err;
    // Header size: the file size before any tensor is written.
    const uint64_t header = std::filesystem::file_size(w.staging_path());
    EXPECT_EQ(header % 32, 0u);
    EXPECT_EQ(w.file_size(), header + 128 + 10);
    std::fstream out(w.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> data(100, 1);
    EXPECT_FALSE(w.write_tensor(out, 0, data.data(), 99, &err));
    EXPECT_EQ(err, "size mismatch while writing tensor 'x'");
    EXPECT_FALSE(w.write_tensor(out, 2, data.data(), 10, &err));
    EXPECT_EQ(err, "invalid GGUF tensor index");
}

TEST(ModelWriters, RefusedPlansAndEntries) {
    TempDir dir;
    TensorWritePlan q;
    q.name   = "q";
    q.type   = GGML_TYPE_Q8_0;
    q.ne[0]  = 32;
    q.n_dims = 1;
    std::string err;
    SafetensorsStreamingWriter sw;
    EXPECT_FALSE(sw.write_metadata(dir.file("q.safetensors"), {q}, &err));
    EXPECT_EQ(err, "unsupported safetensors dtype 'q8_0' for tensor 'q'");
    GGUFStreamingWriter gw;
    EXPECT_TRUE(gw.write_metadata(dir.file("q.gguf"), {q}, &err)) << err;
    EXPECT_FALSE(write_gguf_file(dir.file("n.gguf"), {TensorWriteInfo{}}, &err));
    EXPECT_EQ(err, "null tensor cannot be written to GGUF");
    EXPECT_FALSE(write_safetensors_file(dir.file("n.safetensors"), {TensorWriteInfo{}}, &err));
    EXPECT_EQ(err, "null tensor cannot be written to safetensors");
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.gguf")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("q.safetensors")));

    ASSERT_TRUE(write_safetensors_file(dir.file("empty.safetensors"), {}, &err));
    const auto bytes = mio_test::read_bytes(dir.file("empty.safetensors"));
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), "{}");
}

// A write that fails, or a stream never completed, leaves the earlier file as it was.
TEST(ModelWriters, FailedWritesLeaveTheGoodFileInPlace) {
    TempDir dir;
    Fixture f(true);
    const std::string gguf = dir.file("m.gguf"), st = dir.file("m.safetensors");
    std::string err;
    ASSERT_TRUE(write_gguf_file(gguf, f.infos(), &err)) << err;
    ASSERT_TRUE(write_safetensors_file(st, Fixture(false).infos(), &err)) << err;
    const auto good_gguf = mio_test::read_bytes(gguf), good_st = mio_test::read_bytes(st);

    // A large model, and a file-size limit that stops writing half-way through it.
    ggml_init_params p{4 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* big  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 512 * 1024);
    ggml_set_name(big, "big");
    TensorWriteInfo info;
    info.tensor = big;
    info.n_dims = 1;
    info.ne[0]  = big->ne[0];
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool gguf_ok = write_gguf_file(gguf, {info}, &err);
    const bool st_ok   = write_safetensors_file(st, {info}, &err);
    setrlimit(RLIMIT_FSIZE, &old);
    ggml_free(ctx);
    EXPECT_FALSE(gguf_ok);
    EXPECT_FALSE(st_ok);
    EXPECT_EQ(mio_test::read_bytes(gguf), good_gguf);
    EXPECT_EQ(mio_test::read_bytes(st), good_st);

    {  // Streams: one missing tensor refuses the commit; an abandoned writer removes its staging file.
        SafetensorsStreamingWriter w;
        Fixture g(false);
        ASSERT_TRUE(w.write_metadata(st, g.plans(), &err));
        {
            std::fstream out(w.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
            for (size_t i = 1; i < g.tensors.size(); i++) ASSERT_TRUE(w.write_tensor(out, i, g.tensors[i]->data, ggml_nbytes(g.tensors[i])));
        }
        EXPECT_FALSE(w.commit(&err));
        EXPECT_NE(err.find("was not written"), std::string::npos) << err;
        GGUFStreamingWriter abandoned;
        ASSERT_TRUE(abandoned.write_metadata(gguf, f.plans(), &err));
    }
    EXPECT_EQ(mio_test::read_bytes(gguf), good_gguf);
    EXPECT_EQ(mio_test::read_bytes(st), good_st);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "staging files left behind";
}

}  // namespace
