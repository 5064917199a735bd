/*
 * Checks two ways of getting tensor data out of a model file: pointing a tensor straight into the
 * file mapping, and reading into memory the caller provides. BareTensors makes tensors with a null
 * data pointer, which mmap_tensors sets when the record can be used as it lies in the file. A
 * pointer that is still null afterwards means the tensor has to be loaded into a HostTensors
 * tensor instead. The later tests cover the loading calls on their own, with their refusals and
 * log lines.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ggml-backend.h"
#include "loader_test_util.h"
#include "model_io/model_loader.h"

namespace {

using loader_test::f32_tensor;
using loader_test::HostTensors;
using loader_test::write_safetensors;
using mio_test::TempDir;

// Tensors without data of their own, as a caller prepares them for mapping.
class BareTensors {
public:
    BareTensors() {
        // The last field is no_alloc: the context has room for 64 tensor headers and no data, so
        // data stays null until something sets it.
        ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
    }
    // This frees the headers too, so a tensor from make must not be used once this object is gone.
    ~BareTensors() { ggml_free(ctx_); }
    ggml_tensor* make(ggml_type type, std::vector<int64_t> ne) {
        // Extents are in ggml order, innermost first, the reverse of a safetensors shape: {2, 8}
        // in the file is {8, 2} here.
        return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    }

private:
    ggml_context* ctx_;
};

TEST(MappedTensors, CpuTensorsPointIntoTheFileMapping) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {f32_tensor("a", {2, 8}), f32_tensor("b", {4}), f32_tensor("other", {3}),
                             {"d", "F64", {2}, loader_test::raw_bytes(std::vector<double>{1.0, 2.0})}},
                      8);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    BareTensors bare;
    std::map<std::string, ggml_tensor*> tensors = {
        {"a", bare.make(GGML_TYPE_F32, {8, 2})},
        {"b", bare.make(GGML_TYPE_F16, {4})},     // type differs from the file: not mapped
        {"d", bare.make(GGML_TYPE_F32, {2})},     // stored as 64-bit: not mapped
        {"other", bare.make(GGML_TYPE_F32, {3})}  // left out by prefix
    };
    // Names that begin with 'oth' are passed over. The one file gives one entry, with the mapping
    // in first and the ggml buffer in second.
    MappedFileBuffers maps = loader.mmap_tensors(tensors, {"oth"});
    ASSERT_EQ(maps.size(), 1u);
    const uint8_t* base = maps[0].first->data();
    const TensorStorage& a = loader.tensor_storage_map.find("a")->second;
    EXPECT_EQ(tensors["a"]->data, base + a.offset);
    EXPECT_EQ(tensors["a"]->buffer, maps[0].second.get());
    EXPECT_EQ(tensors["a"]->buffer, loader.file_data[0].mmap_buffer.get());
    EXPECT_EQ(std::memcmp(tensors["a"]->data, loader_test::f32_bytes(loader_test::ramp(16, 0.25f, 0.0f)).data(), 64), 0);
    for (const char* name : {"b", "d", "other"}) EXPECT_EQ(tensors[name]->data, nullptr) << name;

    // Loading afterwards leaves the mapped tensor alone and fills only the others.
    HostTensors host;
    // The bare 'b' has no memory to load into, so a host tensor stands in for it. It is F16 while
    // the file holds F32, so this load also has to convert.
    ggml_tensor* b = host.make(GGML_TYPE_F16, 1, tensors["b"]->ne);
    std::map<std::string, ggml_tensor*> rest = {{"a", tensors["a"]}, {"b", b}};
    EXPECT_TRUE(loader.load_tensors(rest, {"d", "other"}, true));
    EXPECT_EQ(tensors["a"]->data, base + a.offset);
    EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(b->data)[1]), loader_test::ramp(4, 0.25f, 0.0f)[1]);
}

// A strided view's bytes in the file are not its dense values: it is copied, never mapped.
TEST(MappedTensors, StridedViewsAreLoadedNotMapped) {
    const auto want = mio_test::expected()["torch_legacy_strided.pt"]["tensors"];
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(mio_test::data_path("torch_legacy_strided.pt")));
    BareTensors bare;
    std::map<std::string, ggml_tensor*> tensors;
    for (const auto& w : want) {
        const std::string type = w["type"];
        if (type != "f32" && type != "f16") continue;  // 64-bit records are never mapped anyway
        std::vector<int64_t> ne = w["ne"].get<std::vector<int64_t>>();
        tensors[w["name"]]      = bare.make(type == "f32" ? GGML_TYPE_F32 : GGML_TYPE_F16, ne);
    }
    MappedFileBuffers maps = loader.mmap_tensors(tensors);
    ASSERT_EQ(maps.size(), 1u);
    HostTensors host;
    std::map<std::string, ggml_tensor*> rest;
    for (const auto& w : want) {
        const std::string name = w["name"];
        if (!tensors.count(name)) continue;
        SCOPED_TRACE(name);
        const bool strided = !w["contiguous"].get<bool>();
        EXPECT_EQ(tensors[name]->data != nullptr, !strided);
        // The host tensor replaces the bare one in both maps, so the last loop reads mapped and
        // loaded tensors through the same map.
        if (strided) rest[name] = tensors[name] = host.make(tensors[name]->type, ggml_n_dims(tensors[name]), tensors[name]->ne);
    }
    // Without a strided record among the data, the load below would prove nothing.
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(loader.load_tensors(rest, {}, true));
    for (const auto& w : want) {
        const std::string name = w["name"];
        if (!tensors.count(name) || w["values"].empty()) continue;
        mio_test::expect_values(w["values"],
                                mio_test::decode(w["type"], static_cast<const uint8_t*>(tensors[name]->data), w["values"].size()),
                                name);
    }
}

TEST(MappedTensors, DataAtAnOddOffsetIsNotMapped) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {f32_tensor("a", {4})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    // Pins the precondition: a float needs a 4-byte boundary, and if the writer ever put the data
    // on one, the test would no longer exercise the refusal.
    ASSERT_NE(loader.tensor_storage_map.find("a")->second.offset % 4, 0u);
    BareTensors bare;
    std::map<std::string, ggml_tensor*> tensors = {{"a", bare.make(GGML_TYPE_F32, {4})}};
    EXPECT_TRUE(loader.mmap_tensors(tensors).empty());
    EXPECT_EQ(tensors["a"]->data, nullptr);
}

// A checkpoint that cannot be mapped gives an empty result and leaves the tensor's data null.
TEST(MappedTensors, ZipCheckpointsAreNotMapped) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(mio_test::data_path("torch_zip.pt")));
    BareTensors bare;
    std::map<std::string, ggml_tensor*> tensors = {{"model.diffusion_model.out.0.weight", bare.make(GGML_TYPE_F32, {4, 3})}};
    EXPECT_TRUE(loader.mmap_tensors(tensors).empty());
    EXPECT_EQ(tensors.begin()->second->data, nullptr);
}

TEST(MappedTensors, SingleTensorLoadsAndChecksItsRecord) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {f32_tensor("w", {2, 3}), f32_tensor("v", {3})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    // A copy, not a reference: it has to keep the old revision after add_file parses the file
    // again, or the storage mismatch below would not arise.
    const TensorStorage record = loader.tensor_storage_map.find("w")->second;
    HostTensors host;
    const int64_t ne[2] = {3, 2};
    ggml_tensor* t      = host.make(GGML_TYPE_F32, 2, ne);
    ASSERT_TRUE(loader.load_tensor(record, t));
    EXPECT_EQ(std::memcmp(t->data, loader_test::f32_bytes(loader_test::ramp(6, 0.25f, 0.0f)).data(), 24), 0);

    LogCapture logs;
    // Rank 1 takes just the first extent of ne, giving 3 elements against the record's 3 x 2.
    ggml_tensor* wrong = host.make(GGML_TYPE_F32, 1, ne);
    EXPECT_FALSE(loader.load_tensor(record, wrong));
    EXPECT_TRUE(logs.contains("load tensor failed: shape mismatch for 'w'"));

    ASSERT_TRUE(loader.add_file(path, "", nullptr, true));  // parsed again: a new revision
    EXPECT_FALSE(loader.load_tensor(record, t));
    EXPECT_TRUE(logs.contains("load tensor failed: storage mismatch for 'w'"));
    // The record is out of date here as well, yet the null destination is still reported.
    EXPECT_FALSE(loader.load_tensor(record, nullptr));
    EXPECT_TRUE(logs.contains("load tensor failed: null destination for 'w'"));
}

TEST(MappedTensors, FloatTableLoadsOnRequest) {
    TempDir dir;
    std::vector<float> table = {0.9991f, 0.998f, 0.5f, 0.0047f};
    std::vector<ggml_fp16_t> half(table.size());
    ggml_fp32_to_fp16_row(table.data(), half.data(), 4);
    write_safetensors(dir.file("m.safetensors"),
                      {{"alphas_cumprod", "F32", {4}, loader_test::f32_bytes(table)},
                       {"half_table", "F16", {4}, loader_test::raw_bytes(half)}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    for (bool mmap : {false, true}) {
        std::vector<float> out;
        ASSERT_TRUE(loader.load_float_tensor("alphas_cumprod", out, 2, mmap));
        EXPECT_EQ(out, table);
        ASSERT_TRUE(loader.load_float_tensor("half_table", out, 0, mmap));
        // Compared with the converted halves and not with table, because 0.9991 has no exact
        // 16-bit form: the nearest is 2046 / 2048, about 0.99902.
        for (size_t k = 0; k < 4; k++) EXPECT_EQ(out[k], ggml_fp16_to_fp32(half[k]));
    }
    // Starts non-empty so that the check below shows a failed load clearing it. For a missing name
    // the return value is the signal, as the log does not mention it.
    std::vector<float> out = {1.0f};
    LogCapture logs;
    EXPECT_FALSE(loader.load_float_tensor("missing", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(logs.contains("missing"));
    TensorStorage five;  // the safetensors reader folds five extents into four; a GGUF record keeps them
    five.name   = "five";
    five.n_dims = 5;
    five.ne[4]  = 2;
    // Borrowed from a real record, so that this one refers to a file the loader has.
    five.file_index = loader.tensor_storage_map.find("alphas_cumprod")->second.file_index;
    loader.add_tensor_storage(five);
    EXPECT_FALSE(loader.load_float_tensor("five", out));
    EXPECT_TRUE(logs.contains("tensor 'five' has unsupported dims: 5"));
}

TEST(MappedTensors, NamedSetReportsMissingAndMisshapedTensors) {
    TempDir dir;
    write_safetensors(dir.file("m.safetensors"), {f32_tensor("a", {2}), f32_tensor("extra", {2})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    HostTensors host;
    const int64_t two[1] = {2}, three[1] = {3};
    struct Case {
        const char* label;
        std::map<std::string, ggml_tensor*> tensors;
        bool ok;
        const char* message;
    };
    // A file tensor nobody asked for is logged but does not fail the load, as 'extra' shows in the
    // first row. 'alphas_cumprod' may be absent, even with a null destination. The third row looks
    // for the second of two missing names, so reporting must go on past the first.
    const std::vector<Case> cases = {
        {"all present", {{"a", host.make(GGML_TYPE_F32, 1, two)}}, true, "unknown tensor 'extra"},
        {"excused names", {{"a", host.make(GGML_TYPE_F32, 1, two)}, {"alphas_cumprod", nullptr}}, true, nullptr},
        {"missing", {{"a", host.make(GGML_TYPE_F32, 1, two)}, {"gone", nullptr}, {"gone2", nullptr}}, false,
         "tensor 'gone2' not in model file"},
        {"shape", {{"a", host.make(GGML_TYPE_F32, 1, three)}}, false, "tensor 'a' has wrong shape in model file"},
    };
    // By value, because the list is const and the copy gives load_tensors a map that is not.
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        EXPECT_EQ(loader.load_tensors(c.tensors), c.ok);
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message)) << loader_test::joined(logs);
        }
    }
}

// The 'lora.' prefix and the name conversion turn the file's 'w.lora_up.weight' into
// 'lora.w.weight.lora_up', and load_file_tensors must be asked for that converted name.
TEST(MappedTensors, TensorsOfOneSourceLoadUnderConvertedNames) {
    TempDir dir;
    write_safetensors(dir.file("base.safetensors"), {f32_tensor("w", {2})});
    // The 1.0f makes these values differ from the base file's, so the final comparison would
    // notice data from the wrong file.
    write_safetensors(dir.file("lora.safetensors"), {f32_tensor("w.lora_up.weight", {2}, 1.0f)});
    ModelLoader loader;
    uint64_t lora = 0;
    ASSERT_TRUE(loader.init_from_file(dir.file("base.safetensors")));
    ASSERT_TRUE(loader.add_file(dir.file("lora.safetensors"), "lora.", &lora, false, ModelLoader::FileScope::Lora));
    HostTensors host;
    const int64_t two[1] = {2};
    ggml_tensor* t       = host.make(GGML_TYPE_F32, 1, two);
    std::vector<std::string> offered;
    EXPECT_TRUE(loader.load_file_tensors(lora, VERSION_COUNT,
                                         [&](const TensorStorage& ts, ggml_tensor** dst) {
                                             // The callback chooses the destination through dst.
                                             // Collecting the names shows that the base file's 'w'
                                             // is not offered.
                                             offered.push_back(ts.name);
                                             *dst = t;
                                             return true;
                                         },
                                         {"lora.w.weight.lora_up"}));
    EXPECT_EQ(offered, (std::vector<std::string>{"lora.w.weight.lora_up"}));
    EXPECT_EQ(std::memcmp(t->data, loader_test::f32_bytes(loader_test::ramp(2, 0.25f, 1.0f)).data(), 8), 0);
    bool called = false;
    // An id that no source has fails before the callback is asked; the lambda would otherwise set
    // called.
    EXPECT_FALSE(loader.load_file_tensors(
        987654321, VERSION_COUNT, [&](const TensorStorage&, ggml_tensor**) { return called = true; }, {"x"}));
    EXPECT_FALSE(called);
}

}  // namespace
