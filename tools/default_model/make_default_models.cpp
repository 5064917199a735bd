// make_default_models MANIFEST OUT_DIR: writes the full default model files described by the
// manifest (and the compact files beside it) into OUT_DIR.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "default_models.h"

// Loads and parses the whole manifest before expanding any model, then handles the models in
// manifest order. The first failure stops the run with status 1, leaving earlier models' output in
// place; a wrong argument count returns 2.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MANIFEST OUT_DIR\n", argv[0]);
        return 2;
    }
    // Binary mode keeps Windows from translating line endings, so the parser gets the exact bytes.
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "make_default_models: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<default_models::ModelEntry> models;
    std::string err;
    if (!default_models::parse_manifest(text.str(), models, &err)) {
        std::fprintf(stderr, "make_default_models: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    const std::string dir = std::filesystem::path(argv[1]).parent_path().string();
    for (const auto& m : models) {
        // A bare "manifest.json" has an empty parent path, so "." is passed instead;
        // "models/default/manifest.json" gives "models/default".
        if (!default_models::expand_model(m, dir.empty() ? "." : dir, argv[2], &err)) {
            std::fprintf(stderr, "make_default_models: %s: %s\n", m.key.c_str(), err.c_str());
            return 1;
        }
        std::printf("make_default_models: %s: %zu tensors\n", m.file.c_str(), m.tensors.size());
    }
    return 0;
}
