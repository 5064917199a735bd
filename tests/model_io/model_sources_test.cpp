/*
 * Tests how ModelLoader keeps track of its source files and merges their tensors into one
 * catalogue. Each test writes small safetensors files to a scratch folder, registers them, and
 * then touches, replaces, removes or copies sources. The state looked at is shared throughout: a
 * source has a lasting id and a revision that grows when it is parsed again, while the loader's
 * generation counts changes of the catalogue. A change that fails must leave all of them as they
 * were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "loader_test_util.h"
#include "model_io/model_loader.h"
#include "model_io/model_sources.h"

namespace {

using loader_test::f32_tensor;
using loader_test::touch;
using loader_test::write_safetensors;
using mio_test::TempDir;

// Returns names in the map's own order, so comparing two results checks positions as well as
// content.
std::vector<std::string> names_of(const OrderedMap<std::string, TensorStorage>& map) {
    std::vector<std::string> out;
    for (const auto& kv : map) out.push_back(kv.first);
    return out;
}

// A snapshot of what a failed change must leave alone.
struct LoaderState {
    std::vector<std::string> names;
    std::vector<std::pair<uint64_t, uint64_t>> sources;
    uint64_t generation;
    explicit LoaderState(const ModelLoader& l) : names(names_of(l.tensor_storage_map)), generation(l.generation) {
        // Sources are stored in list order, so reordering the files also counts as a change.
        for (const auto& f : l.files) sources.emplace_back(f.id, f.revision);
    }
    bool operator==(const LoaderState& o) const {
        return names == o.names && sources == o.sources && generation == o.generation;
    }
};

TEST(ModelSources, SameSourceIsReusedAnotherPrefixIsASecondSource) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {f32_tensor("w", {2, 3})});
    ModelLoader loader;
    uint64_t id1 = 0, id2 = 0, id3 = 0;
    ASSERT_TRUE(loader.add_file(path, "a.", &id1));
    const uint64_t gen = loader.generation;
    const uint64_t rev = loader.file_revision(id1);
    // Nothing has changed on disk, so the second call only hands back the known id; generation and
    // revision show that the catalogue wasn't rebuilt.
    ASSERT_TRUE(loader.add_file(path, "a.", &id2));
    EXPECT_EQ(id1, id2);
    EXPECT_EQ(gen, loader.generation);
    EXPECT_EQ(rev, loader.file_revision(id1));

    // The prefix is part of a source's identity: the same file under "b." gets its own id, and its
    // tensor appears a second time under another name.
    ASSERT_TRUE(loader.add_file(path, "b.", &id3));
    EXPECT_NE(id1, id3);
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{"a.w", "b.w"}));
    EXPECT_EQ(loader.tensor_storage_map.find("b.w")->second.source_id, id3);
}

TEST(ModelSources, TouchedOrForcedSourceIsParsedAgainUnderItsId) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {f32_tensor("w", {2})});
    ModelLoader loader;
    uint64_t id = 0, again = 0;
    ASSERT_TRUE(loader.add_file(path, "", &id));
    const uint64_t rev = loader.file_revision(id);
    touch(path);
    // Path and prefix still match, so the source keeps its id, but the changed file is parsed
    // again and gets a higher revision.
    ASSERT_TRUE(loader.add_file(path, "", &again));
    EXPECT_EQ(id, again);
    const uint64_t rev2 = loader.file_revision(id);
    EXPECT_GT(rev2, rev);
    // The last argument forces parsing although the file hasn't changed since the previous call.
    ASSERT_TRUE(loader.add_file(path, "", &again, true));
    EXPECT_GT(loader.file_revision(id), rev2);
    // Records carry the revision they were read at, so they have to be renewed together with their
    // source.
    EXPECT_EQ(loader.tensor_storage_map.find("w")->second.source_revision, loader.file_revision(id));
}

TEST(ModelSources, LoraScopeStaysOutOfTheCatalogue) {
    TempDir dir;
    write_safetensors(dir.file("base.safetensors"), {f32_tensor("w", {2})});
    write_safetensors(dir.file("lora.safetensors"), {f32_tensor("w.lora_up.weight", {2})});
    ModelLoader loader;
    uint64_t base = 0, lora = 0;
    ASSERT_TRUE(loader.add_file(dir.file("base.safetensors"), "", &base));
    // A source of Lora scope gets an id, a revision and a path like any other, but its tensors
    // don't enter tensor_storage_map.
    ASSERT_TRUE(loader.add_file(dir.file("lora.safetensors"), "lora.", &lora, false, ModelLoader::FileScope::Lora));
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{"w"}));
    EXPECT_NE(loader.file_revision(lora), 0u);
    EXPECT_EQ(loader.file_path(lora), dir.file("lora.safetensors"));
    // With an empty argument the result lists the base source only, so a LoRA doesn't affect the
    // versions of the model.
    EXPECT_EQ(loader.file_versions({}), (std::map<uint64_t, uint64_t>{{base, loader.file_revision(base)}}));
    // The per-source view converts names: LoRA suffixes take the engine's form.
    EXPECT_EQ(names_of(loader.file_tensors(lora, VERSION_COUNT)), (std::vector<std::string>{"lora.w.weight.lora_up"}));
    // Id 0 belongs to no source and is answered with revision 0 and an empty path, which is why a
    // revision other than 0 above proves that the LoRA was registered.
    EXPECT_EQ(loader.file_revision(0), 0u);
    EXPECT_EQ(loader.file_path(0), "");
}

// A model set split over files, each under its model-part prefix, is one catalogue of one kind.
TEST(ModelSources, SplitComponentSetIsCataloguedAndDetected) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::vector<loader_test::StTensor>>> parts;  // prefix, tensors
        SDVersion kind;
    };
    // Shapes are written here in file order, slowest dimension first, the reverse of the loader's
    // ne. The img_in shape {4, 64} therefore gives ne[0] = 64, the Flux value, and {4, 4, 3, 3}
    // gives an input convolution with ne[2] = 4. In the second case the "cond_stage_model.1."
    // prefix is what points to SDXL, so detection depends on the prefixes being applied first.
    const std::vector<Case> cases = {
        {"flux",
         {{"model.diffusion_model.", {f32_tensor("double_blocks.0.img_attn.qkv.weight", {6, 2}), f32_tensor("img_in.weight", {4, 64})}},
          {"text_encoders.clip_l.transformer.", {f32_tensor("text_model.embeddings.token_embedding.weight", {8, 4})}},
          {"first_stage_model.", {f32_tensor("decoder.conv_in.weight", {4, 4, 3, 3})}}},
         VERSION_FLUX},
        {"sdxl",
         {{"model.diffusion_model.",
           {f32_tensor("input_blocks.0.0.weight", {4, 4, 3, 3}), f32_tensor("middle_block.1.proj_in.weight", {4, 4})}},
          {"cond_stage_model.1.", {f32_tensor("transformer.text_model.embeddings.token_embedding.weight", {8, 4})}},
          {"first_stage_model.", {f32_tensor("decoder.conv_in.weight", {4, 4, 3, 3})}}},
         VERSION_SDXL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ModelLoader loader;
        size_t expected_tensors = 0;
        std::set<uint64_t> ids;
        for (size_t i = 0; i < c.parts.size(); i++) {
            const std::string path = dir.file(std::string(c.label) + std::to_string(i) + ".safetensors");
            write_safetensors(path, c.parts[i].second);
            uint64_t id = 0;
            ASSERT_TRUE(loader.init_from_file(path, c.parts[i].first));
            // The file is already registered by the line before; this call adds nothing and only
            // fetches the id, so the part's tensors are counted once.
            ASSERT_TRUE(loader.add_file(path, c.parts[i].first, &id));
            ids.insert(id);
            expected_tensors += c.parts[i].second.size();
        }
        EXPECT_EQ(ids.size(), c.parts.size());
        EXPECT_EQ(loader.tensor_storage_map.size(), expected_tensors);
        EXPECT_EQ(loader.get_sd_version(), c.kind);
        for (const auto& [name, ts] : loader.tensor_storage_map) {
            // file_index must lead from each record back to a path that is still in use.
            EXPECT_EQ(loader.file_paths[ts.file_index].empty(), false) << name;
        }
    }
}

TEST(ModelSources, LaterSourceOfARepeatedNameWinsAtTheFirstPosition) {
    TempDir dir;
    write_safetensors(dir.file("1.safetensors"), {f32_tensor("x", {2}), f32_tensor("y", {2})});
    write_safetensors(dir.file("2.safetensors"), {f32_tensor("y", {3}), f32_tensor("x", {4})});
    ModelLoader loader;
    uint64_t second = 0;
    ASSERT_TRUE(loader.init_from_file(dir.file("1.safetensors")));
    ASSERT_TRUE(loader.add_file(dir.file("2.safetensors"), "", &second));
    // The second file lists y before x, yet the order stays that of the first file: a repeated
    // name replaces the record in its old place.
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{"x", "y"}));
    // Extent 4 comes from the second file, where x had 4 elements instead of 2.
    EXPECT_EQ(loader.tensor_storage_map.find("x")->second.ne[0], 4);
    EXPECT_EQ(loader.tensor_storage_map.find("x")->second.source_id, second);
}

// Records the registration refuses, each with its message; the loader stays as it was.
TEST(ModelSources, InvalidRecordsAreRefusedWithoutChange) {
    struct Case {
        const char* label;
        std::string header;
        // Bytes really written after the header, chosen apart from what the header claims.
        size_t data_bytes;
        const char* message;  // null: accepted
    };
    // Two F32 values need 8 bytes. With 8 bytes present the range [0,8] ends exactly at the end of
    // the file and is accepted; with 7 it runs one byte over and is refused. In the last case the
    // negative extent is the reason, as its empty data range fits.
    const std::vector<Case> cases = {
        {"ends at end of file", R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, nullptr},
        {"one byte past the end", R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 7, "t"},
        {"ragged block", R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", 0, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_safetensors(dir.file("good.safetensors"), {f32_tensor("g", {2})});
        mio_test::write_bytes(dir.file("bad.safetensors"),
                              mio_test::safetensors_bytes(c.header, std::vector<uint8_t>(c.data_bytes, 0)));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file("good.safetensors")));
        // Taken after the good file is in, so the comparison shows that a refused file neither
        // removes nor alters what was there.
        const LoaderState before(loader);
        LogCapture logs;
        const bool ok = loader.init_from_file(dir.file("bad.safetensors"), "p.");
        EXPECT_EQ(ok, c.message == nullptr) << loader_test::joined(logs);
        if (c.message) {
            EXPECT_TRUE(before == LoaderState(loader));
            EXPECT_TRUE(logs.contains(c.message)) << loader_test::joined(logs);
        }
    }
}

TEST(ModelSources, RefreshReReadsOnlyTheTouchedSource) {
    TempDir dir;
    write_safetensors(dir.file("a.safetensors"), {f32_tensor("w", {2})});
    write_safetensors(dir.file("b.safetensors"), {f32_tensor("w", {2})});
    ModelLoader loader;
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(loader.add_file(dir.file("a.safetensors"), "a.", &a));
    ASSERT_TRUE(loader.add_file(dir.file("b.safetensors"), "b.", &b));
    const uint64_t rev_a = loader.file_revision(a), rev_b = loader.file_revision(b);

    // Starts as true so that the false checked below must have been written by the call.
    bool changed = true;
    ASSERT_TRUE(loader.files_changed(&changed));
    EXPECT_FALSE(changed);
    touch(dir.file("b.safetensors"));
    ASSERT_TRUE(loader.files_changed(&changed));
    EXPECT_TRUE(changed);
    // Without a filter all catalogue sources are checked, and the touched b makes the check fail.
    EXPECT_FALSE(loader.validate_sources());
    // The filter holds catalogue names; a.w comes from the untouched file, so the change to b
    // doesn't matter for it.
    std::set<std::string> only_a{"a.w"};
    EXPECT_TRUE(loader.validate_sources(&only_a));

    const uint64_t gen = loader.generation;
    ASSERT_TRUE(loader.refresh_files());
    EXPECT_EQ(loader.file_revision(a), rev_a);
    EXPECT_GT(loader.file_revision(b), rev_b);
    // One refresh counts as one change of the catalogue, however many sources it looked at.
    EXPECT_EQ(loader.generation, gen + 1);
    // The re-read source keeps its place in the list, not just its id.
    EXPECT_EQ(loader.files[1].id, b);
    EXPECT_TRUE(loader.validate_sources());
}

TEST(ModelSources, FailedRefreshKeepsTheOldCatalogueAndSaysWhy) {
    TempDir dir;
    write_safetensors(dir.file("a.safetensors"), {f32_tensor("w", {2})});
    write_safetensors(dir.file("b.safetensors"), {f32_tensor("w", {4})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("a.safetensors"), "a."));
    ASSERT_TRUE(loader.init_from_file(dir.file("b.safetensors"), "b."));
    const LoaderState before(loader);

    // Gives the refresh a readable changed source beside the broken one; its new content must not
    // be taken over either when b fails.
    touch(dir.file("a.safetensors"));
    // b now claims more bytes than it holds.
    mio_test::write_bytes(dir.file("b.safetensors"),
                          mio_test::safetensors_bytes(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})",
                                                      std::vector<uint8_t>(12, 0)));
    LogCapture logs;
    EXPECT_FALSE(loader.refresh_files());
    EXPECT_TRUE(before == LoaderState(loader));
    EXPECT_TRUE(logs.contains("b.safetensors")) << loader_test::joined(logs);
    // Keeping the old catalogue doesn't make it current: the sources still differ from the files
    // on disk.
    EXPECT_FALSE(loader.validate_sources());

    // A deleted file counts as a change, not as an error of files_changed, but the refresh that
    // needs it fails and again keeps the old state.
    std::filesystem::remove(dir.file("b.safetensors"));
    bool changed = false;
    EXPECT_TRUE(loader.files_changed(&changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(loader.refresh_files());
    EXPECT_TRUE(before == LoaderState(loader));
}

TEST(ModelSources, LoraRefreshOnlyWhenAsked) {
    TempDir dir;
    write_safetensors(dir.file("lora.safetensors"), {f32_tensor("x", {2})});
    ModelLoader loader;
    uint64_t id = 0;
    ASSERT_TRUE(loader.add_file(dir.file("lora.safetensors"), "lora.", &id, false, ModelLoader::FileScope::Lora));
    const uint64_t rev = loader.file_revision(id);
    touch(dir.file("lora.safetensors"));
    // The argument says whether LoRA sources take part; without them the touched file keeps its
    // old revision.
    ASSERT_TRUE(loader.refresh_files(false));
    EXPECT_EQ(loader.file_revision(id), rev);
    ASSERT_TRUE(loader.refresh_files(true));
    EXPECT_GT(loader.file_revision(id), rev);
    EXPECT_EQ(loader.files[0].id, id);
}

TEST(ModelSources, RemovalEmptiesTheUnusedPath) {
    TempDir dir;
    write_safetensors(dir.file("a.safetensors"), {f32_tensor("w", {2})});
    write_safetensors(dir.file("c.safetensors"), {f32_tensor("c", {2})});
    ModelLoader loader;
    uint64_t a = 0, c = 0;
    ASSERT_TRUE(loader.add_file(dir.file("a.safetensors"), "", &a));
    ASSERT_TRUE(loader.add_file(dir.file("c.safetensors"), "", &c));
    const uint64_t gen = loader.generation;
    // An unknown id is refused and doesn't count as a change.
    EXPECT_FALSE(loader.del_file(999999));
    EXPECT_EQ(loader.generation, gen);
    ASSERT_TRUE(loader.del_file(c));
    EXPECT_EQ(loader.generation, gen + 1);
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{"w"}));
    // The path list keeps its length and only the slot is emptied, so the file_index values of the
    // remaining records stay right.
    ASSERT_EQ(loader.file_paths.size(), 2u);
    EXPECT_EQ(loader.file_paths[1], "");
}

// Puts the kind's number into the name, so a test can see both that the conversion ran and which
// kind it was given.
std::string tag_name(std::string name, SDVersion version) {
    return "conv" + std::to_string(static_cast<int>(version)) + "." + name;
}

// The catalogue converts names through the installed conversion, for the loader's kind.
TEST(ModelSources, ConversionUsesTheInstalledFunctionAndKind) {
    TempDir dir;
    write_safetensors(dir.file("m.safetensors"), {f32_tensor("a", {2}), f32_tensor("b", {2})});
    // The conversion is a global setting shared by all loaders, so it is taken out again before
    // the other loaders below are used.
    set_tensor_name_conversion(&tag_name);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file("m.safetensors"), "", VERSION_SD1));
    set_tensor_name_conversion(nullptr);
    // VERSION_SD1 has the value 0, hence "conv0.".
    EXPECT_EQ(names_of(loader.tensor_storage_map), (std::vector<std::string>{"conv0.a", "conv0.b"}));
    // The source keeps the names as stored in the file; only the catalogue holds converted ones.
    EXPECT_EQ(names_of(loader.files[0].tensors), (std::vector<std::string>{"a", "b"}));

    ModelLoader failed;
    // A failed load must not leave the requested kind or the conversion flag behind on the loader.
    EXPECT_FALSE(failed.init_from_file_and_convert_name(dir.file("missing.safetensors"), "", VERSION_SD1));
    EXPECT_EQ(failed.version, VERSION_COUNT);
    EXPECT_FALSE(failed.convert_names);

    ModelLoader plain;
    ASSERT_TRUE(plain.init_from_file(dir.file("m.safetensors")));
    // With no conversion installed the call still sets the flag, but the names pass through
    // unchanged.
    plain.convert_tensors_name();
    EXPECT_TRUE(plain.convert_names);
    EXPECT_EQ(names_of(plain.tensor_storage_map), (std::vector<std::string>{"a", "b"}));
}

TEST(ModelSources, CopiesAreIndependent) {
    TempDir dir;
    write_safetensors(dir.file("a.safetensors"), {f32_tensor("w", {2})});
    write_safetensors(dir.file("b.safetensors"), {f32_tensor("v", {2})});
    ModelLoader first;
    ASSERT_TRUE(first.init_from_file(dir.file("a.safetensors")));
    const LoaderState before(first);
    // Copying must duplicate sources and catalogue alike: a file added to the copy shows up there,
    // while the first loader keeps its names, revisions and generation.
    ModelLoader second = first;
    ASSERT_TRUE(second.init_from_file(dir.file("b.safetensors")));
    EXPECT_TRUE(before == LoaderState(first));
    EXPECT_EQ(second.tensor_storage_map.size(), 2u);
}

}  // namespace
