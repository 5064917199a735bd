// The wire format: which lines are jobs, how events are written, and reading lines of any length.
#include "job_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "job_fields.h"

namespace {

TEST(JobProtocol, WhichLinesAreJobs) {
    const struct {
        std::string line;
        bool job;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"[1,2]", false},
        {"42", false},
        {"\"text\"", false},
        {"null", false},
        {"{\"op\":\"warm\"} {}", false},
        {"{\"op\":\"warm\"} x", false},
        {"{\"op\":", false},
        {"{\"a\":\"\xff\xfe\"}", false},  // not UTF-8
        {std::string("{\"a\":1}\0", 8), false},
        {"{}", true},
        {"  {\"op\":\"warm\"}  ", true},
        {"{\"prompt\":\"caf\xc3\xa9\"}", true},
        {std::string(100000, '[') , false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_job_line(c.line).has_value(), c.job) << c.line.substr(0, 40);
        EXPECT_EQ(scan_job_line(c.line).has_value(), c.job) << c.line.substr(0, 40);
    }
}

// The members a queued job is answered by, read without the line's tree: the top-level "op" and
// "id" strings as json_string reads them from the tree (a later duplicate wins, other types read
// as absent, nested ones do not count).
TEST(JobProtocol, HeaderOfAJobLine) {
    const struct {
        std::string line;
        const char* op;
        const char* id;
    } cases[] = {
        {R"({})", "", "job"},
        {R"({"op":"cancel","id":"c1"})", "cancel", "c1"},
        {R"({"id":"","op":""})", "", ""},
        {R"({"x":{"op":"cancel","id":"inner"},"y":[{"id":"z"}]})", "", "job"},
        {R"({"op":"cancel","op":"draw","id":"a","id":7})", "draw", "job"},
        {R"({"op":["cancel"],"id":{"a":1}})", "", "job"},
        {R"({"id":"caf\u00e9","op":"warm","refs":[{},{},[]]})", "warm", "caf\xc3\xa9"},
        {R"({"op":null,"id":true})", "", "job"},
        {R"({"op":"upscale","id":"x","op":1.5})", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto header = scan_job_line(c.line);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->op, c.op);
        EXPECT_EQ(header->id, c.id);
        const auto tree = parse_job_line(c.line);
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(json_string(*tree, "op"), c.op);
        EXPECT_EQ(json_string(*tree, "id", "job"), c.id);
    }
}

TEST(JobProtocol, EventLines) {
    const struct {
        nlohmann::json event;
        const char* line;
    } cases[] = {
        {{{"ev", "load"}, {"name", "draw"}, {"p", 0}}, "{\"ev\":\"load\",\"name\":\"draw\",\"p\":0}\n"},
        {{{"p", 0.5}, {"ev", "load"}}, "{\"ev\":\"load\",\"p\":0.5}\n"},
        {{{"ev", "load"}, {"p", 1.0}}, "{\"ev\":\"load\",\"p\":1.0}\n"},
        {{{"ev", "load"}, {"p", 1.0 / 3.0}}, "{\"ev\":\"load\",\"p\":0.3333333333333333}\n"},
        {{{"s", static_cast<double>(0.1f)}, {"n", 8}, {"id", "j"}, {"i", 1}, {"ev", "step"}},
         "{\"ev\":\"step\",\"i\":1,\"id\":\"j\",\"n\":8,\"s\":0.10000000149011612}\n"},
        {{{"out", "/p/caf\xc3\xa9.png"}, {"ms", int64_t{12}}, {"id", "\xe6\x97\xa5"}, {"ev", "done"}},
         "{\"ev\":\"done\",\"id\":\"\xe6\x97\xa5\",\"ms\":12,\"out\":\"/p/caf\xc3\xa9.png\"}\n"},
        {{{"ev", "error"}, {"id", "a\"b\n"}, {"msg", "stopped"}}, "{\"ev\":\"error\",\"id\":\"a\\\"b\\n\",\"msg\":\"stopped\"}\n"},
        // Invalid UTF-8 is replaced rather than failing the line.
        {{{"ev", "error"}, {"id", "\xff"}, {"msg", "x"}}, "{\"ev\":\"error\",\"id\":\"\xef\xbf\xbd\",\"msg\":\"x\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_line(c.event), c.line);
}

// Lines from a temporary file, the way the program reads standard input.
std::vector<std::pair<LineStatus, std::string>> read_all(const std::string& text, size_t max) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    std::vector<std::pair<LineStatus, std::string>> out;
    std::string line;
    for (LineStatus s; (s = read_job_line(f, line, max)) != LineStatus::end;) out.emplace_back(s, line);
    std::fclose(f);
    return out;
}

TEST(JobProtocol, ReadingLines) {
    using L = LineStatus;
    const std::vector<std::pair<L, std::string>> expected = {
        {L::line, "a"}, {L::line, ""}, {L::too_long, ""}, {L::line, "0123456789"}, {L::line, "last"}};
    EXPECT_EQ(read_all("a\n\n" + std::string(11, 'x') + "\n0123456789\nlast", 10), expected);
    EXPECT_TRUE(read_all("", 10).empty());
    EXPECT_EQ(read_all(std::string(25, 'y'), 10), (std::vector<std::pair<L, std::string>>{{L::too_long, ""}}));
}

TEST(JobFields, MembersOfAnyType) {
    const nlohmann::json job = nlohmann::json::parse(R"({
        "s": "text", "n": 3.75, "neg": -3.75, "i": 12, "big": 1e300, "small": -1e300, "u": 18446744073709551615,
        "b": true, "arr": [1], "obj": {}, "nul": null})");
    EXPECT_EQ(json_string(job, "s"), "text");
    EXPECT_EQ(json_string(job, "n", "d"), "d");
    EXPECT_EQ(json_string(job, "missing", "d"), "d");
    EXPECT_EQ(json_int(job, "n", 0), 3);
    EXPECT_EQ(json_int(job, "neg", 0), -3);
    EXPECT_EQ(json_int(job, "i", 0), 12);
    EXPECT_EQ(json_int(job, "big", 0), 2147483647);
    EXPECT_EQ(json_int(job, "small", 0), -2147483647 - 1);
    EXPECT_EQ(json_int64(job, "big", 0), INT64_MAX);
    EXPECT_EQ(json_int64(job, "small", 0), INT64_MIN);
    EXPECT_EQ(json_int64(job, "u", 0), INT64_MAX);
    for (const char* key : {"s", "b", "arr", "obj", "nul", "missing"}) {
        EXPECT_EQ(json_int(job, key, -7), -7) << key;
        EXPECT_EQ(json_number(job, key, 2.5), 2.5) << key;
    }
    EXPECT_TRUE(json_bool(job, "b", false));
    EXPECT_FALSE(json_bool(job, "i", false));
    EXPECT_EQ(json_number(job, "n", 0), 3.75);
    // Not an object at all.
    EXPECT_EQ(json_int(nlohmann::json::array(), "i", 5), 5);
}

}  // namespace
