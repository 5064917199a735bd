// Pack downloads against a loopback HTTP server: a clean download, resume after a cut connection, a
// server that ignores ranges, 404 with its retries, a damaged file, cancel keeping ".part", the progress
// throttle, and the catalogue's own rules.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/downloads.h"
#include "engine/driver.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "platform/fake/fake_machine.h"
#include "shell/base/text.h"

using namespace talvora;
using namespace engine_test;
using namespace std::chrono_literals;

namespace {

// The standard fixes mt19937's sequence for a given seed, so a seed gives the same bytes on each
// run and a failure can be repeated. Distinct seeds keep the served files different from one
// another.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Runs the downloader against a local server, with a fake machine for the free space and a
// recorded sleeper for the pauses. Members are initialised in the order they are declared: res
// reads home.root, so home has to stay above it.
class DownloadTest : public ::testing::Test {
protected:
    Home home{"downloads"};
    platform::FakeMachine machine;
    HttpServer server;
    // The pauses the downloader asked for, in order. They are recorded instead of slept, so
    // retries cost no real time and their lengths can be checked.
    std::vector<std::chrono::seconds> waits;
    std::vector<double> progress;
    fs::path res = home.root / "res";
    fs::path target = Gen::sdxl.home();
    // The lengths 300'000 and 5'000 are repeated in the manifest and in the catalogue below;
    // change all three places together, or sizes and checksums no longer agree.
    std::string a = randomBytes(300'000, 1), b = randomBytes(5'000, 2);

    void SetUp() override {
        ModelDL::setResources(res);
        // The lambda holds a pointer to this fixture, which is why TearDown has to take it out
        // again before the fixture is destroyed.
        ModelDL::setSleeper([this](std::chrono::seconds s) { waits.push_back(s); });
        fs::create_directories(res / "models" / "sdxl-inpaint");
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before anything reads it.
        std::ofstream(res / "models" / "sdxl-inpaint" / "model.json")
            << manifestOf({{"a.bin", 300'000, "model"}, {"b.bin", 5'000, ""}, {"notes.txt", 4, ""}}).dump();
        std::ofstream(res / "models" / "sdxl-inpaint" / "notes.txt") << "note";
        server.set("/a.bin", Route{a});
        server.set("/b.bin", Route{b});
        // The braces make an empty std::function, so the pack is written unedited.
        catalogue({});
    }
    void TearDown() override { ModelDL::setSleeper(nullptr); }

    // The catalogue: pack "sdxl" with a.bin and b.bin from the server, the shipped notes and manifest;
    // `change` edits the pack object before it is written.
    void catalogue(const std::function<void(Dict&)>& change) {
        Dict pack = {{"dir", "sdxl-inpaint"},
                     {"bundled", {"notes.txt", "model.json"}},
                     {"files",
                      {{{"name", "a.bin"}, {"bytes", 300'000}, {"url", server.url("/a.bin")}, {"sha256", sha(a)}},
                       {{"name", "b.bin"}, {"bytes", 5'000}, {"url", server.url("/b.bin")}, {"sha256", sha(b)}},
                       {{"name", "notes.txt"}, {"bytes", 4}},
                       {{"name", "model.json"}, {"bytes", 0}}}}};
        if (change) change(pack);
        Dict cat = {{ModelDL::kPacksMember, {{"sdxl", pack}}}};
        std::ofstream(res / "models" / "catalog.json") << cat.dump();
        // Called again after each rewrite: this is how the tests here get a changed catalogue into
        // ModelDL.
        ModelDL::setResources(res);
    }
    // Turns the outcome into text: the exception's message, or an empty string for success.
    // Progress values are appended and never cleared, so a test that downloads twice holds the
    // values of both runs.
    std::string downloadError(const std::string& key = "sdxl") {
        try {
            ModelDL::download(key, target, [&](double p) { progress.push_back(p); });
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace

TEST_F(DownloadTest, ACleanDownloadEndsWithTheManifestAndOnlyThePacksFiles) {
    // Three leftovers with three fates: the stray file is deleted, the old manifest is replaced by
    // the shipped one, and the foreign ".part" is kept.
    writeBytes(target / "stray.bin", 3);
    writeBytes(target / "model.json", 3);
    writeBytes(target / "left.part", 3);
    EXPECT_TRUE(ModelDL::has("sdxl"));
    // 300,000 + 5,000 + 4 for the notes + 0 for the manifest, whose catalogue size is 0. Only the
    // first two have an address, hence 305,000 to fetch.
    EXPECT_EQ(ModelDL::total("sdxl"), 305'004);
    EXPECT_EQ(ModelDL::toFetch("sdxl", target), 305'000) << "bundled files are not fetched";

    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "a.bin"), a);
    EXPECT_EQ(readText(target / "b.bin"), b);
    EXPECT_EQ(readText(target / "notes.txt"), "note");
    EXPECT_TRUE(Gen::complete(target));
    // A set, because a directory iterator gives its entries in no fixed order.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.bin", "b.bin", "notes.txt", "model.json", "left.part"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Progress covers the pack as a whole: it must not fall back when the second file begins.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_EQ(ModelDL::toFetch("sdxl", target), 0);
    EXPECT_EQ(server.lastUserAgent(), "TALVORA (Mac; Corvane)");
    EXPECT_EQ(server.ranges("/a.bin"), std::vector<std::string>{""}) << "nothing on disk: no range";
    EXPECT_NE(home.log().find("model pack sdxl downloaded (0 MB) into " + target.string()), std::string::npos);
    EXPECT_FALSE(ModelDL::running());

    // Again: every file is there, nothing is fetched.
    ASSERT_EQ(downloadError(), "");
    // The server's count runs through the whole test, so 1 means that the second download asked
    // for nothing.
    EXPECT_EQ(server.requests("/a.bin"), 1);
}

TEST_F(DownloadTest, ACutConnectionIsResumedWithARange) {
    // The first answer breaks off after 100,000 bytes, once. Byte ranges count from 0, so with
    // bytes 0 to 99,999 on disk the next request starts at 100000.
    server.set("/a.bin", Route{a, 200, false, 100'000, 1});
    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "a.bin"), a);
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{3s});
    EXPECT_EQ(server.ranges("/a.bin"), (std::vector<std::string>{"", "bytes=100000-"}));
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeStartsTheFileAgain) {
    server.set("/a.bin", Route{a, 200, true});
    // The downloader asks from byte 1000 but receives the whole file. Appending it would give
    // 301,000 bytes with the garbage in front.
    writeBytes(target / "a.bin.part", 1000, 'g');
    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "a.bin"), a) << "the partial garbage was emptied, not kept in front";
    EXPECT_EQ(server.ranges("/a.bin"), std::vector<std::string>{"bytes=1000-"});
}

TEST_F(DownloadTest, A404IsTriedFourTimesThenReported) {
    server.set("/a.bin", Route{"", 404});
    EXPECT_EQ(downloadError(),
              "The download stopped (the server answered 404). Check the internet and try again - it goes on from "
              "where it stopped.");
    // Four tries have three pauses between them, each 3 s longer than the one before, and none
    // after the last.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{3s, 6s, 9s}));
    EXPECT_EQ(server.requests("/a.bin"), 4);
    // The manifest must not arrive ahead of the files it lists, or a broken download could pass
    // for an installed pack.
    EXPECT_FALSE(fs::exists(target / "model.json"));
    EXPECT_FALSE(ModelDL::running());
}

TEST_F(DownloadTest, AModelsFolderThatIsAFileIsSaidWithWhatToDo) {
    const fs::path models = globals().modelsDir;
    fs::remove_all(models);
    writeBytes(models, 1);
    EXPECT_EQ(downloadError(), "Could not download the model. TALVORA cannot make the folder " + target.string() +
                                   " because " + models.string() +
                                   " is a file, not a folder. Move that file elsewhere (or delete it), then try again.");
    // The folder problem ends the download before the first request is made.
    EXPECT_EQ(server.requests("/a.bin"), 0);
    EXPECT_FALSE(ModelDL::running());
    fs::remove(models);
}

TEST_F(DownloadTest, ADamagedFileIsRemovedWithTheSentence) {
    std::string damaged = a;
    // Flips one bit and leaves the length at 300,000, so the size looks right and only the
    // checksum can tell.
    damaged[12345] ^= 1;
    server.set("/a.bin", Route{damaged});
    EXPECT_EQ(downloadError(), "a.bin arrived damaged and was removed. Try again.");
    // The ".part" has to go as well: a whole one is tested again without a request, so the same
    // damage would be found on each new try.
    EXPECT_FALSE(fs::exists(target / "a.bin.part"));
    EXPECT_FALSE(fs::exists(target / "a.bin"));
    EXPECT_FALSE(fs::exists(target / "model.json"));
    EXPECT_FALSE(Gen::complete(target));
}

TEST_F(DownloadTest, CancelKeepsThePartFileAndTheNextDownloadResumesIt) {
    const std::string big = randomBytes(2'000'000, 3);
    server.set("/a.bin", Route{big, 200, false, 0, 0, 10});
    // Size and checksum must both follow the bigger file, otherwise the resumed download at the
    // end would fail as damaged.
    catalogue([&](Dict& p) {
        p["files"][0]["bytes"] = 2'000'000;
        p["files"][0]["sha256"] = sha(big);
    });
    ModelDL::cancel();  // before the download: forgotten when it starts
    std::thread canceller([&] {
        // Waits for 100,000 bytes so that there is something to resume. The toFetch test ends the
        // loop if the download finishes first; without it the join below would hang.
        while (ModelDL::toFetch("sdxl", target) > 0 && Gen::fileSize(target / "a.bin.part") < 100'000)
            std::this_thread::sleep_for(5ms);
        ModelDL::cancel();
    });
    EXPECT_EQ(downloadError(), "stopped");
    canceller.join();
    const int64_t part = Gen::fileSize(target / "a.bin.part");
    EXPECT_GT(part, 0);
    EXPECT_LT(part, 2'000'000);
    EXPECT_TRUE(waits.empty()) << "a stop is not retried";

    server.set("/a.bin", Route{big});
    // Also shows that the cancel does not outlast the download it stopped.
    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "a.bin"), big);
    // The last request must start exactly at the size the cancelled run left on disk.
    EXPECT_EQ(server.ranges("/a.bin").back(), "bytes=" + std::to_string(part) + "-");
}

TEST_F(DownloadTest, ProgressComesAtMostFourTimesASecond) {
    const std::string big = randomBytes(1'600'000, 4);
    server.set("/a.bin", Route{big, 200, false, 0, 0, 15});  // about 1.5 s
    catalogue([&](Dict& p) {
        p["files"][0]["bytes"] = 1'600'000;
        p["files"][0]["sha256"] = sha(big);
    });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(downloadError(), "");
    // The limit grows with the measured time, so a slow machine does not fail the test. At 1.5 s
    // it is 1.5 × 4 + 4 = 10 calls; the extra 4 are the first chunk and the closing call of each
    // of the two files.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Per file: the first chunk, then one call per quarter second; and one after each file.
    EXPECT_LE(static_cast<double>(progress.size()), seconds * 4 + 4) << seconds << " s";
    EXPECT_GE(progress.size(), 3u);
}

TEST_F(DownloadTest, FilesAlreadyThereAreNotFetched) {
    writeBytes(target / "a.bin", 300'000, 'z');  // the right size, the wrong contents: kept untested
    // An ofstream does not create folders, so the folder has to exist before the ".part" is
    // written.
    fs::create_directories(target);
    std::ofstream(target / "b.bin.part", std::ios::binary) << b;  // whole: tested and moved, no request
    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(server.requests("/a.bin"), 0);
    EXPECT_EQ(server.requests("/b.bin"), 0);
    EXPECT_EQ(readText(target / "b.bin"), b);
    EXPECT_EQ(readText(target / "a.bin"), std::string(300'000, 'z'));

    // A ".part" longer than the file is thrown away and fetched again.
    fs::remove(target / "b.bin");
    // 6,000 bytes cannot be the beginning of a 5,000-byte file, so there is nothing to resume. The
    // single empty range below is also the first request for b.bin in this test.
    writeBytes(target / "b.bin.part", 6'000);
    ASSERT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "b.bin"), b);
    EXPECT_EQ(server.ranges("/b.bin"), std::vector<std::string>{""});
}

TEST_F(DownloadTest, CatalogueRulesAndRefusals) {
    struct Case {
        std::function<void()> setup;
        std::string key;
        std::string error;
    };
    // The rows run in order on one fixture and undo each other: the third lifts the space limit of
    // the second, and the fourth restores the address the third erased. The free space is one byte
    // short of 2 GB and is shown rounded down, as 1 GB.
    const std::vector<Case> cases = {
        {[] {}, "zimage", "TALVORA has no download for this model."},
        {[&] { machine.free = 1'999'999'999; }, "sdxl", "This Mac needs 2 GB free for this download - it has 1 GB."},
        {[&] {
             machine.free.reset();
             catalogue([](Dict& p) { p["files"][1].erase("url"); });
         },
         "sdxl", "b.bin has no download address."},
        {[&] {
             catalogue(nullptr);
             fs::remove(res / "models" / "sdxl-inpaint" / "notes.txt");
         },
         "sdxl", "notes.txt is missing from TALVORA.app - install TALVORA again."},
    };
    for (const auto& c : cases) {
        c.setup();
        EXPECT_EQ(downloadError(c.key), c.error);
    }
    EXPECT_EQ(machine.last_free_path, globals().home) << "free space of the home folder's volume";

    // Upper-case checksums are compared in lower case; an empty one is not tested.
    std::ofstream(res / "models" / "sdxl-inpaint" / "notes.txt") << "note";
    // Files of the right size are kept untested, so leftovers of the rows above would hide the
    // checksum rules.
    fs::remove(target / "a.bin");
    fs::remove(target / "b.bin");
    catalogue([&](Dict& p) {
        std::string upper = sha(a);
        // toupper is undefined for negative values, which a plain char can hold; hence the cast.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        p["files"][0]["sha256"] = upper;
        p["files"][1]["sha256"] = "";
    });
    // The right length but not the contents of b, accepted only because the checksum is empty.
    server.set("/b.bin", Route{std::string(5'000, 'q')});
    EXPECT_EQ(downloadError(), "");
    EXPECT_EQ(readText(target / "b.bin"), std::string(5'000, 'q'));

    // Malformed catalogues are empty.
    for (const char* text : {"not json", "[]", R"({"other":{}})", R"({"packs":{"sdxl":{"files":[]},"x":3}})"}) {
        // The texts are no JSON at all, an array instead of an object, an object without the packs
        // member, and packs whose entries have no files or are not objects.
        std::ofstream(res / "models" / "catalog.json") << text;
        ModelDL::setResources(res);
        EXPECT_FALSE(ModelDL::has("sdxl")) << text;
        EXPECT_EQ(ModelDL::total("sdxl"), 0) << text;
    }
}

TEST_F(DownloadTest, AnEntryWithoutAFolderLeavesTheTargetsOtherFilesAlone) {
    Dict cat = {{ModelDL::kPacksMember,
                 {{"lama",
                   {{"files", {{{"name", "a.bin"}, {"bytes", 300'000}, {"url", server.url("/a.bin")}}}}}}}}};
    std::ofstream(res / "models" / "catalog.json") << cat.dump();
    ModelDL::setResources(res);
    // downloadError reads this member when it is called, so the new target has to be set first.
    target = globals().modelsDir;
    writeBytes(target / "other.bin", 5);
    writeBytes(target / "model.json", 2);
    ASSERT_EQ(downloadError("lama"), "");
    EXPECT_EQ(readText(target / "a.bin"), a);
    // With a "dir", as in the first test, files outside the pack are deleted. Here the target is
    // the shared models folder, where that would destroy other models' files.
    EXPECT_TRUE(fs::exists(target / "other.bin"));
    EXPECT_EQ(Gen::fileSize(target / "model.json"), 2);
}
