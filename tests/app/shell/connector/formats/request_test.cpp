// The connector's request parser: when a request is complete, and what its fields hold.
#include <gtest/gtest.h>

#include "shell/connector/request.h"

namespace talvora::connector {
namespace {

TEST(ConnectorRequest, CompletenessAndFields) {
    struct Case {
        const char* what;
        std::string bytes;
        bool complete;
        std::string method, path, body;
    };
    const std::vector<Case> cases = {
        {"head without its empty line", "GET /api/talvora/status HTTP/1.1\r\nHost: localhost\r\n", false, "", "", ""},
        {"bare LF line ends are no empty line", "GET / HTTP/1.1\n\n", false, "", "", ""},
        {"complete GET", "GET /api/talvora/status HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "GET",
         "/api/talvora/status", ""},
        {"method keeps its case", "get /x HTTP/1.1\r\n\r\n", true, "get", "/x", ""},
        {"two words suffice", "POST /api/talvora/call\r\n\r\n", true, "POST", "/api/talvora/call", ""},
        {"extra spaces between words", "GET    /a   HTTP/1.1\r\n\r\n", true, "GET", "/a", ""},
        {"one-word request line is no request", "GET\r\nHost: localhost\r\n\r\n", false, "", "", ""},
        {"empty request line is no request", "\r\n\r\n", false, "", "", ""},
        {"body shorter than Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", false, "", "", ""},
        {"body exactly Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345", true, "POST", "/c",
         "12345"},
        {"bytes after the body are ignored", "POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\n12345", true, "POST",
         "/c", "123"},
        {"no Content-Length: no body", "POST /c HTTP/1.1\r\n\r\n{\"name\":1}", true, "POST", "/c", ""},
        {"Content-Length not an integer counts as 0", "POST /c HTTP/1.1\r\nContent-Length: ten\r\n\r\n", true,
         "POST", "/c", ""},
        {"negative Content-Length counts as 0", "POST /c HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc", true, "POST",
         "/c", ""},
        {"Content-Length past every size counts as 0",
         "POST /c HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, "POST", "/c", ""},
        {"query dropped from the path", "GET /api/talvora/status?x=1#f HTTP/1.1\r\n\r\n", true, "GET",
         "/api/talvora/status", ""},
        {"target that is no URL reference", "GET /a\"b HTTP/1.1\r\n\r\n", true, "GET", "/", ""},
    };
    for (const auto& c : cases) {
        const auto req = parse_request(c.bytes);
        ASSERT_EQ(req.has_value(), c.complete) << c.what;
        if (!req) continue;
        EXPECT_EQ(req->method, c.method) << c.what;
        EXPECT_EQ(req->path, c.path) << c.what;
        EXPECT_EQ(req->body, c.body) << c.what;
    }
}

TEST(ConnectorRequest, HeadersAreLowerCasedTrimmedAndTheLastRepeatWins) {
    const auto req = parse_request(
        "GET / HTTP/1.1\r\nHOST: \t LocalHost:3927 \t\r\nno colon here\r\nX-A: 1\r\nx-a: 2\r\n"
        "Empty:\r\nTime: 10:30:00\r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->headers.at("host"), "LocalHost:3927");
    EXPECT_EQ(req->headers.at("x-a"), "2");
    EXPECT_EQ(req->headers.at("empty"), "");
    EXPECT_EQ(req->headers.at("time"), "10:30:00");  // split at the first colon only
    EXPECT_EQ(req->headers.size(), 4u);
    EXPECT_EQ(req->header("origin"), nullptr);
}

TEST(ConnectorRequest, HeadTextIsRepairedUtf8) {
    const auto req = parse_request("GET / HTTP/1.1\r\nHost: a\xff" "b\xc3\xa9\r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->headers.at("host"), "a\xEF\xBF\xBD" "b\xc3\xa9");
    EXPECT_EQ(utf8_repaired("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut-off sequence
    EXPECT_EQ(utf8_repaired("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_repaired("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(ConnectorRequest, ContentLength) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"0", 0}, {"17", 17}, {"+5", 5}, {"007", 7}, {"", 0}, {" 5", 0}, {"5 ", 0}, {"5x", 0},
        {"-1", 0}, {"0x10", 0}, {"1e3", 0}, {"18446744073709551616", 0}, {"67108865", 67108865},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(content_length(text), want) << '"' << text << '"';
}

TEST(ConnectorRequest, TargetPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/talvora/status", "/api/talvora/status"},
        {"/api/talvora/status?", "/api/talvora/status"},
        {"/api/talvora/%73tatus", "/api/talvora/status"},
        {"/a%20b", "/a b"},
        {"http://127.0.0.1:3927/api/talvora/call?x#y", "/api/talvora/call"},
        {"http://localhost", ""},
        {"//host/p", "/p"},
        {"*", "*"},
        {"relative/p", "relative/p"},
        {"/a%2", "/"},
        {"/a%zz", "/"},
        {"/a b", "/"},
        {"/a<b>", "/"},
        {"/a#b#c", "/"},
        {"/[x]", "/"},
        {"127.0.0.1:3927", "/"},
        {"/caf\xc3\xa9", "/"},
        {"/%ff", "/\xEF\xBF\xBD"},
    };
    for (const auto& [target, want] : cases) EXPECT_EQ(target_path(target), want) << target;
}

TEST(ConnectorRequest, JsonBodyIsAnObjectOrEmpty) {
    Req r;
    r.body = R"({"name":"t","input":{"a":1}})";
    EXPECT_EQ(r.json()["name"], "t");
    for (const char* body : {"", "[1,2]", "\"text\"", "{not json", "3"}) {
        r.body = body;
        EXPECT_EQ(r.json(), Dict::object()) << body;
    }
}

}  // namespace
}  // namespace talvora::connector
