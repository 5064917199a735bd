// The connector over real sockets: reading one request per connection, the size cap, peers that stop
// early, go silent or send their head too slowly, heads judged before any body is read, several
// connections at once, a thousand idle ones, the loopback-only listener and a taken port.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "app/shell/connector/fake_page_host.h"
#include "app/shell/connector/socket_client.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "support/temp_dir.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::RawClient;

constexpr size_t kCap = 4096;
constexpr auto kHeadTime = 1500ms;
const std::string kSocketToken(64, 'a');
const std::string kSocketAuth = "Authorization: Bearer " + kSocketToken + "\r\n";

std::string status_of(const Exchange& e) { return e.received.substr(0, e.received.find("\r\n")); }
Dict body_of(const Exchange& e) { return parse_json(e.received.substr(e.received.find("\r\n\r\n") + 4)); }

std::string call(const std::string& body, size_t length) {
    return "POST /api/talvora/call HTTP/1.1\r\n" + kSocketAuth + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + body;
}

class ConnectorSockets : public ::testing::Test {
protected:
    void SetUp() override {
        home = sd_test::temp_dir("connector-sockets");
        GlobalsSource s;
        s.home = home.string();
        init_globals(s);
        ConnectorConfig config;
        config.port = 0;
        config.max_bytes = kCap;
        config.idle = 300ms;
        config.head_time = kHeadTime;
        config.token = kSocketToken;
        connector = std::make_unique<Connector>(host, config);
        ASSERT_TRUE(connector->start());
        ASSERT_NE(connector->port(), 0);
    }
    void TearDown() override {
        connector.reset();
        Log::flush();
        std::filesystem::remove_all(home);
    }

    // Runs a client on its own thread while the main queue is pumped here.
    Exchange exchange(std::function<Exchange(RawClient&)> body) {
        const uint16_t port = connector->port();
        auto f = std::async(std::launch::async, [port, body] {
            RawClient c(port);
            if (!c.connected()) return Exchange{};
            return body(c);
        });
        EXPECT_TRUE(main.run_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 10s));
        return f.get();
    }
    Exchange send_and_read(const std::string& bytes, bool finish, std::chrono::milliseconds limit = 5s) {
        return exchange([=](RawClient& c) {
            c.send(bytes);
            if (finish) c.finish();
            return c.read_all(limit);
        });
    }

    std::filesystem::path home;
    platform::FakeMainQueue main;
    test::FakeHost host;
    std::unique_ptr<Connector> connector;
};

TEST_F(ConnectorSockets, AnswersOneRequestAndCloses) {
    const auto e = send_and_read("GET /api/talvora/status HTTP/1.1\r\n" + kSocketAuth + "Host: 127.0.0.1:" +
                                     std::to_string(connector->port()) + "\r\n\r\n",
                                 false);
    ASSERT_TRUE(e.connected);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(status_of(e), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(e), (Dict{{"ok", true}, {"open", false}, {"name", ""}}));
    EXPECT_NE(e.received.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ConnectorSockets, BytesAfterTheBodyAreIgnoredAndTheAnswerStillArrives) {
    const std::string json = R"({"name":"talvora_echo"})";
    const auto e = send_and_read(call(json + "GET / HTTP/1.1\r\n\r\n" + std::string(1000, 'x'), json.size()), false);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(body_of(e)["tool"], "talvora_echo");
    EXPECT_EQ(host.front->call_count(), 1u);
}

TEST_F(ConnectorSockets, RequestInPiecesIsAnsweredOnceComplete) {
    // Byte by byte, so that the empty line and the body arrive split over many reads.
    const std::string json = R"({"name":"talvora_echo","input":{"k":"v"}})";
    const std::string bytes = call(json, json.size());
    const auto e = exchange([&](RawClient& c) {
        for (char b : bytes) {
            c.send(std::string(1, b));
            std::this_thread::sleep_for(1ms);
        }
        return c.read_all(5s);
    });
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(body_of(e), (Dict{{"ok", true}, {"tool", "talvora_echo"}, {"input", Dict{{"k", "v"}}}}));
}

TEST_F(ConnectorSockets, RequestOfExactlyTheCapIsReadOneByteMoreIsClosed) {
    for (size_t total : {kCap, kCap + 1}) {
        const std::string json = R"({"name":"talvora_echo","input":{"pad":")";
        const size_t fixed = json.size() + 3;  // "}}
        std::string head_part = call("", 0);
        // Content-Length has four digits for every size used here.
        const size_t body_len = total - (head_part.size() - 1 + 4);
        const std::string body = json + std::string(body_len - fixed, 'p') + "\"}}";
        const std::string bytes = call(body, body.size());
        ASSERT_EQ(bytes.size(), total);
        const auto e = send_and_read(bytes, false);
        EXPECT_TRUE(e.closed) << total;
        if (total == kCap) {
            EXPECT_EQ(status_of(e), "HTTP/1.1 200 OK");
            EXPECT_EQ(body_of(e)["tool"], "talvora_echo");
        } else {
            EXPECT_EQ(e.received, "") << "a request past the cap gets no answer";
        }
    }
    EXPECT_EQ(host.front->call_count(), 1u);
}

TEST_F(ConnectorSockets, HeadThatNeverEndsIsClosedAtTheCap) {
    const auto e = exchange([](RawClient& c) {
        c.send("GET /api/talvora/status HTTP/1.1\r\n");
        for (int i = 0; i < 10 && c.send("X-Pad: " + std::string(500, 'a') + "\r\n"); ++i) {
        }
        return c.read_all(5s);
    });
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.received, "");
}

TEST_F(ConnectorSockets, PeerThatStopsOrGoesSilentGetsNoAnswer) {
    struct Case {
        const char* what;
        std::string bytes;
        bool finish;  // the peer finishes sending; otherwise it stays silent past the idle time
    };
    const std::vector<Case> cases = {
        {"half-sent body, then finished", call(R"({"name":"talvora_echo"})", 100), true},
        {"half-sent body, then silent", call(R"({"name":"talvora_echo"})", 100), false},
        {"half-sent head, then finished", "GET /api/talvora/status HTTP/1.1\r\nHost: localhost", true},
        {"one-word request line, then finished", "GET\r\n\r\n", true},
        {"one-word request line, then silent", "GET\r\nHost: localhost\r\n\r\n", false},
        {"nothing at all, then finished", "", true},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto e = send_and_read(c.bytes, c.finish);
        EXPECT_TRUE(e.closed) << c.what;
        EXPECT_EQ(e.received, "") << c.what;
        if (!c.finish) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.what;
        }
    }
    EXPECT_EQ(host.front->call_count(), 0u);
}

TEST_F(ConnectorSockets, OneWordRequestLineKeepsReadingUntilTheCap) {
    const auto e = exchange([](RawClient& c) {
        c.send("GET\r\n\r\n");
        // More requests on the same connection are never parsed: the first empty line decided.
        for (int i = 0; i < 20 && c.send("GET /api/talvora/status HTTP/1.1\r\n\r\n" + std::string(300, 'z')); ++i) {
        }
        return c.read_all(5s);
    });
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.received, "");
}

TEST_F(ConnectorSockets, SeveralConnectionsAtOnce) {
    // A call the page holds does not keep a status request on another connection from its answer.
    std::function<void(PageAnswer)> held;
    host.front->behave = [&](const test::PageCall& call, std::function<void(PageAnswer)> done) {
        PageAnswer a;
        if (call.name == "talvora_slow") {
            held = std::move(done);
            return;
        }
        a.value = Dict{{"ok", true}, {"open", false}};
        done(a);
    };
    const uint16_t port = connector->port();
    auto slow = std::async(std::launch::async, [port] {
        RawClient c(port);
        c.send(call(R"({"name":"talvora_slow"})", 23));
        return c.read_all(10s);
    });
    ASSERT_TRUE(main.run_until([&] { return static_cast<bool>(held); }));
    const auto quick = send_and_read("GET /api/talvora/status HTTP/1.1\r\n" + kSocketAuth + "\r\n", false);
    EXPECT_EQ(body_of(quick), (Dict{{"ok", true}, {"open", false}}));
    EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
    PageAnswer a;
    a.value = Dict{{"ok", true}, {"slow", true}};
    held(a);
    ASSERT_TRUE(main.run_until([&] { return slow.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(body_of(slow.get()), (Dict{{"ok", true}, {"slow", true}}));
}

// A refusal that the head alone decides is answered at once: the body (here far past the cap) is never
// waited for, so no body of a peer without the token is ever held.
TEST_F(ConnectorSockets, HeadsAreJudgedBeforeAnyBodyIsRead) {
    const std::string big = "Content-Length: 1000000\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string status;  // empty: closed without an answer
    };
    const std::vector<Case> cases = {
        {"no token", "POST /api/talvora/call HTTP/1.1\r\nContent-Type: application/json\r\n" + big, "HTTP/1.1 401 Unauthorized"},
        {"wrong token", "POST /api/talvora/call HTTP/1.1\r\nAuthorization: Bearer " + std::string(64, 'b') +
                            "\r\nContent-Type: application/json\r\n" + big, "HTTP/1.1 401 Unauthorized"},
        {"foreign host", "POST /api/talvora/call HTTP/1.1\r\nHost: example.com\r\n" + kSocketAuth + big, "HTTP/1.1 403 Forbidden"},
        {"an origin", "POST /api/talvora/call HTTP/1.1\r\nOrigin: http://example.com\r\n" + kSocketAuth + big,
         "HTTP/1.1 403 Forbidden"},
        {"not JSON", "POST /api/talvora/call HTTP/1.1\r\n" + kSocketAuth + "Content-Type: text/plain\r\n" + big,
         "HTTP/1.1 403 Forbidden"},
        {"signed, past the cap", "POST /api/talvora/call HTTP/1.1\r\n" + kSocketAuth + "Content-Type: application/json\r\n" + big, ""},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto e = exchange([&](RawClient& client) {
            client.send(c.head + "\r\n" + std::string(100, '{'));  // the body begins, and then stalls
            return client.read_all(5s);
        });
        EXPECT_TRUE(e.closed) << c.what;
        EXPECT_EQ(status_of(e), c.status) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << c.what << ": answered without waiting for the body";
    }
    EXPECT_EQ(host.front->call_count(), 0u);
}

// The head has one deadline from the connect: a peer that trickles bytes is closed when it passes,
// however short its silences.
TEST_F(ConnectorSockets, HeadMustArriveWithinItsDeadline) {
    const auto start = std::chrono::steady_clock::now();
    const auto e = exchange([](RawClient& c) {
        const std::string head = "GET /api/talvora/status HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
        for (size_t i = 0; i < head.size() && c.send(head.substr(i, 1)); ++i) {
            const Exchange got = c.read_all(100ms);  // shorter than the idle time each
            if (got.closed) return got;
        }
        return c.read_all(1s);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.received, "");
    EXPECT_GE(took, kHeadTime - 50ms);
    EXPECT_LT(took, kHeadTime + 2s);
}

// Out of descriptors, the connector leaves the new connection queued without spinning, and serves it
// once descriptors are free again.
TEST_F(ConnectorSockets, OutOfDescriptorsTheConnectionWaitsAndIsServedLater) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t was = files.rlim_cur;
    Log::flush();  // its writer opens and closes the log file: nothing else frees a descriptor meanwhile
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(highest) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    // Every descriptor taken but one, which the client's socket takes.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ::close(taken.back());
    taken.pop_back();
    RawClient client(connector->port());
    const bool connected = client.connected();
    client.send("GET /api/talvora/status HTTP/1.1\r\n" + kSocketAuth + "\r\n");
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(500ms);
    ::getrusage(RUSAGE_SELF, &r1);
    const size_t open_meanwhile = connector->connections();
    for (int fd : taken) ::close(fd);
    files.rlim_cur = was;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_TRUE(connected);
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu_us(r1) - cpu_us(r0), 150000) << "the connector spun while it could not accept";
    EXPECT_EQ(open_meanwhile, 0u);
    auto answer = std::async(std::launch::async, [&] { return client.read_all(5s); });
    ASSERT_TRUE(main.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(status_of(answer.get()), "HTTP/1.1 200 OK");
}

TEST_F(ConnectorSockets, ListensOnTheLoopbackAddressOnly) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int tried = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
        a.sin_port = htons(connector->port());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i->ifa_name;
        ::close(fd);
        ++tried;
    }
    freeifaddrs(list);
    if (tried == 0) GTEST_SKIP() << "this machine has no IPv4 address besides the loopback one";
}

TEST_F(ConnectorSockets, TakenPortLeavesTheConnectorOffAndSaysSo) {
    ConnectorConfig config;
    config.port = connector->port();  // held by the connector of the fixture
    Connector second(host, config);
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.listening());
    Log::flush();
    std::ifstream in(globals().logFile);
    std::stringstream text;
    text << in.rdbuf();
    const std::string want = "  connector: port " + std::to_string(config.port) +
                             " not available (Address already in use) - without it\n";
    EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("  connector: listening on 127.0.0.1:" + std::to_string(config.port) + "\n"),
              std::string::npos);
    EXPECT_EQ(text.str().find("talvora_"), std::string::npos) << "requests are never logged";
    EXPECT_EQ(text.str().find(kSocketToken), std::string::npos) << "nor is the token";
}

TEST_F(ConnectorSockets, StopClosesWaitingConnections) {
    host.front->behave = [](const test::PageCall&, std::function<void(PageAnswer)>) {};  // never answers
    const uint16_t port = connector->port();
    auto waiting = std::async(std::launch::async, [port] {
        RawClient c(port);
        c.send("GET /api/talvora/status HTTP/1.1\r\n" + kSocketAuth + "\r\n");
        return c.read_all(10s);
    });
    ASSERT_TRUE(main.run_until([&] { return host.front->call_count() == 1; }));
    connector->stop();
    EXPECT_FALSE(connector->listening());
    const auto e = waiting.get();
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.received, "");
    EXPECT_FALSE(RawClient(port).connected());
}

struct Usage {
    long rss_kib = 0;
    long threads = 0;
};

Usage usage() {
    std::ifstream in("/proc/self/status");
    Usage u;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    }
    return u;
}

// A thousand connections that send two bytes and then nothing, from any local account (no token
// needed): the connector keeps a fixed number open, costs no thread per connection and almost no
// memory, serves a good client meanwhile, and is back where it started once they are gone.
TEST_F(ConnectorSockets, AThousandIdleConnectionsCostNeitherThreadsNorMemory) {
    constexpr int kIdle = 1000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2 * kIdle + 200) GTEST_SKIP() << "this process may not open " << 2 * kIdle << " descriptors";
    const rlim_t was = files.rlim_cur;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * kIdle + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    // The connector as the application runs it: its own limits and deadlines.
    connector.reset();
    ConnectorConfig config;
    config.port = 0;
    config.token = kSocketToken;
    connector = std::make_unique<Connector>(host, config);
    ASSERT_TRUE(connector->start());
    const uint16_t port = connector->port();
    auto settle = [&] {
        for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(10ms);
    };

    const Usage before = usage();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->connected()) << i;
        idle.back()->send("GE");
    }
    settle();
    const Usage during = usage();
    const size_t open_during = connector->connections();

    const auto good = send_and_read("GET /api/talvora/status HTTP/1.1\r\n" + kSocketAuth + "\r\n", false);
    EXPECT_EQ(status_of(good), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(good), (Dict{{"ok", true}, {"open", false}, {"name", ""}}));

    idle.clear();
    for (int i = 0; i < 300 && connector->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    settle();
    const Usage after = usage();
    files.rlim_cur = was;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::cout << "RSS KiB before/during/after " << kIdle << " idle connections: " << before.rss_kib << " / "
              << during.rss_kib << " / " << after.rss_kib << "; threads " << before.threads << " / " << during.threads
              << " / " << after.threads << "; open at once " << open_during << "\n";
    EXPECT_LE(open_during, config.max_connections);
    EXPECT_EQ(connector->connections(), 0u);
    EXPECT_LE(during.threads, before.threads);
    EXPECT_LE(after.threads, before.threads + 1);  // the good client's helper thread may linger
    EXPECT_LT(during.rss_kib - before.rss_kib, 16 * 1024);
    EXPECT_LT(after.rss_kib - before.rss_kib, 16 * 1024);
}

}  // namespace
}  // namespace talvora
