// The application's start with hostile files where it reads at start: named pipes in place of the
// settings and the presets library, and a shared sync folder holding a 60 MB snapshot and 1,000 small
// ones. The page is up and its presets pulled within 5 s, the sync line says what was not read, and the
// memory of the whole process tree (this process and its web processes) stays bounded.
#include "real_window.h"

#include <sys/stat.h>

#include <cstdio>

#include "services/sync/sync.h"
#include "support/peak_memory.h"

namespace bounded_start_app {

using namespace talvora;
namespace fs = std::filesystem;

class BoundedStart : public window_test::RealPage {
protected:
    void SetUp() override {
        RealPage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Sync::use({});
        Sync::install();
    }
};

TEST_F(BoundedStart, PipesAndHugeSnapshotsNeitherStallNorSwellTheStart) {
    fs::create_directories(globals().supportDir);
    for (const fs::path& p : {globals().supportDir / "lib-presets.json", globals().supportDir / "prefs.json"})
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    const fs::path shared = home / "OneDrive" / Sync::kFolder;
    fs::create_directories(shared);
    {
        std::ofstream out(shared / "Big.json", std::ios::binary);
        out << "{\"app\":\"Ossel Brume\",\"v\":1,\"presets\":[";
        const std::string prompt(1000, 'p');
        for (int i = 0; out.tellp() < (60 << 20); ++i)
            out << (i ? "," : "") << "{\"name\":\"Big " << i << "\",\"t\":" << i << ",\"prompt\":\"" << prompt << "\"}";
        out << "],\"deleted\":[]}";
    }
    char name[32];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "snap%04d", i);
        std::ofstream(shared / (std::string(name) + ".json"), std::ios::binary)
            << "{\"app\":\"Ossel Brume\",\"v\":1,\"presets\":[{\"name\":\"From " << name << "\",\"t\":" << i + 1
            << ",\"prompt\":\"a quay\"}],\"deleted\":[]}";
    }
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "document.getElementById('g-preset-sync').textContent.includes('not read')"));
    const auto took = std::chrono::steady_clock::now() - start;
    const double peak = sd_test::peak_tree_mb();
    std::printf("start with pipes and 1,001 snapshots: %lld ms, peak of the process tree %.0f MB (%.0f MB before)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), peak, before);
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string line = eval(e, "return document.getElementById('g-preset-sync').textContent;").get<std::string>();
    EXPECT_NE(line.find("Big (OneDrive) is larger than 8 MB and was not read"), std::string::npos) << line;
    EXPECT_NE(line.find("981 more snapshots in OneDrive not read (at most 20 are read)"), std::string::npos) << line;
    // "Big" and the first 19 small snapshots took the 20 places.
    EXPECT_EQ(eval(e, "return document.querySelectorAll('#g-preset option').length;"), 1 + 19);
    // A plain start of the page takes some 550 MB of the tree here (the web, network and display
    // processes); the shared folder's 60 MB adds nothing to that (unbounded, it took gigabytes).
    EXPECT_LT(peak - before, 800.0);
}

}  // namespace bounded_start_app
