// The connector's token: made from the system's random source, where its file lives, the file's and its
// folder's permissions, and the application's start writing it and requiring it.
#include "shell/connector/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/shell/connector/fake_page_host.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "support/temp_dir.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using namespace connector;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(ConnectorToken, IsSixtyFourHexDigitsAndNewEachTime) {
    const auto a = new_token();
    const auto b = new_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
}

TEST(ConnectorToken, FileFollowsTheBaseFolderRules) {
    struct Case {
        std::string runtime, state;
        fs::path want;
    };
    const std::vector<Case> cases = {
        {"/run/user/1000", "/home/u/.state", "/run/user/1000/TALVORA/connector-token"},
        {"", "/home/u/.state", "/home/u/.state/TALVORA/connector-token"},
        {"run/relative", "", "/home/u/.local/state/TALVORA/connector-token"},
        {"", "state/relative", "/home/u/.local/state/TALVORA/connector-token"},
        {"", "", "/home/u/.local/state/TALVORA/connector-token"},
    };
    for (const auto& c : cases) EXPECT_EQ(token_file(c.runtime, c.state, "/home/u"), c.want) << c.runtime << " " << c.state;
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override { dir = sd_test::temp_dir("connector-token"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

TEST_F(TokenFile, OnlyItsUserMayReadIt) {
    const fs::path file = dir / "a/b/TALVORA/connector-token";
    ASSERT_EQ(write_token(file, "first"), std::nullopt);
    EXPECT_EQ(read_file(file), "first\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    // A new start replaces it whole; a folder of ours that others could enter is closed first.
    ::chmod(file.parent_path().c_str(), 0755);
    ASSERT_EQ(write_token(file, "second"), std::nullopt);
    EXPECT_EQ(read_file(file), "second\n");
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TokenFile, RefusesAFolderItCannotKeepPrivate) {
    std::ofstream(dir / "plain") << "x";
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const auto a = write_token(dir / "plain/connector-token", "t");
    ASSERT_TRUE(a);
    EXPECT_NE(a->find("plain"), std::string::npos) << *a;
    const auto b = write_token(dir / "link/connector-token", "t");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (dir / "link").string() + " is not a folder.");
    EXPECT_FALSE(fs::exists(dir / "real/connector-token"));
    if (::geteuid() == 0) {  // only root can give a folder to another user here
        fs::create_directories(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        ::chmod((dir / "theirs").c_str(), 0700);
        EXPECT_EQ(write_token(dir / "theirs/connector-token", "t"),
                  "The folder " + (dir / "theirs").string() + " belongs to another user.");
    }
}

TEST_F(TokenFile, TheApplicationsStartWritesTheTokenAndRequiresIt) {
    GlobalsSource s;
    s.home = dir.string();
    init_globals(s);
    platform::FakeMainQueue main;
    test::FakeHost host;
    struct NoDesktop : ConnectorDesktop {
        std::optional<fs::path> package() override { return std::nullopt; }
        bool has_assistant() override { return false; }
        void open_with_assistant(const fs::path&, std::function<void(std::optional<std::string>)>) override {}
        void reveal(const fs::path&) override {}
    } desktop;
    ConnectorConfig config;
    config.port = 0;

    // The token's folder cannot be made: no connector, and the log says why.
    std::ofstream(dir / "blocked") << "x";
    ::setenv("XDG_RUNTIME_DIR", (dir / "blocked").c_str(), 1);
    ConnectorX::start(host, desktop, config);
    EXPECT_EQ(ConnectorX::current(), nullptr);

    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    ConnectorX::start(host, desktop, config);
    Connector* c = ConnectorX::current();
    ASSERT_TRUE(c && c->listening());
    const fs::path file = dir / "run/TALVORA/connector-token";
    std::string token = read_file(file);
    ASSERT_EQ(token.size(), 65u);
    token.pop_back();
    EXPECT_EQ(mode_of(file), 0600u);
    auto status = [&](const std::string& auth) {
        int got = 0;
        c->handle(*parse_request("GET /elsewhere HTTP/1.1\r\n" + auth + "\r\n"),
                  [&](std::string b) { got = std::stoi(b.substr(9, 3)); });
        main.run_pending();
        return got;
    };
    EXPECT_EQ(status("Authorization: Bearer " + token + "\r\n"), 200);
    EXPECT_EQ(status(""), 401);
    c->stop();
    ConnectorX::install(nullptr, nullptr);
    Log::flush();
    const std::string log = read_file(globals().logFile);
    EXPECT_NE(log.find("  connector: could not write its token to " + (dir / "blocked/TALVORA/connector-token").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace talvora
