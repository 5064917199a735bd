// The include fence: every folder of the engine includes only the layers its plan allows, so the
// dependencies declared in CMake stay the true ones and nothing points up the layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The layer an include string names: the first path segment for engine folders ("model/common/x.h"
// is "model", "api/sd_api.h" is its own layer of interface records), "ggml" for the tensor library's
// public headers, "" for anything else (a private header beside the file, a system header).
std::string layer_of(const std::string& include) {
    if (include == "api/sd_api.h") return "records";
    static const std::regex ggml_public(R"(^(ggml[-a-z0-9]*|gguf)\.h$)");
    if (std::regex_match(include, ggml_public)) return "ggml";
    const size_t slash = include.find('/');
    if (slash == std::string::npos) return "";
    return include.substr(0, slash);
}

struct Rule {
    const char* folder;  // below the source root
    std::vector<std::string> allowed;
};

// Which layers each folder may include (its own always). Everything may use the interface records.
const std::vector<Rule>& plan() {
    static const std::vector<Rule> rules = {
        {"ggml", {"ggml"}},
        {"src/core", {"ggml", "records"}},
        {"src/runtime", {"ggml", "records", "core"}},
        {"src/tokenizers", {"ggml", "records", "core"}},
        {"src/model_io", {"ggml", "records", "core"}},
        {"src/conditioning", {"ggml", "records", "core", "tokenizers", "model_io", "model"}},
        {"src/model", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io"}},
        {"src/pipeline", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model"}},
        {"src/api", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model",
                     "pipeline"}},
        {"engine-cli", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model",
                        "pipeline", "api"}},
    };
    return rules;
}

// Layers a folder is checked against: the engine's folders and the programs above them.
const std::vector<std::string> kKnownLayers = {"ggml", "records", "core", "runtime", "tokenizers", "conditioning",
                                               "model_io", "model", "pipeline", "api", "engine-cli", "app"};

struct Violation {
    std::string file;
    int line;
    std::string include;
};

std::vector<Violation> check_tree(const fs::path& root) {
    std::vector<Violation> out;
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    for (const auto& rule : plan()) {
        const fs::path dir = root / rule.folder;
        if (!fs::is_directory(dir)) continue;
        std::string own = rule.folder;
        if (own.rfind("src/", 0) == 0) own = own.substr(4);
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string ext = entry.path().extension().string();
            if (ext != ".h" && ext != ".hpp" && ext != ".c" && ext != ".cpp") continue;
            std::ifstream in(entry.path());
            std::string text;
            int number = 0;
            while (std::getline(in, text)) {
                ++number;
                std::smatch m;
                if (!std::regex_search(text, m, include_line)) continue;
                const std::string inc   = m[1];
                const std::string layer = layer_of(inc);
                if (layer.empty() || layer == own) continue;
                bool known = false;
                for (const auto& k : kKnownLayers) known = known || k == layer;
                if (!known) continue;
                bool ok = false;
                for (const auto& a : rule.allowed) ok = ok || a == layer;
                if (!ok) out.push_back({fs::relative(entry.path(), root).string(), number, inc});
            }
        }
    }
    return out;
}

TEST(IncludeFence, SourceTreeKeepsItsLayers) {
    const auto violations = check_tree(SD_SOURCE_DIR);
    for (const auto& v : violations) ADD_FAILURE() << v.file << ":" << v.line << " includes \"" << v.include << "\"";
    EXPECT_TRUE(violations.empty());
}

// The checker itself: a tree with includes pointing up is caught, one pointing down is not.
TEST(IncludeFence, CatchesIncludesThatPointUp) {
    struct Case {
        const char* file;
        const char* include;
        bool violation;
    };
    const Case cases[] = {
        {"src/core/base/x.cpp", "runtime/sampling.h", true},
        {"src/core/base/x.cpp", "core/tensor/tensor.h", false},
        {"src/core/base/x.cpp", "api/sd_api.h", false},
        {"src/core/base/x.cpp", "api/guard.h", true},
        {"src/runtime/x.cpp", "model_io/model_kind.h", true},
        {"src/model/common/x.cpp", "pipeline/context.h", true},
        {"src/model/common/x.cpp", "model_io/model_loader.h", false},
        {"ggml/src/x.c", "core/base/log.h", true},
        {"ggml/src/x.c", "ggml-impl.h", false},
        {"src/model_io/x.cpp", "engine-cli/protocol.h", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path root = sd_test::temp_dir("fence-" + std::to_string(index++));
        const fs::path file = root / c.file;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#include <vector>\n#include \"" << c.include << "\"\n";
        const auto found = check_tree(root);
        EXPECT_EQ(found.size(), c.violation ? 1u : 0u) << c.file << " -> " << c.include;
        if (!found.empty()) EXPECT_EQ(found[0].line, 2);
        fs::remove_all(root);
    }
}

}  // namespace
