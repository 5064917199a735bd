// The include fence: every folder of the engine includes only the layers its plan allows, so the
// dependencies declared in CMake stay the true ones and nothing points up the layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
        {"src/extensions", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model",
                            "pipeline"}},
        {"src/api", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model",
                     "pipeline", "extensions"}},
        {"engine-cli", {"ggml", "records", "core", "runtime", "tokenizers", "conditioning", "model_io", "model",
                        "pipeline", "api"}},
    };
    return rules;
}

// Layers a folder is checked against: the engine's folders and the programs above them.
const std::vector<std::string> kKnownLayers = {"ggml", "records", "core", "runtime", "tokenizers", "conditioning",
                                               "model_io", "model", "pipeline", "extensions", "api", "engine-cli",
                                               "app"};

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

// The engine libraries of src/CMakeLists.txt: folder below src/ and the sd_* libraries it declares.
struct Library {
    std::string name, folder;
    std::set<std::string> deps;
};

std::vector<Library> declared_libraries(const fs::path& cmake_file) {
    std::ifstream in(cmake_file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    static const std::regex line(R"re(sd_add_library\((sd_\w+)\s+"\$\{CMAKE_CURRENT_SOURCE_DIR\}/([^"]+)"([^)]*)\))re");
    std::vector<Library> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        Library lib{(*it)[1], (*it)[2], {}};
        std::istringstream words((*it)[3].str());
        for (std::string w; words >> w;) {
            if (w.rfind("sd_", 0) == 0) lib.deps.insert(w);
        }
        out.push_back(lib);
    }
    return out;
}

// The library whose folder holds `path` (below src/): the longest folder that prefixes it.
const Library* library_of(const std::vector<Library>& libs, const std::string& path) {
    const Library* best = nullptr;
    for (const auto& l : libs) {
        if (path.rfind(l.folder + "/", 0) == 0 && (!best || l.folder.size() > best->folder.size())) best = &l;
    }
    return best;
}

// Every engine library declares in CMake exactly the engine libraries its #include lines use.
TEST(IncludeFence, CMakeDeclaresExactlyTheLibrariesEachFolderIncludes) {
    const fs::path src  = fs::path(SD_SOURCE_DIR) / "src";
    const auto libs     = declared_libraries(src / "CMakeLists.txt");
    ASSERT_GE(libs.size(), 8u);
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::map<std::string, std::set<std::string>> used;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".c" && ext != ".cpp") continue;
        const Library* self = library_of(libs, fs::relative(entry.path(), src).string());
        if (!self) continue;
        std::ifstream in(entry.path());
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (!std::regex_search(text, m, include_line)) continue;
            if (m[1] == "api/sd_api.h") continue;  // the interface records, a header of no library
            const Library* dep = library_of(libs, m[1]);
            if (!dep || dep == self) continue;
            used[self->name].insert(dep->name);
            EXPECT_TRUE(self->deps.count(dep->name))
                << fs::relative(entry.path(), src).string() << " includes \"" << m[1].str() << "\" but "
                << self->name << " does not declare " << dep->name;
        }
    }
    for (const auto& l : libs) {
        for (const auto& d : l.deps) {
            EXPECT_TRUE(used[l.name].count(d)) << l.name << " declares " << d << " but includes nothing of it";
        }
    }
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
