// The connector's checks, routes, forwarding into the page and the open-file tool, against a fake page
// host on a main queue with a virtual clock.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>

#include "app/shell/connector/fake_page_host.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "support/temp_dir.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What came back for one request. count tells no answer (0) from a repeated one (2 or more), which
// the status alone could not show.
struct Response {
    int count = 0;
    int status = 0;
    std::string raw;
    Dict body;
};

// Splits a raw answer. "HTTP/1.1 " is 9 characters long, so the three digits of the status start
// at offset 9, and the JSON body starts 4 bytes after the start of the blank line's "\r\n\r\n".
void read_response(Response& r, const std::string& bytes) {
    ++r.count;
    r.raw = bytes;
    r.status = std::stoi(bytes.substr(9, 3));
    const size_t at = bytes.find("\r\n\r\n");
    r.body = parse_json(bytes.substr(at + 4));
}

// Each header line passed in must bring its own "\r\n"; the last "\r\n" added here is the empty
// line that ends the head.
std::string get(const std::string& path, const std::string& headers = "Host: 127.0.0.1:3927\r\n") {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

// Passing headers replaces both defaults, so a case that gives only Content-Type sends no Host at
// all. Content-Length is worked out here and must not be passed in.
std::string post(const std::string& body, const std::string& headers = "Host: localhost\r\nContent-Type: application/json\r\n",
                 const std::string& path = "/api/talvora/call") {
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// `bytes` with the token's header after the request line.
std::string signed_request(const std::string& bytes) {
    // The header goes in right after the first "\r\n", ahead of the test's own headers, so the
    // rest of the request stays byte for byte as written.
    const size_t line = bytes.find("\r\n");
    return bytes.substr(0, line + 2) + "Authorization: Bearer " + kToken + "\r\n" + bytes.substr(line + 2);
}

ConnectorConfig with_token() {
    ConnectorConfig c;
    c.token = kToken;
    return c;
}

class ConnectorRoutes : public ::testing::Test {
protected:
    // Sends the request with the token.
    std::shared_ptr<Response> send(const std::string& bytes) { return send_as_is(signed_request(bytes)); }
    // Parses the bytes and hands the request straight to the connector, without a socket.
    // run_pending only runs what is due now; answers that need time to pass arrive when the test
    // advances the clock, which is why the callback shares ownership of r.
    std::shared_ptr<Response> send_as_is(const std::string& bytes) {
        const auto req = connector::parse_request(bytes);
        EXPECT_TRUE(req) << bytes;
        auto r = std::make_shared<Response>();
        // An unparsable request comes back with count 0, so the caller's check of the count fails
        // as well.
        if (!req) return r;
        connector.handle(*req, [r](std::string b) { read_response(*r, b); });
        main.run_pending();
        return r;
    }
    // Goes past the HTTP checks and routes to test the asking of the page by itself. The answer is
    // a table, not bytes, so status and raw stay unset.
    std::shared_ptr<Response> ask(const std::string& name, std::chrono::milliseconds wait = 180s) {
        auto r = std::make_shared<Response>();
        connector.ask(name, Dict::object(), wait, [r](Dict t) {
            ++r->count;
            r->body = std::move(t);
        });
        main.run_pending();
        return r;
    }

    // The order matters: connector is built from host and must be destroyed before it, and both go
    // before the queue. The member connector does not get in the way of connector::parse_request,
    // as a name before "::" is looked up among namespaces and types only.
    platform::FakeMainQueue main;
    test::FakeHost host;
    Connector connector{host, with_token()};
};

TEST_F(ConnectorRoutes, HostCheck) {
    struct Case {
        std::string headers;
        int status;
        std::string error;  // empty: the page's status came back
    };
    const std::vector<Case> cases = {
        {"", 200, ""},
        {"Host: 127.0.0.1\r\n", 200, ""},
        {"Host: 127.0.0.1:3927\r\n", 200, ""},
        {"Host: localhost\r\n", 200, ""},
        {"Host: LOCALHOST:3927\r\n", 200, ""},
        {"Host: 127.0.0.1:8080\r\n", 403, "Only programs on this computer may use TALVORA (Host 127.0.0.1:8080 refused)"},
        {"Host: Evil.Example:3927\r\n", 403, "Only programs on this computer may use TALVORA (Host Evil.Example:3927 refused)"},
        {"Host: \r\n", 403, "Only programs on this computer may use TALVORA (Host  refused)"},
        {"Host: [::1]:3927\r\n", 403, "Only programs on this computer may use TALVORA (Host [::1]:3927 refused)"},
        {"Host: localhost.:3927\r\n", 403, "Only programs on this computer may use TALVORA (Host localhost.:3927 refused)"},
        // Checked before the Origin header.
        {"Host: example.com\r\nOrigin: http://example.com\r\n", 403,
         "Only programs on this computer may use TALVORA (Host example.com refused)"},
    };
    for (const auto& c : cases) {
        const auto r = send(get("/api/talvora/status", c.headers));
        ASSERT_EQ(r->count, 1) << c.headers;
        EXPECT_EQ(r->status, c.status) << c.headers;
        if (c.error.empty()) {
            EXPECT_EQ(r->body, (Dict{{"ok", true}, {"open", false}, {"name", ""}})) << c.headers;
        } else {
            EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", c.error}})) << c.headers;
        }
    }
    // The count runs over the whole table: the first five cases pass and the other six add
    // nothing.
    EXPECT_EQ(host.front->call_count(), 5u);  // refused requests never reach the page
}

TEST_F(ConnectorRoutes, AnyOriginIsRefused) {
    // The header's presence alone is enough: the connector's own address, "null", an empty value
    // and a name in capitals are all refused.
    for (const char* origin : {"Origin: http://127.0.0.1:3927\r\n", "Origin: null\r\n", "Origin:\r\n", "ORIGIN: x\r\n"}) {
        const auto r = send(get("/api/talvora/status", std::string("Host: localhost\r\n") + origin));
        EXPECT_EQ(r->status, 403) << origin;
        EXPECT_EQ(r->body["error"], "Web pages may not use TALVORA") << origin;
        // This request has the right Content-Type and no Host, so the 403 can only come from the
        // Origin check.
        const auto c = send(post("{}", std::string("Content-Type: application/json\r\n") + origin));
        EXPECT_EQ(c->status, 403) << origin;
    }
    EXPECT_EQ(host.front->call_count(), 0u);
}

TEST_F(ConnectorRoutes, Routes) {
    struct Case {
        std::string request;
        int status;
        std::string tool;   // the tool the page was asked for; empty: none
        std::string error;  // the connector's own error; empty: the page's answer
    };
    // A wrong route is answered with status 200 and ok false; only a wrong Content-Type in this
    // table gives 403.
    const std::string usage = "Use GET /api/talvora/status or POST /api/talvora/call {name, input}";
    const std::string no_json = "Send JSON (Content-Type: application/json)";
    const std::string call = R"({"name":"talvora_echo","input":{"a":1}})";
    // The query is cut off and the path is percent-decoded before it is compared: %73 is "s", so
    // the second case is the status route. After that the match is exact. A lower-case method, a
    // trailing slash or "/API" gets the usage sentence.
    const std::vector<Case> cases = {
        {get("/api/talvora/status?verbose=1"), 200, "talvora_status", ""},
        {get("/api/talvora/%73tatus"), 200, "talvora_status", ""},
        {"get /api/talvora/status HTTP/1.1\r\n\r\n", 200, "", usage},
        {"POST /api/talvora/status HTTP/1.1\r\n\r\n", 200, "", usage},
        {get("/api/talvora/status/"), 200, "", usage},
        {get("/"), 200, "", usage},
        {get("/api/talvora/call"), 200, "", usage},
        {"HEAD /api/talvora/status HTTP/1.1\r\n\r\n", 200, "", usage},
        {post(call), 200, "talvora_echo", ""},
        {post(call, "Content-Type: APPLICATION/JSON\r\n"), 200, "talvora_echo", ""},
        {post(call, "Content-Type: application/json; charset=utf-8\r\n"), 200, "talvora_echo", ""},
        {post(call, "Content-Type: application/jsonx\r\n"), 200, "talvora_echo", ""},  // a prefix test
        {post(call, ""), 403, "", no_json},
        {post(call, "Content-Type: text/plain\r\n"), 403, "", no_json},
        {post(call, "Content-Type:  application/x-www-form-urlencoded\r\n"), 403, "", no_json},
        {post(call, "Content-Type: application/json\r\n", "/api/talvora/call/"), 200, "", usage},
        {post(call, "Content-Type: application/json\r\n", "/API/talvora/call"), 200, "", usage},
    };
    for (const auto& c : cases) {
        // The page's count keeps growing from case to case, so each one is compared with the count
        // just before it.
        const size_t before = host.front->call_count();
        const auto r = send(c.request);
        ASSERT_EQ(r->count, 1) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        if (c.tool.empty()) {
            EXPECT_EQ(host.front->call_count(), before) << c.request;
            EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", c.error}})) << c.request;
        } else {
            ASSERT_EQ(host.front->call_count(), before + 1) << c.request;
            EXPECT_EQ(host.front->last_call().name, c.tool) << c.request;
            // The script is the same for each tool. The tool's name and input travel beside it and
            // are not written into its text.
            EXPECT_EQ(host.front->last_call().body, connector::kPageScript);
            EXPECT_EQ(r->body["ok"], true) << c.request;
        }
    }
    // The cases after the "jsonx" one were refused, so the last call the page saw is still that
    // one, with the input of the call above.
    EXPECT_EQ(host.front->last_call().input, (Dict{{"a", 1}}));
}

TEST_F(ConnectorRoutes, CallBodyNameAndInput) {
    const std::string not_json = "The request is not JSON: send {\"name\": tool, \"input\": {...}}";
    const std::string no_name = "The request names no tool: send {\"name\": tool, \"input\": {...}}";
    const std::string too_deep =
        "The request nests arrays and objects deeper than 256 levels: send a flatter {\"name\": tool, \"input\": {...}}";
    // {"name":"t","input":{"k":[[…]]}} with `arrays` arrays: the body nests arrays + 2 levels.
    auto nested = [](size_t arrays) {
        // The outer object and the input object add the two levels: 254 arrays make 256 levels,
        // which is still allowed, and 255 make 257, which is refused.
        return R"({"name":"t","input":{"k":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    // Starts with one empty array and wraps it 253 times, which gives the 254 levels that
    // nested(254) is expected to parse to.
    Dict deepest = Dict::array();
    for (int i = 1; i < 254; ++i) deepest = Dict::array({deepest});
    struct Case {
        std::string body;
        std::string name;   // empty: refused with `error`, the page not asked
        Dict input;
        std::string error;
    };
    // A body that parses but is not an object, such as an array, gets the same sentence as broken
    // JSON. A name must be non-empty text, while an input of the wrong type or none at all simply
    // becomes an empty object. The last case is not even closed JSON, yet its answer is about
    // depth, so the depth is checked before the parse.
    const std::vector<Case> cases = {
        {"not json", "", Dict(), not_json},
        {"{\"name\":\"t\"", "", Dict(), not_json},
        {"[\"talvora_echo\"]", "", Dict(), not_json},
        {"", "", Dict(), not_json},
        {"{}", "", Dict(), no_name},
        {R"({"name":7,"input":[1]})", "", Dict(), no_name},
        {R"({"name":""})", "", Dict(), no_name},
        {R"({"name":"t","input":"x"})", "t", Dict::object(), ""},
        {R"({"name":"t"})", "t", Dict::object(), ""},
        {R"({"name":"t","input":{"k":[1,{"z":null}]}})", "t", Dict{{"k", Dict::array({1, Dict{{"z", nullptr}}})}}, ""},
        {nested(254), "t", Dict{{"k", deepest}}, ""},
        {nested(255), "", Dict(), too_deep},
        // 100,000 levels (200 KB): refused before anything parses or writes it.
        {nested(100000), "", Dict(), too_deep},
        {R"({"name":"t","input":)" + std::string(100000, '{'), "", Dict(), too_deep},
    };
    for (const auto& c : cases) {
        const size_t before = host.front->call_count();
        const auto r = send(post(c.body));
        // Some bodies are 200,000 characters long, so failure messages show only the first 80.
        const std::string shown = c.body.substr(0, 80);
        if (c.name.empty()) {
            EXPECT_EQ(r->status, 400) << shown;
            EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", c.error}})) << shown;
            EXPECT_EQ(host.front->call_count(), before) << shown;
            continue;
        }
        EXPECT_EQ(r->status, 200) << shown;
        EXPECT_EQ(host.front->last_call().name, c.name) << shown;
        EXPECT_EQ(host.front->last_call().input, c.input) << shown;
    }
}

// The token is checked after Host and Origin (their refusals keep their sentences) and before the routes.
TEST_F(ConnectorRoutes, RequestsWithoutTheTokenAreRefused) {
    const std::string refused =
        "TALVORA's connector token is missing or wrong: send \"Authorization: Bearer\" with the token from its "
        "connector-token file";
    struct Case {
        std::string auth;  // the Authorization header line, or none
        int status;
    };
    // The refused values are each wrong in one way: no header, an empty value, no scheme, another
    // scheme, 63 digits, 65 digits, and 64 digits that are not the token. The length cases make
    // sure that neither a prefix of the token nor the token with something after it is taken.
    const std::vector<Case> cases = {
        {"", 401},
        {"Authorization: \r\n", 401},
        {"Authorization: " + kToken + "\r\n", 401},
        {"Authorization: Basic " + kToken + "\r\n", 401},
        {"Authorization: Bearer " + kToken.substr(0, 63) + "\r\n", 401},
        {"Authorization: Bearer " + kToken + "0\r\n", 401},
        {"Authorization: Bearer " + std::string(64, '0') + "\r\n", 401},
        {"Authorization: Bearer " + kToken + "\r\n", 200},
        {"authorization:  Bearer " + kToken + " \r\n", 200},  // names are any case; values are trimmed
    };
    for (const auto& c : cases) {
        // Each value is tried on the status route, the call route and a path that does not exist.
        // A 401 on the last shows that an unsigned program cannot even learn which routes there
        // are.
        for (const std::string& request :
             {get("/api/talvora/status", "Host: 127.0.0.1\r\n" + c.auth), post("{\"name\":\"x\"}", "Content-Type: application/json\r\n" + c.auth),
              get("/elsewhere", c.auth)}) {
            const auto r = send_as_is(request);
            ASSERT_EQ(r->count, 1) << request;
            EXPECT_EQ(r->status, c.status) << request;
            if (c.status == 401) {
                EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", refused}})) << request;
                // HTTP wants a 401 to name the accepted scheme in this header. The parsed body
                // does not hold headers, so the raw bytes are searched.
                EXPECT_NE(r->raw.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(host.front->call_count(), 4u);  // the two signed cases' status and call
    EXPECT_EQ(send_as_is(get("/api/talvora/status", "Host: example.com\r\n"))->status, 403);
    EXPECT_EQ(send_as_is(get("/api/talvora/status", "Origin: null\r\n"))->status, 403);
    // A connector without a token lets nothing through.
    Connector bare(host);
    // The request carries a full and well-formed token, but bare was given none to compare it
    // with. An unset token must refuse everybody, not match anything.
    auto r = std::make_shared<Response>();
    bare.handle(*connector::parse_request(signed_request(get("/api/talvora/status"))),
                [r](std::string b) { read_response(*r, b); });
    main.run_pending();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(host.front->call_count(), 4u);
}

// The challenge a client sends before it trusts the server with the token: answered without the token,
// after the Host and Origin checks, with the proof Python's hmac module gives
// (tools/gen_connector_proof_golden.py).
TEST_F(ConnectorRoutes, ChallengeIsAnsweredWithTheProofOfTheToken) {
    // The proof is a constant worked out by another implementation, so a mistake in the
    // connector's own code cannot confirm itself.
    const std::string challenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string golden = "1475588fca05d182aed9ce7895c4b5f7f3edb7d1ed1465c4b578c8294585794d";
    const std::string no_challenge = "Send X-Talvora-Challenge with 64 hexadecimal digits";
    std::string upper = challenge;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast. The
    // capitals must lead to the same proof as the small letters.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string request;
        int status;
        Dict body;
    };
    // The last two cases part the two rules: substr(1) leaves 63 digits, one too few, and adding
    // "g" restores the length with a character that is not hexadecimal.
    const std::vector<Case> cases = {
        {get("/api/talvora/hello", "X-Talvora-Challenge: " + challenge + "\r\n"), 200, Dict{{"ok", true}, {"proof", golden}}},
        {get("/api/talvora/hello?x=1", "x-talvora-challenge: " + upper + "\r\n"), 200,
         Dict{{"ok", true}, {"proof", golden}}},
        {get("/api/talvora/hello"), 400, Dict{{"ok", false}, {"error", no_challenge}}},
        {get("/api/talvora/hello", "X-Talvora-Challenge: " + challenge.substr(1) + "\r\n"), 400,
         Dict{{"ok", false}, {"error", no_challenge}}},
        {get("/api/talvora/hello", "X-Talvora-Challenge: " + challenge.substr(1) + "g\r\n"), 400,
         Dict{{"ok", false}, {"error", no_challenge}}},
    };
    for (const auto& c : cases) {
        const auto r = send_as_is(c.request);
        ASSERT_EQ(r->count, 1) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
    }
    // Being free of the token does not free the route from the other checks: a correct challenge
    // with a foreign Host or any Origin is still refused.
    EXPECT_EQ(send_as_is(get("/api/talvora/hello", "Host: example.com\r\nX-Talvora-Challenge: " + challenge + "\r\n"))->status, 403);
    EXPECT_EQ(send_as_is(get("/api/talvora/hello", "Origin: null\r\nX-Talvora-Challenge: " + challenge + "\r\n"))->status, 403);
    // Only that route goes without the token; a connector without one proves nothing.
    EXPECT_EQ(send_as_is(post("{}", "Content-Type: application/json\r\n", "/api/talvora/hello"))->status, 401);
    // Without a token there is no key to prove, so the answer is the ordinary 401 and not a proof
    // made with an empty key.
    Connector bare(host);
    auto r = std::make_shared<Response>();
    bare.handle(*connector::parse_request(get("/api/talvora/hello", "X-Talvora-Challenge: " + challenge + "\r\n")),
                [r](std::string b) { read_response(*r, b); });
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(host.front->call_count(), 0u);
}

// A relative place to save has no meaning for a program outside our folders: refused at once, before the
// page is asked; "~" is expanded for the page.
TEST_F(ConnectorRoutes, SaveWithARelativePathIsRefusedAtOnce) {
    // "~" is replaced with the home folder from the globals, so a fixed one makes the expected
    // paths known. Nothing is written there, as the fake page only records the call.
    GlobalsSource s;
    s.home = "/home/someone";
    init_globals(s);
    struct Case {
        Dict input;
        std::string refused;  // the quoted path; empty: forwarded
        Dict forwarded;
    };
    // Both "path" and "dir" are checked, so a full path does not excuse the relative dir in the
    // fifth case. Spaces around a path are dropped before it is judged and quoted. "name" is not a
    // place and is not checked, and an empty path is passed on like a missing one.
    const std::vector<Case> cases = {
        {Dict{{"path", "x.png"}}, "x.png", Dict()},
        {Dict{{"path", " ./out/x.png "}}, "./out/x.png", Dict()},
        {Dict{{"path", "../x.jpg"}}, "../x.jpg", Dict()},
        {Dict{{"dir", "pictures"}, {"name", "x"}}, "pictures", Dict()},
        {Dict{{"path", "/tmp/x.png"}, {"dir", "rel"}}, "rel", Dict()},
        {Dict{{"path", "/tmp/x.png"}}, "", Dict{{"path", "/tmp/x.png"}}},
        {Dict{{"path", "~/x.png"}}, "", Dict{{"path", "/home/someone/x.png"}}},
        {Dict{{"dir", "~"}, {"format", "jpeg"}}, "", Dict{{"dir", "/home/someone"}, {"format", "jpeg"}}},
        {Dict{{"format", "png"}}, "", Dict{{"format", "png"}}},  // the page's own default place
        {Dict{{"path", ""}}, "", Dict{{"path", ""}}},
    };
    for (const auto& c : cases) {
        const size_t before = host.front->call_count();
        // The body is written by dump and not by hand, so that quoting and escaping are right for
        // whatever the case holds.
        const auto r = send(post(Dict{{"name", "talvora_save"}, {"input", c.input}}.dump()));
        ASSERT_EQ(r->count, 1) << c.input;
        EXPECT_EQ(r->status, 200);
        if (!c.refused.empty()) {
            EXPECT_EQ(r->body, (Dict{{"ok", false},
                                     {"error", "talvora_save needs a full path, starting with / or ~ (\"" + c.refused +
                                                   "\" is relative)"}}))
                << c.input;
            EXPECT_EQ(host.front->call_count(), before) << c.input;
        } else {
            // Stops here if the page was not asked, since last_call would then belong to an
            // earlier case.
            ASSERT_EQ(host.front->call_count(), before + 1) << c.input;
            EXPECT_EQ(host.front->last_call().input, c.forwarded);
        }
    }
}

// The wait a call gets: the page never answers, and the time-out answer comes exactly at the wait.
TEST_F(ConnectorRoutes, WaitsByToolName) {
    // The page takes each call and drops the callback, so the only thing that can end a call is
    // its time-out.
    host.front->behave = [](const test::PageCall&, std::function<void(PageAnswer)>) {};
    struct Case {
        std::string request;
        std::chrono::milliseconds wait;
    };
    // Status calls get 20 seconds. A call whose tool name contains "prompt" or "generative" gets
    // 900, and the others 180. The match may fall anywhere in the name, as "promptly" shows, but
    // the case must fit: "talvora_Prompt" gets the ordinary 180.
    const std::vector<Case> cases = {
        {get("/api/talvora/status"), 20s},
        {post(R"({"name":"talvora_list_layers"})"), 180s},
        {post(R"({"name":"talvora_draw_prompt"})"), 900s},
        {post(R"({"name":"promptly"})"), 900s},
        {post(R"({"name":"talvora_generative_fill"})"), 900s},
        {post(R"({"name":"talvora_Prompt"})"), 180s},
        {post(R"({"name":"talvora_GENERATIVE"})"), 180s},
        {post(R"({"name":"talvora_save"})"), 180s},
    };
    for (const auto& c : cases) {
        const auto r = send(c.request);
        // One millisecond before the wait there must be no answer, and on the wait itself exactly
        // one, which pins the time from both sides.
        main.advance(c.wait - 1ms);
        EXPECT_EQ(r->count, 0) << c.request;
        main.advance(1ms);
        ASSERT_EQ(r->count, 1) << c.request;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, (Dict{{"ok", false},
                                 {"error", "TALVORA did not finish in time - it may still be working; ask "
                                           "talvora_status again"}}));
        main.advance(20s);  // let the pending retries of nothing run out
    }
}

// Compares whole answers byte by byte, as clients see them. Content-Length counts the body alone:
// {"ok":true} is 11 bytes.
TEST(ConnectorAnswer, Bytes) {
    EXPECT_EQ(connector::answer(200, Dict{{"ok", true}}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"ok\":true}");
    const std::string refused = connector::answer(403, connector::error("Web pages may not use TALVORA"));
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 403 Forbidden");
    for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
             {400, "HTTP/1.1 400 Bad Request"}, {401, "HTTP/1.1 401 Unauthorized"}}) {
        const std::string a = connector::answer(status, connector::error("x"));
        EXPECT_EQ(a.substr(0, a.find("\r\n")), line);
        // The challenge header belongs to 401 alone, so the 400 answer is checked for its absence.
        EXPECT_EQ(a.find("WWW-Authenticate") != std::string::npos, status == 401);
    }
    // The table around the text takes 23 bytes and the sentence 29, which makes 52.
    EXPECT_NE(refused.find("Content-Length: 52\r\n"), std::string::npos);
    // An empty object must still be sent as "{}". The last 6 bytes are the 4 of the blank line and
    // these 2.
    EXPECT_EQ(connector::answer(200, Dict::object()).substr(connector::answer(200, Dict::object()).size() - 6),
              "\r\n\r\n{}");
    // A table that cannot be written keeps its status and gets the fixed 62-byte body.
    const std::string bad = connector::answer(403, Dict{{"name", "\xff"}});
    // The byte 0xff cannot occur in UTF-8 text, so the table above has no JSON form. The answer
    // must still be whole, with a length that fits the replaced body, or the client would wait for
    // bytes that do not come or cut the text short.
    const std::string fallback = R"({"ok":false,"error":"The answer could not be written as JSON"})";
    EXPECT_EQ(fallback.size(), 62u);
    EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 403");
    EXPECT_EQ(bad.substr(bad.size() - 62), fallback);
    EXPECT_NE(bad.find("Content-Length: 62\r\n"), std::string::npos);
    // JSON has no way to write a NaN, so a number can lead to the fallback just as bad text does.
    const std::string nan = connector::answer(200, Dict{{"x", std::nan("")}});
    EXPECT_EQ(nan.substr(nan.size() - 62), fallback);
}

TEST_F(ConnectorRoutes, PageAnswerThatCannotBeWrittenGetsTheFallbackBody) {
    // 0xc3 opens a two-byte UTF-8 character and the second byte is missing. The page's own "ok" is
    // lost with the rest of its table, so the client reads ok false even though the page reported
    // success.
    host.front->behave = [](const test::PageCall&, std::function<void(PageAnswer)> done) {
        PageAnswer a;
        a.value = Dict{{"ok", true}, {"name", "bad \xc3"}};
        done(a);
    };
    const auto r = send(post(R"({"name":"x"})"));
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", "The answer could not be written as JSON"}}));
}

TEST_F(ConnectorRoutes, NotReadyPageIsAskedAgainEveryQuarterSecond) {
    // The count is lowered after each comparison: calls one to three see 3, 2 and 1 and answer
    // notReady, and the fourth sees 0 and answers properly.
    int unready = 3;
    host.front->behave = [&](const test::PageCall&, std::function<void(PageAnswer)> done) {
        PageAnswer a;
        a.value = unready-- > 0 ? Dict{{"ok", false}, {"notReady", true}} : Dict{{"ok", true}, {"done", 1}};
        done(a);
    };
    const auto r = ask("t");
    EXPECT_EQ(host.front->call_count(), 1u);
    // The attempts fall at 0, 250, 500 and 750 ms. At 749 ms three have been made, and the next
    // millisecond brings the fourth with its answer.
    main.advance(749ms);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(host.front->call_count(), 3u);
    main.advance(1ms);
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(r->body, (Dict{{"ok", true}, {"done", 1}}));
    EXPECT_EQ(host.front->call_count(), 4u);
}

// A page that stays unready and a script that fails are both tried again, on the same schedule.
// They differ in the end: the unready answer is handed on as it is, with its "why", while a
// failure is wrapped in the connector's own sentence.
TEST_F(ConnectorRoutes, GiveUpAfterFortyOneAttempts) {
    struct Case {
        const char* what;
        PageAnswer answer;
        Dict want;
    };
    PageAnswer unready;
    unready.value = Dict{{"ok", false}, {"notReady", true}, {"why", "loading"}};
    PageAnswer failing;
    failing.failed = true;
    failing.error = "ReferenceError: Can't find variable: Yusk";
    const std::vector<Case> cases = {
        {"stays unready", unready, unready.value},
        {"evaluation fails", failing,
         Dict{{"ok", false}, {"error", "The page did not answer (ReferenceError: Can't find variable: Yusk)"}}},
    };
    for (const auto& c : cases) {
        // Each case gets a page of its own, so its call count starts at 0. The local pointer keeps
        // it at hand for the count at the end.
        auto page = std::make_shared<test::FakePage>();
        page->behave = [a = c.answer](const test::PageCall&, std::function<void(PageAnswer)> done) { done(a); };
        host.front = page;
        // The wait of 900 seconds is far longer than the attempts take, so the time-out cannot be
        // what ends the call.
        const auto r = ask("t", 900s);
        // The first attempt is made at once and 40 more follow at 250 ms each, so the last one
        // falls at exactly 10 seconds.
        main.advance(40 * 250ms - 1ms);
        EXPECT_EQ(r->count, 0) << c.what;
        main.advance(1ms);
        ASSERT_EQ(r->count, 1) << c.what;
        EXPECT_EQ(r->body, c.want) << c.what;
        // Leaves plenty of time for a 42nd attempt or a second answer, neither of which may come.
        main.advance(60s);
        EXPECT_EQ(page->call_count(), 41u) << c.what;
        EXPECT_EQ(r->count, 1) << c.what;
    }
}

TEST_F(ConnectorRoutes, AnswerThatIsNotAnObject) {
    // An answer of the wrong kind is final: unlike notReady it is not tried again, so the reply is
    // there without the clock being moved.
    for (const Dict& value : {Dict(nullptr), Dict(3), Dict("text"), Dict::array({1})}) {
        host.front->behave = [value](const test::PageCall&, std::function<void(PageAnswer)> done) {
            PageAnswer a;
            a.value = value;
            done(a);
        };
        const auto r = ask("t");
        ASSERT_EQ(r->count, 1) << value;
        EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", "No answer from the page"}})) << value;
    }
}

TEST_F(ConnectorRoutes, LateAnswerAfterTheTimeOutIsDropped) {
    std::function<void(PageAnswer)> later;
    // Keeps the callback, so that the test can answer for the page after the connector has given
    // up.
    host.front->behave = [&](const test::PageCall&, std::function<void(PageAnswer)> done) { later = std::move(done); };
    const auto r = send(get("/api/talvora/status"));
    main.advance(20s);
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(r->body["error"],
              "TALVORA did not finish in time - it may still be working; ask talvora_status again");
    PageAnswer a;
    a.value = Dict{{"ok", true}, {"open", true}};
    // The page can finish long after the client was told of the time-out. The callback must still
    // be callable then, but it must not send a second answer on a connection that has had its one.
    later(a);
    main.run_pending();
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->body["ok"], false);
}

TEST_F(ConnectorRoutes, WithoutAnEditorACallOpensOneAndWaitsForItsPage) {
    // Without a front page the host has to open an editor. The hook sets the new page's behaviour
    // before the connector first asks it.
    host.front = nullptr;
    host.on_new_editor = [](test::FakePage& page) {
        // The new page's scripts load after two attempts.
        auto attempts = std::make_shared<int>(0);
        // The counter is shared and not a local captured by reference, because the page keeps this
        // function long after the hook has returned.
        page.behave = [attempts](const test::PageCall& call, std::function<void(PageAnswer)> done) {
            PageAnswer a;
            if ((*attempts)++ < 2) a.value = Dict{{"ok", false}, {"notReady", true}};
            else a.value = Dict{{"ok", true}, {"tool", call.name}};
            done(a);
        };
    };
    const auto r = send(post(R"({"name":"talvora_list_layers"})"));
    EXPECT_EQ(host.editors_opened, 1);
    // Two unready answers cost two waits of 250 ms, so the third attempt, at 500 ms, brings the
    // tool's answer.
    main.advance(500ms);
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(r->body, (Dict{{"ok", true}, {"tool", "talvora_list_layers"}}));
    const auto again = send(get("/api/talvora/status"));
    EXPECT_EQ(host.editors_opened, 1);  // the new editor is the front one now
}

// Adds a temporary home with real files, because the open-file tool looks at the disk before it
// asks the host for anything. The HTTP helpers, host and clock come from the routes fixture.
class ConnectorOpenFile : public ConnectorRoutes {
protected:
    void SetUp() override {
        home = sd_test::temp_dir("connector-open");
        GlobalsSource s;
        s.home = home.string();
        init_globals(s);
        // A folder with a picture's name, to show that the extension alone is not enough. The call
        // also makes "pics", which must exist before the files below can be created in it.
        fs::create_directories(home / "pics" / "folder.png");
        for (const char* f : {"pics/cat.PNG", "pics/notes.txt", "pics/README", "pics/.png"}) std::ofstream(home / f) << "x";
    }
    void TearDown() override {
        Log::flush();  // the log queue may still be writing under the home folder
        fs::remove_all(home);
    }

    // Sends the tool call as a client would. The status checks that follow an opening are timed,
    // so count usually stays 0 until the test advances the clock.
    std::shared_ptr<Response> open(const std::string& path) {
        return send(post(Dict{{"name", "talvora_open_file"}, {"input", Dict{{"path", path}}}}.dump()));
    }

    fs::path home;
};

TEST_F(ConnectorOpenFile, Refusals) {
    const std::string h = home.string();
    // Existence is checked before the kind of file. The sentence shows the path trimmed but with
    // its "~" unexpanded, as the caller wrote it. "pics/cat.PNG" does exist under the home folder,
    // yet a relative path is not looked up there. ".png" is a name that starts with a dot and so
    // has no extension, which gives the same "(.)" as README.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "No such file: "},
        {"   ", "No such file: "},
        {"pics/cat.PNG", "No such file: pics/cat.PNG"},
        {h + "/pics/missing.png", "No such file: " + h + "/pics/missing.png"},
        {"~/pics/missing.png", "No such file: ~/pics/missing.png"},
        {" \t~/pics/folder.png ", "No such file: ~/pics/folder.png"},
        {"~/pics/notes.txt", "Not a picture file TALVORA opens (.txt)"},
        {h + "/pics/README", "Not a picture file TALVORA opens (.)"},
        {h + "/pics/.png", "Not a picture file TALVORA opens (.)"},
    };
    for (const auto& [path, error] : cases) {
        const auto r = open(path);
        ASSERT_EQ(r->count, 1) << path;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, (Dict{{"ok", false}, {"error", error}})) << path;
    }
    // A path that is not text counts as the empty path.
    const auto r = send(post(R"({"name":"talvora_open_file","input":{"path":5}})"));
    EXPECT_EQ(r->body["error"], "No such file: ");
    // A refusal has to come before any effect: no file went to the host and the page was not asked
    // for its status.
    EXPECT_TRUE(host.opened.empty());
    EXPECT_EQ(host.front->call_count(), 0u);
}

TEST_F(ConnectorOpenFile, OpensAndAnswersOnceThePageShowsIt) {
    // The page shows the picture from its third status call on.
    host.on_open = [this](const fs::path&) {
        // This behaviour is set only once the host is told to open the file, and its counter
        // starts at 0 there, so the calls counted are the checks made after the opening.
        auto calls = std::make_shared<int>(0);
        host.front->behave = [calls](const test::PageCall&, std::function<void(PageAnswer)> done) {
            PageAnswer a;
            // Until the third call the page reports nothing open and another name, so the
            // connector has to go on asking.
            const bool shown = ++*calls >= 3;
            a.value = Dict{{"ok", true}, {"open", shown}, {"name", shown ? "cat.PNG" : "other.png"}};
            done(a);
        };
    };
    const auto r = open(" ~/pics/cat.PNG");
    ASSERT_EQ(host.opened.size(), 1u);
    // The host gets the full path, with the leading space gone and "~" expanded. The extension in
    // capitals is accepted as a picture.
    EXPECT_EQ(host.opened[0], home / "pics/cat.PNG");
    EXPECT_EQ(host.front->call_count(), 0u);
    // The first status check comes 600 ms after the opening and the next ones 400 ms apart: 600,
    // 1000 and 1400 ms. The 800 ms below therefore reach the third check, the first to show the
    // picture.
    main.advance(599ms);
    EXPECT_EQ(host.front->call_count(), 0u);
    main.advance(1ms);
    EXPECT_EQ(host.front->call_count(), 1u);
    EXPECT_EQ(host.front->last_call().name, "talvora_status");
    main.advance(800ms);
    ASSERT_EQ(r->count, 1);
    // The caller receives the page's own status table, not one made up by the connector.
    EXPECT_EQ(r->body, (Dict{{"ok", true}, {"open", true}, {"name", "cat.PNG"}}));
    EXPECT_EQ(host.front->call_count(), 3u);
}

TEST_F(ConnectorOpenFile, GivesTheLastStatusAfterFortyOneChecks) {
    // "open" is true from the start, so only the name keeps the connector waiting: an open picture
    // is not enough, it has to be the one asked for.
    host.front->behave = [](const test::PageCall&, std::function<void(PageAnswer)> done) {
        PageAnswer a;
        a.value = Dict{{"ok", true}, {"open", true}, {"name", 7}};  // a name that is no text never matches
        done(a);
    };
    const auto r = open(home.string() + "/pics/cat.PNG");
    // One check at 600 ms and 40 more at 400 ms each put the last at 16.6 seconds, well inside the
    // 180 seconds that an ordinary call may take.
    main.advance(600ms + 40 * 400ms - 1ms);
    EXPECT_EQ(r->count, 0);
    main.advance(1ms);
    ASSERT_EQ(r->count, 1);
    // When the checks run out, the last status is passed on as it is, so the caller can see what
    // the page really shows.
    EXPECT_EQ(r->body["name"], 7);
    EXPECT_EQ(host.front->call_count(), 41u);
}

TEST_F(ConnectorOpenFile, AFileThatCannotBeOpenedAnswersItsFailure) {
    // With another picture on show, a status check would report ok and open, and the caller could
    // take that for success. The host's failure must therefore end the call by itself.
    host.front->open = true;  // the picture opened before is still shown
    host.front->name = "previous.png";
    host.open_failure = "The picture data could not be read.";
    const auto r = open("~/pics/cat.PNG");
    main.run_pending();
    ASSERT_EQ(r->count, 1);
    // Unlike the "No such file" sentence, this one names the expanded path, the one the host
    // really tried.
    EXPECT_EQ(r->body, (Dict{{"ok", false},
                             {"error", "TALVORA could not open " + (home / "pics/cat.PNG").string() +
                                           ": The picture data could not be read."}}));
    EXPECT_EQ(host.opened.size(), 1u);
    // Far longer than the 16.6 seconds a full round of checks takes, so a check that was still
    // scheduled would show up in the count.
    main.advance(60s);
    EXPECT_EQ(host.front->call_count(), 0u) << "the status of the picture shown before is not asked for";
    EXPECT_EQ(r->count, 1);
}

}  // namespace
}  // namespace talvora
