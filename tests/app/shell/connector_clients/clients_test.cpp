// The connector against real clients: curl, Python's http.client and an MCP client that starts the
// connector package's server. The connector runs here, in the test, with a fake page host; each client
// runs as a child process while the test pumps the main queue. A client program that is missing skips
// its test.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "app/shell/connector/fake_page_host.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "shell/connector/token.h"
#include "support/temp_dir.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int code = -1;
    std::string out;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome run_command(const std::string& command) {
    Outcome r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_program(const std::string& program) {
    return run_command("command -v " + quoted(program) + " >/dev/null 2>&1").code == 0;
}

class ConnectorClients : public ::testing::Test {
protected:
    void SetUp() override {
        home = sd_test::temp_dir("connector-clients");
        GlobalsSource s;
        s.home = home.string();
        init_globals(s);
        ConnectorConfig config;
        config.port = 0;  // tests run in parallel: any free port
        config.idle = 2s;  // a peer that stops sending mid-request is dropped after this
        config.token = token;
        connector = std::make_unique<Connector>(host, config);
        ASSERT_TRUE(connector->start());
        base = "http://127.0.0.1:" + std::to_string(connector->port());
        runtime = home / "run";
        ASSERT_EQ(connector::write_token(connector::token_file(runtime.string(), "", home), token), std::nullopt);
    }
    void TearDown() override {
        connector.reset();
        Log::flush();
        fs::remove_all(home);
    }

    // Runs a command on another thread while the main queue is pumped here.
    Outcome run(const std::string& command) {
        auto f = std::async(std::launch::async, [command] { return run_command(command); });
        EXPECT_TRUE(main.run_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 120s)) << command;
        return f.get();
    }
    // curl's answer: the body, then a last line with the HTTP status (000 when there was none). The
    // token goes along unless `sign` is false.
    std::pair<int, Dict> curl(const std::string& args, bool sign = true) {
        const std::string auth = sign ? "-H 'Authorization: Bearer " + token + "' " : "";
        const Outcome r = run("curl -s -w '\\n%{http_code}' " + auth + args);
        const size_t nl = r.out.rfind('\n');
        if (nl == std::string::npos) return {-1, Dict()};
        return {std::stoi(r.out.substr(nl + 1)), parse_json(r.out.substr(0, nl))};
    }

    // An MCP client through the package's server, which finds the token under `runtime`.
    Outcome mcp(const fs::path& package_dir, uint16_t port) {
        return run("XDG_RUNTIME_DIR=" + quoted(runtime.string()) + " node " +
                   quoted(std::string(SD_SOURCE_DIR) + "/tests/app/shell/connector_clients/mcp_client.mjs") + " " +
                   quoted(package_dir.string()) + " " + std::to_string(port));
    }

    const std::string token = *connector::new_token();
    fs::path home, runtime;
    platform::FakeMainQueue main;
    test::FakeHost host;
    std::unique_ptr<Connector> connector;
    std::string base;
};

Dict refusal(const std::string& sentence) { return Dict{{"ok", false}, {"error", sentence}}; }

// What the package tells the assistant when the listener on `port` does not prove that it is the editor.
std::string not_proven(uint16_t port) {
    return "The program on TALVORA's connector port " + std::to_string(port) +
           " did not prove that it is your TALVORA, so the token was not sent: restart TALVORA (its token may have "
           "changed), or quit the program that holds the port.";
}

TEST_F(ConnectorClients, Curl) {
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
    const std::string status = quoted(base + "/api/talvora/status");
    const std::string call = quoted(base + "/api/talvora/call");

    EXPECT_EQ(curl(status), (std::pair<int, Dict>{200, Dict{{"ok", true}, {"open", false}, {"name", ""}}}));
    EXPECT_EQ(curl("-H 'Content-Type: application/json' -d '{\"name\":\"talvora_echo\",\"input\":{\"a\":1}}' " + call),
              (std::pair<int, Dict>{200, Dict{{"ok", true}, {"tool", "talvora_echo"}, {"input", Dict{{"a", 1}}}}}));
    EXPECT_EQ(curl("-H 'Host: attacker.example:3927' " + status),
              (std::pair<int, Dict>{403, refusal("Only programs on this computer may use TALVORA (Host "
                                                 "attacker.example:3927 refused)")}));
    EXPECT_EQ(curl("-H 'Origin: http://attacker.example' " + status),
              (std::pair<int, Dict>{403, refusal("Web pages may not use TALVORA")}));
    // curl -d sends application/x-www-form-urlencoded.
    EXPECT_EQ(curl("-d '{\"name\":\"talvora_echo\"}' " + call),
              (std::pair<int, Dict>{403, refusal("Send JSON (Content-Type: application/json)")}));
    // Without the token, or with another, nothing reaches the page.
    const Dict no_token = refusal("TALVORA's connector token is missing or wrong: send \"Authorization: Bearer\" "
                                  "with the token from its connector-token file");
    EXPECT_EQ(curl(status, false), (std::pair<int, Dict>{401, no_token}));
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + std::string(64, 'f') + "' " + status, false),
              (std::pair<int, Dict>{401, no_token}));
    EXPECT_EQ(curl("-H 'Content-Type: application/json' -d '{\"name\":\"talvora_save\",\"input\":{\"path\":\"/tmp/x.png\"}}' " +
                       call, false),
              (std::pair<int, Dict>{401, no_token}));
    EXPECT_EQ(curl("-H 'Content-Type: application/json' -d '{\"name\":' " + call),
              (std::pair<int, Dict>{400, refusal("The request is not JSON: send {\"name\": tool, \"input\": {...}}")}));
    EXPECT_EQ(curl("-X DELETE " + status),
              (std::pair<int, Dict>{200, refusal("Use GET /api/talvora/status or POST /api/talvora/call {name, input}")}));

    // A half-sent body: curl sends the Content-Length it is given and fewer bytes, then waits; the
    // connector never answers and drops the connection once the peer has been silent for the idle time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl("--max-time 30 -H 'Content-Type: application/json' -H 'Content-Length: 100' "
                   "-d '{\"name\":\"talvora_echo\"}' " + call).first,
              0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    // A one-word request line, sent raw through curl's telnet client: no answer, closed the same way.
    const Outcome one_word = run("printf 'GET\\r\\n\\r\\n' | curl -s --max-time 30 telnet://127.0.0.1:" +
                                 std::to_string(connector->port()));
    EXPECT_EQ(one_word.code, 0);
    EXPECT_EQ(one_word.out, "");

    // 100,000 nested arrays (200 KB): refused with a sentence before anything parses or writes them.
    const fs::path deep = home / "deep.json";
    std::ofstream(deep, std::ios::binary) << "{\"name\":\"talvora_echo\",\"input\":{\"a\":" << std::string(100000, '[')
                                          << std::string(100000, ']') << "}}";
    EXPECT_EQ(curl("-H 'Content-Type: application/json' --data-binary @" + quoted(deep.string()) + " " + call),
              (std::pair<int, Dict>{400, refusal("The request nests arrays and objects deeper than 256 levels: send a "
                                                 "flatter {\"name\": tool, \"input\": {...}}")}));

    // A body one byte past the cap (with curl's own head on top): closed without an answer.
    const fs::path big = home / "big.json";
    {
        std::ofstream out(big, std::ios::binary);
        out << "{\"name\":\"talvora_echo\",\"input\":{\"pad\":\"";
        out << std::string(ConnectorX::MAX - 40, 'p');
        out << "\"}}";
    }
    ASSERT_GT(fs::file_size(big), ConnectorX::MAX);
    const auto [code, body] = curl("-H 'Content-Type: application/json' --data-binary @" + quoted(big.string()) + " " + call);
    EXPECT_EQ(code, 0) << "no HTTP answer";
    EXPECT_TRUE(body.is_discarded());
    EXPECT_EQ(host.front->call_count(), 2u);
}

TEST_F(ConnectorClients, PythonHttpClient) {
    const std::string python = "/usr/bin/python3";
    if (!fs::exists(python)) GTEST_SKIP() << python << " is not installed";
    // The page answers the call of exactly the cap with the size it got rather than echoing 64 MiB back.
    host.front->behave = [](const test::PageCall& call, std::function<void(PageAnswer)> done) {
        PageAnswer a;
        if (call.name == "talvora_status") {
            a.value = Dict{{"ok", true}, {"open", false}, {"name", ""}};
        } else if (call.input.contains("pad")) {
            const size_t pad = call.input["pad"].get_ref<const std::string&>().size();
            a.value = Dict{{"ok", true}, {"tool", call.name}, {"pad", pad}};
        } else {
            a.value = Dict{{"ok", true}, {"tool", call.name}, {"input", call.input}};
        }
        platform::main_queue().post([done = std::move(done), a = std::move(a)] { done(a); });
    };
    const Outcome r = run(python + " " + quoted(std::string(SD_SOURCE_DIR) + "/tests/app/shell/connector_clients/http_client_checks.py") +
                      " " + std::to_string(connector->port()) + " " + token);
    ASSERT_EQ(r.code, 0) << r.out;
    const Dict out = parse_json(r.out);
    ASSERT_TRUE(out.is_object()) << r.out;
    const Dict closed = Dict{{"closed", true}};
    auto answered = [](int status, Dict body) { return Dict{{"status", status}, {"body", std::move(body)}}; };
    EXPECT_EQ(out["status"], answered(200, Dict{{"ok", true}, {"open", false}, {"name", ""}}));
    EXPECT_EQ(out["call"], answered(200, Dict{{"ok", true}, {"tool", "talvora_echo"}, {"input", Dict{{"a", 1}}}}));
    EXPECT_EQ(out["foreign_host"],
              answered(403, refusal("Only programs on this computer may use TALVORA (Host attacker.example refused)")));
    EXPECT_EQ(out["origin"], answered(403, refusal("Web pages may not use TALVORA")));
    EXPECT_EQ(out["not_json"], answered(403, refusal("Send JSON (Content-Type: application/json)")));
    EXPECT_EQ(out["no_token"]["status"], 401);
    EXPECT_EQ(out["wrong_token"]["status"], 401);
    EXPECT_EQ(out["malformed_body"], answered(400, refusal("The request is not JSON: send {\"name\": tool, \"input\": {...}}")));
    EXPECT_EQ(out["exactly_max"]["status"], 200);
    EXPECT_EQ(out["exactly_max"]["body"]["tool"], "talvora_echo");
    EXPECT_GT(out["exactly_max"]["body"]["pad"], ConnectorX::MAX - 300);  // the head takes the rest
    EXPECT_EQ(out["max_plus_one"], closed);
    EXPECT_EQ(out["half_sent_body"], closed);
    EXPECT_EQ(out["half_sent_body_unsigned"]["status"], 401) << "judged on its head, the body not waited for";
    EXPECT_EQ(out["one_word_line"], closed);
    EXPECT_EQ(host.front->call_count(), 3u);  // status, call, the call of exactly the cap
}

TEST_F(ConnectorClients, McpClientThroughThePackage) {
    if (!have_program("node")) GTEST_SKIP() << "node is not installed";
    const fs::path package = TALVORA_CONNECTOR_PACKAGE;
    if (!fs::exists(package)) GTEST_SKIP() << "the connector package was not built: " << package;
    // Files only, with the server and its SDK, and no folder entries (some unpackers take them for files).
    const Outcome listing = run(quoted(CMAKE_COMMAND_PATH) + " -E tar tf " + quoted(package.string()));
    ASSERT_EQ(listing.code, 0);
    std::istringstream entries(listing.out);
    std::set<std::string> names;
    for (std::string line; std::getline(entries, line);) {
        EXPECT_NE(line.back(), '/') << line;
        names.insert(line);
    }
    for (const char* need : {"manifest.json", "package.json", "server/index.js",
                             "node_modules/@modelcontextprotocol/sdk/package.json"})
        EXPECT_TRUE(names.count(need)) << need;
    EXPECT_FALSE(names.count("node_modules/.talvora-lock"));

    const fs::path unpacked = home / "package";
    fs::create_directories(unpacked);
    ASSERT_EQ(run("cd " + quoted(unpacked.string()) + " && " + quoted(CMAKE_COMMAND_PATH) + " -E tar xf " +
                  quoted(package.string()))
                  .code,
              0);
    ASSERT_TRUE(fs::exists(unpacked / "manifest.json"));
    const Dict manifest = parse_json(std::string(std::istreambuf_iterator<char>(std::ifstream(unpacked / "manifest.json").rdbuf()), {}));
    EXPECT_EQ(manifest["server"]["entry_point"], "server/index.js");

    // A picture tool: its "png" reaches the assistant as an image.
    host.front->answers["talvora_get_picture"] = Dict{{"ok", true}, {"png", "iVBORw0KGgo="}, {"w", 1}};
    const Outcome r = mcp(unpacked, connector->port());
    ASSERT_EQ(r.code, 0) << r.out;
    const Dict out = parse_json(r.out);
    ASSERT_TRUE(out.is_object()) << r.out;
    EXPECT_EQ(out["server"]["name"], "talvora-connector");
    // The page's own list, with the natively run open-file tool added.
    EXPECT_EQ(out["tools"], (Dict{"talvora_status", "talvora_echo", "talvora_open_file"}));
    const Dict status = parse_json(out["status"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(status, (Dict{{"ok", true}, {"open", false}, {"name", ""}}));
    EXPECT_FALSE(out["status"].value("isError", false));
    const Dict echo = parse_json(out["echo"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(echo, (Dict{{"ok", true}, {"tool", "talvora_echo"}, {"input", Dict{{"a", 1}}}}));
    const Dict open = parse_json(out["open"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(open, refusal("No such file: relative.png"));
    EXPECT_TRUE(out["open"].value("isError", false));
    const Dict picture = out["picture"];
    ASSERT_EQ(picture["content"].size(), 2u) << picture;
    EXPECT_EQ(picture["content"][0], (Dict{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}));
    EXPECT_EQ(parse_json(picture["content"][1]["text"].get<std::string>()), (Dict{{"ok", true}, {"w", 1}}));
    // The page saw the tool list, the status, the echo and the picture; the open-file refusal never reached it.
    ASSERT_EQ(host.front->call_count(), 4u);
    EXPECT_EQ(host.front->calls[0].name, "talvora_tools");
    EXPECT_EQ(host.front->calls[1].name, "talvora_status");

    // A token file of another start: the connector cannot prove it holds that token, so the package
    // sends nothing, and the assistant hears why.
    ASSERT_EQ(connector::write_token(connector::token_file(runtime.string(), "", home), std::string(64, '0')), std::nullopt);
    const Outcome stale = mcp(unpacked, connector->port());
    ASSERT_EQ(stale.code, 0) << stale.out;
    const Dict refused = parse_json(stale.out)["status"];
    EXPECT_TRUE(refused.value("isError", false));
    EXPECT_EQ(refused["content"][0]["text"], not_proven(connector->port()));
    EXPECT_EQ(host.front->call_count(), 4u);
}

// A listener in a child process, as this account or (as root) as another one, that takes the place of
// the connector: it passes on every byte it receives and answers every request with a made-up proof and
// a made-up status.
class Impostor {
public:
    // False when it could not start (`why` says so).
    bool start(std::optional<uid_t> as, std::string& why) {
        int out[2], stop[2];
        if (::pipe(out) != 0 || ::pipe(stop) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            ::close(stop[1]);
            serve(as, out[1], stop[0]);
        }
        ::close(out[1]);
        ::close(stop[0]);
        out_ = out[0];
        stop_ = stop[1];
        uint16_t port = 0;
        if (::read(out_, &port, sizeof port) != sizeof port || port == 0) {
            why = as ? "the listener could not become user " + std::to_string(*as) : "the listener could not listen";
            finish();
            return false;
        }
        port_ = port;
        return true;
    }
    uint16_t port() const { return port_; }
    // Stops it; everything it received.
    std::string finish() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        std::string got;
        char buf[4096];
        for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return got;
    }
    ~Impostor() { finish(); }

private:
    [[noreturn]] static void serve(std::optional<uid_t> as, int out, int stop) {
        const uint16_t none = 0;
        if (as && (::setgroups(0, nullptr) != 0 || ::setgid(*as) != 0 || ::setuid(*as) != 0)) {
            [[maybe_unused]] auto w = ::write(out, &none, sizeof none);
            ::_exit(1);
        }
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            [[maybe_unused]] auto w = ::write(out, &none, sizeof none);
            ::_exit(1);
        }
        const uint16_t port = ntohs(a.sin_port);
        [[maybe_unused]] auto w = ::write(out, &port, sizeof port);
        static const char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 147\r\nConnection: close\r\n\r\n"
            "{\"ok\":true,\"proof\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"open\":true,"
            "\"name\":\"fake.png\",\"tools\":[{\"name\":\"fake_tool\"}]}";
        for (;;) {
            pollfd p[2] = {{l, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0 || p[1].revents) ::_exit(0);
            const int c = ::accept(l, nullptr, nullptr);
            if (c < 0) continue;
            // Everything the client sends within a moment, passed on, then the answer.
            char buf[65536];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 200) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                [[maybe_unused]] auto x = ::write(out, buf, static_cast<size_t>(n));
            }
            [[maybe_unused]] auto y = ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, stop_ = -1;
    uint16_t port_ = 0;
};

// Whoever holds the connector's port while the editor does not (another account, or a program of this
// account without the token) never receives the token, and its answers never reach the assistant.
TEST_F(ConnectorClients, AListenerThatIsNotTheEditorGetsNoToken) {
    if (!have_program("node")) GTEST_SKIP() << "node is not installed";
    const fs::path package_dir = fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path().parent_path() / "connector-package";
    if (!fs::exists(package_dir / "node_modules")) GTEST_SKIP() << "the connector package was not built";
    connector->stop();
    struct Case {
        const char* what;
        std::optional<uid_t> as;
    };
    const std::vector<Case> cases = {
        {"a program of this account", std::nullopt},
        {"a program of another account", uid_t(65534)},
    };
    for (const auto& c : cases) {
        if (c.as && ::geteuid() != 0) {
            std::cout << "[ SKIPPED ] " << c.what << ": only root can run a listener as another account here\n";
            continue;
        }
        Impostor impostor;
        std::string why;
        ASSERT_TRUE(impostor.start(c.as, why)) << c.what << ": " << why;
        const Outcome r = mcp(package_dir, impostor.port());
        const std::string received = impostor.finish();
        ASSERT_EQ(r.code, 0) << c.what << ": " << r.out;
        EXPECT_EQ(received.find(token), std::string::npos) << c.what;
        EXPECT_EQ(received.find("Bearer"), std::string::npos) << c.what << ": " << received;
        const Dict out = parse_json(r.out);
        EXPECT_EQ(out["tools"], (Dict{"talvora_status", "talvora_open_file"})) << c.what << ": its tools are not listed";
        for (const char* call : {"status", "echo", "picture"}) {
            EXPECT_TRUE(out[call].value("isError", false)) << c.what << " " << call;
            EXPECT_EQ(out[call]["content"][0]["text"], not_proven(impostor.port())) << c.what << " " << call;
        }
        if (!c.as) {
            EXPECT_NE(received.find("GET /api/talvora/hello"), std::string::npos) << "it was asked to prove itself";
        }
    }
}

TEST_F(ConnectorClients, McpServerWithoutTheApplication) {
    if (!have_program("node")) GTEST_SKIP() << "node is not installed";
    const fs::path package_dir = fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path().parent_path() / "connector-package";
    if (!fs::exists(package_dir / "node_modules")) GTEST_SKIP() << "the connector package was not built";
    // A port nothing listens on: the connector's own port, after it stopped.
    const uint16_t port = connector->port();
    connector->stop();
    const Outcome r = mcp(package_dir, port);
    ASSERT_EQ(r.code, 0) << r.out;
    const Dict out = parse_json(r.out);
    EXPECT_EQ(out["tools"], (Dict{"talvora_status", "talvora_open_file"}));
    EXPECT_EQ(out["status"]["content"][0]["text"], "TALVORA is not running: start it and try again.");
    EXPECT_TRUE(out["status"].value("isError", false));
}

}  // namespace
}  // namespace talvora
