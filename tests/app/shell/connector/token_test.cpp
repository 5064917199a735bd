// The connector's token: made from the system's random source, where its file lives, the file's and its
// folder's permissions, and the application's start writing it and requiring it.
#include "shell/connector/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/shell/connector/fake_page_host.h"
#include "app/shell/connector/socket_client.h"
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
    ::chmod((dir / "real").c_str(), 0755);
    fs::create_directory_symlink(dir / "real", dir / "link");
    const auto a = write_token(dir / "plain/connector-token", "t");
    ASSERT_TRUE(a);
    EXPECT_NE(a->find("plain"), std::string::npos) << *a;
    const auto b = write_token(dir / "link/connector-token", "t");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (dir / "link").string() + " is not a folder.");
    EXPECT_FALSE(fs::exists(dir / "real/connector-token"));
    EXPECT_EQ(mode_of(dir / "real"), 0755u) << "the folder behind the link is left as it was";
    if (::geteuid() == 0) {  // only root can give a folder to another user here
        fs::create_directories(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        fs::create_directory_symlink(dir / "theirs", dir / "to-theirs");
        for (const unsigned mode : {0700u, 0755u}) {
            ::chmod((dir / "theirs").c_str(), mode);
            EXPECT_EQ(write_token(dir / "theirs/connector-token", "t"),
                      "The folder " + (dir / "theirs").string() + " belongs to another user.");
            EXPECT_EQ(write_token(dir / "to-theirs/connector-token", "t"), (dir / "to-theirs").string() + " is not a folder.");
            // Root may change any folder's mode: it must not, before it has refused the folder.
            EXPECT_EQ(mode_of(dir / "theirs"), mode);
            EXPECT_FALSE(fs::exists(dir / "theirs/connector-token"));
        }
    }
}

// A token file whose mode (or its folder's) is loosened while the application runs may have been read
// by others: the request that sees it is refused, the token is retired for good and a new one is written
// privately in its place. Someone who copied the old token in that moment is refused (401) once the
// owner has put the modes back, while the new token from the file is accepted.
TEST_F(TokenFile, ATokenFileOpenedToOthersIsRetiredAndReplaced) {
    GlobalsSource s;
    s.home = dir.string();
    init_globals(s);
    platform::FakeMainQueue main;
    test::FakeHost host;
    std::string token(64, 'b');
    const fs::path file = dir / "run/TALVORA/connector-token";
    ASSERT_EQ(write_token(file, token), std::nullopt);
    ConnectorConfig config;
    config.token = token;
    config.token_file = file;
    Connector c(host, config);
    auto ask = [&](const std::string& path, const std::string& with) {
        std::string got;
        c.handle(*parse_request("GET " + path + " HTTP/1.1\r\nAuthorization: Bearer " + with +
                                "\r\nX-Talvora-Challenge: " + std::string(64, 'c') + "\r\n\r\n"),
                 [&](std::string b) { got = std::move(b); });
        main.run_pending();
        return got;
    };
    const auto body = [](const std::string& got) { return parse_json(got.substr(got.find("\r\n\r\n") + 4)); };
    const std::string replaced = "TALVORA's connector token file " + file.string() +
                                 " was open to others (it, or its folder, was changed), so its token was replaced: "
                                 "the new one is in the same file";
    struct Case {
        const char* what;
        std::function<void()> loosen;
    };
    const std::vector<Case> cases = {
        {"file readable by others", [&] { ::chmod(file.c_str(), 0644); }},
        {"file writable by its group", [&] { ::chmod(file.c_str(), 0620); }},
        {"folder open to others", [&] { ::chmod(file.parent_path().c_str(), 0755); }},
        {"folder searchable by its group", [&] { ::chmod(file.parent_path().c_str(), 0710); }},
        {"file and folder open to others", [&] {
             ::chmod(file.c_str(), 0644);
             ::chmod(file.parent_path().c_str(), 0755);
         }},
        {"file replaced by a link", [&] {
             fs::rename(file, dir / "elsewhere");
             fs::create_symlink(dir / "elsewhere", file);
         }},
        {"file removed", [&] { fs::remove(file); }},
    };
    for (const auto& k : cases) {
        ASSERT_EQ(ask("/api/talvora/status", token).substr(0, 12), "HTTP/1.1 200") << k.what;
        k.loosen();
        const std::string copied = token;  // what another account could read now
        const std::string seen = ask("/api/talvora/status", copied);
        EXPECT_EQ(seen.substr(0, 12), "HTTP/1.1 403") << k.what;
        EXPECT_EQ(body(seen), (Dict{{"ok", false}, {"error", replaced}})) << k.what;
        // The owner puts the modes back; the copy stays refused.
        ::chmod(file.parent_path().c_str(), 0700);
        if (!fs::is_symlink(file)) ::chmod(file.c_str(), 0600);
        for (const char* path : {"/api/talvora/status", "/api/talvora/call"})
            EXPECT_EQ(ask(path, copied).substr(0, 12), "HTTP/1.1 401") << k.what << " " << path;
        // The file holds a new token, privately, and that one is accepted.
        EXPECT_EQ(token_file_private(file), std::nullopt) << k.what;
        std::string fresh = sd_test::file_bytes(file);
        while (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
        EXPECT_EQ(fresh.size(), 64u) << k.what;
        EXPECT_NE(fresh, copied) << k.what;
        EXPECT_EQ(c.token(), fresh) << k.what;
        EXPECT_EQ(body(ask("/api/talvora/hello", fresh)), (Dict{{"ok", true}, {"proof", proof(fresh, std::string(64, 'c'))}}))
            << k.what;
        token = fresh;
    }
    EXPECT_EQ(host.front->call_count(), cases.size());  // only the status calls with the token of the moment
}

// A new token that cannot be written (the folder taken by another user's file) leaves every request
// refused; the old token is never accepted again, and once the folder is right the new token is written.
TEST_F(TokenFile, ATokenThatCannotBeReplacedYetAcceptsNothing) {
    GlobalsSource s;
    s.home = dir.string();
    init_globals(s);
    platform::FakeMainQueue main;
    test::FakeHost host;
    const std::string token(64, 'd');
    const fs::path file = dir / "run/TALVORA/connector-token";
    ASSERT_EQ(write_token(file, token), std::nullopt);
    ConnectorConfig config;
    config.token = token;
    config.token_file = file;
    Connector c(host, config);
    auto status = [&](const std::string& with) {
        std::string got;
        c.handle(*parse_request("GET /api/talvora/status HTTP/1.1\r\nAuthorization: Bearer " + with + "\r\n\r\n"),
                 [&](std::string b) { got = std::move(b); });
        main.run_pending();
        return got.substr(0, 12);
    };
    // A folder where the file should be: no token can be written there.
    fs::remove(file);
    fs::create_directories(file / "inside");
    EXPECT_EQ(status(token), "HTTP/1.1 403");
    EXPECT_EQ(status(token), "HTTP/1.1 403");
    fs::remove_all(file);
    ASSERT_EQ(write_token(file, token), std::nullopt);  // the old one put back by hand
    // Private again, but the file's token is the retired one: it is replaced now.
    EXPECT_EQ(status(token), "HTTP/1.1 401");
    std::string fresh = sd_test::file_bytes(file);
    while (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
    EXPECT_NE(fresh, token);
    EXPECT_EQ(fresh, c.token());
    EXPECT_EQ(status(fresh), "HTTP/1.1 200");
}

// The running connector looks at its token file about once a second even when no request comes: a
// file opened to others for a moment and put back before any request still has its token retired.
TEST_F(TokenFile, ARunningConnectorRetiresAnExposedTokenWithoutARequest) {
    GlobalsSource s;
    s.home = dir.string();
    init_globals(s);
    test::FakeHost host;
    const std::string token(64, 'e');
    const fs::path file = dir / "run/TALVORA/connector-token";
    ASSERT_EQ(write_token(file, token), std::nullopt);
    ConnectorConfig config;
    config.port = 0;
    config.token = token;
    config.token_file = file;
    Connector c(host, config);
    ASSERT_TRUE(c.start());
    ::chmod(file.c_str(), 0644);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c.token() == token && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::chmod(file.c_str(), 0600);
    EXPECT_NE(c.token(), token);
    EXPECT_EQ(sd_test::file_bytes(file), c.token() + "\n");
    EXPECT_EQ(token_file_private(file), std::nullopt);
    c.stop();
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

    auto info = [] {
        Dict got;
        ConnectorX::handlers().at("connector.info")(Dict::object(), [&](const Dict& d) { got = d; }, nullptr);
        return got;
    };

    // The token's folder cannot be made: no connector; the log says why, and so does the sentence for
    // the window.
    std::ofstream(dir / "blocked") << "x";
    ::setenv("XDG_RUNTIME_DIR", (dir / "blocked").c_str(), 1);
    const auto unwritten = ConnectorX::start(host, desktop, config);
    EXPECT_EQ(ConnectorX::current(), nullptr);
    ASSERT_TRUE(unwritten);
    EXPECT_EQ(unwritten->rfind("Assistants cannot use TALVORA: its connector is off because its token could not be "
                               "written to " + (dir / "blocked/TALVORA/connector-token").string() + " (",
                               0),
              0u)
        << *unwritten;
    EXPECT_EQ(info()["error"], *unwritten);

    // The port is taken.
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    test::HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    ConnectorConfig taken = config;
    taken.port = holder.port();
    const auto off = ConnectorX::start(host, desktop, taken);
    holder.close();
    EXPECT_EQ(off, "Assistants cannot use TALVORA: its connector is off because port " + std::to_string(taken.port) +
                       " is not available (Address already in use). Another program may hold the port: quit it, "
                       "then restart TALVORA.");
    EXPECT_EQ(info(), (Dict{{"ok", true}, {"port", ConnectorX::PORT}, {"listening", false}, {"error", *off}}));

    EXPECT_EQ(ConnectorX::start(host, desktop, config), std::nullopt);
    EXPECT_FALSE(info().contains("error"));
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
