// A whole SD 1.x diffusers folder: every tensor name converts to one of the engine's 1,130 SD 1.x
// parameter names, and every parameter is reached. Both lists come from tools/sd1_tensor_names.py,
// written from the published architecture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io/model_io_test_util.h"
#include "name_rows.h"

namespace {

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> diffusers_names() { return read_lines(mio_test::data_path("names/sd1_diffusers_names.txt")); }
std::vector<std::string> engine_names() { return read_lines(mio_test::data_path("names/sd1_engine_names.txt")); }

std::map<std::string, size_t> count_by_part(const std::set<std::string>& names) {
    std::map<std::string, size_t> counts;
    for (const std::string& n : names) {
        if (n.starts_with("cond_stage_model.")) counts["clip"]++;
        else if (n.starts_with("model.diffusion_model.")) counts["unet"]++;
        else if (n.starts_with("first_stage_model.")) counts["vae"]++;
        else counts["other"]++;
    }
    return counts;
}

// One safetensors file holding a single F32 element per name.
void write_names_file(const std::string& path, const std::vector<std::string>& names) {
    nlohmann::json header = nlohmann::json::object();
    std::vector<uint8_t> data;
    for (const std::string& n : names) {
        header[n] = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 4}}};
        data.insert(data.end(), 4, 0);
    }
    mio_test::write_bytes(path, mio_test::safetensors_bytes(header.dump(), data));
}

// The folder layout the loader reads: prefix of the catalogue names -> file below the folder.
const std::pair<const char*, const char*> kFolderParts[] = {
    {"unet.", "unet/diffusion_pytorch_model.safetensors"},
    {"vae.", "vae/diffusion_pytorch_model.safetensors"},
    {"te.", "text_encoder/model.safetensors"},
};

TEST(Sd1DiffusersRoundTrip, FixtureListsMatchTheArchitecture) {
    const std::vector<std::string> engine = engine_names();
    const std::set<std::string> engine_set(engine.begin(), engine.end());
    ASSERT_EQ(engine.size(), 1130u);
    ASSERT_EQ(engine_set.size(), 1130u) << "no name twice";
    const std::map<std::string, size_t> want = {{"clip", 196}, {"unet", 686}, {"vae", 248}};
    EXPECT_EQ(count_by_part(engine_set), want);
    EXPECT_EQ(diffusers_names().size(), 1130u);
}

TEST(Sd1DiffusersRoundTrip, EveryFolderNameConvertsToAnEngineName) {
    mio_test::TempDir dir;
    const std::vector<std::string> names = diffusers_names();
    for (const auto& [prefix, file] : kFolderParts) {
        std::vector<std::string> part;
        for (const std::string& n : names) {
            if (n.starts_with(prefix)) part.push_back(n.substr(std::string(prefix).size()));
        }
        ASSERT_FALSE(part.empty()) << prefix;
        write_names_file(dir.file(file), part);
    }

    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(dir.path(), ""));
    ASSERT_EQ(loader.tensor_storage_map.size(), names.size());

    std::set<std::string> converted;
    std::vector<std::string> unknown;
    const std::vector<std::string> engine = engine_names();
    const std::set<std::string> engine_set(engine.begin(), engine.end());
    for (const auto& [name, ts] : loader.tensor_storage_map) {
        std::string got = convert_tensor_name(name, VERSION_SD1);
        if (!engine_set.count(got)) unknown.push_back(name + " -> " + got);
        EXPECT_TRUE(converted.insert(got).second) << "two tensors convert to " << got;
    }
    for (const std::string& u : unknown) ADD_FAILURE() << "not an SD 1.x parameter: " << u;
    EXPECT_EQ(converted, engine_set);
    const std::map<std::string, size_t> want = {{"clip", 196}, {"unet", 686}, {"vae", 248}};
    EXPECT_EQ(count_by_part(converted), want);
}

// Registered as a model source with name conversion on, the folder is catalogued under the
// engine's names (the fixture's one-element tensors carry no shapes to detect the kind from).
TEST(Sd1DiffusersRoundTrip, SourceCatalogueUsesEngineNames) {
    mio_test::TempDir dir;
    const std::vector<std::string> names = diffusers_names();
    for (const auto& [prefix, file] : kFolderParts) {
        std::vector<std::string> part;
        for (const std::string& n : names) {
            if (n.starts_with(prefix)) part.push_back(n.substr(std::string(prefix).size()));
        }
        write_names_file(dir.file(file), part);
    }
    const std::vector<std::string> engine = engine_names();
    const std::set<std::string> engine_set(engine.begin(), engine.end());
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.path(), "", VERSION_SD1));
    std::set<std::string> catalogued;
    for (const auto& [name, ts] : loader.tensor_storage_map) catalogued.insert(name);
    EXPECT_EQ(catalogued, engine_set);
}

// The second text encoder of an SDXL folder lands under the second encoder's prefix.
TEST(Sd1DiffusersRoundTrip, SecondTextEncoderOfAFolderKeepsItsOwnPrefix) {
    mio_test::TempDir dir;
    write_names_file(dir.file("unet/diffusion_pytorch_model.safetensors"), {"conv_in.weight"});
    write_names_file(dir.file("text_encoder/model.safetensors"), {"text_model.final_layer_norm.weight"});
    write_names_file(dir.file("text_encoder_2/model.safetensors"), {"text_model.final_layer_norm.weight"});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.path(), "", VERSION_SDXL));
    EXPECT_TRUE(loader.tensor_storage_map.contains("cond_stage_model.transformer.text_model.final_layer_norm.weight"));
    EXPECT_TRUE(loader.tensor_storage_map.contains("cond_stage_model.1.transformer.text_model.final_layer_norm.weight"));
}

// A single-file checkpoint already uses the engine's names: conversion leaves every one alone.
TEST(Sd1DiffusersRoundTrip, EngineNamesPassUnchanged) {
    for (const std::string& n : engine_names()) EXPECT_EQ(convert_tensor_name(n, VERSION_SD1), n);
}

}  // namespace
