// The wire format of the engine program: one JSON object per line in, one compact JSON event per
// line out. Reading never throws: a line that is empty, not valid JSON (text after the value
// included) or not an object gives no job. Events are written with their members in ascending byte
// order of the keys, non-ASCII text as plain UTF-8, and doubles in the shortest form that reads back
// the same value (".0" kept on whole values).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The job a line holds, if any.
std::optional<nlohmann::json> parse_job_line(std::string_view line);

// What the reading side needs of a job line without building its tree: its "op" member (empty when
// it is absent or no string) and its "id" ("job" then). Present exactly for the lines
// parse_job_line takes, so that a queued job can be kept as its text and parsed when it runs.
struct JobHeader {
    std::string op;
    std::string id = "job";
};
std::optional<JobHeader> scan_job_line(std::string_view line);

// The event as one line, ending with "\n". Invalid UTF-8 in a text is replaced, never an error.
std::string event_line(const nlohmann::json& event);

// Lines longer than this are skipped whole.
inline constexpr size_t kMaxJobLine = 4u << 20;

enum class LineStatus { line, too_long, end };

// Reads the next line of `in` (without its "\n"; a last line without one still counts). A line of
// more than `max` bytes is read to its end and dropped: the result is too_long and `line` is empty.
LineStatus read_job_line(std::FILE* in, std::string& line, size_t max = kMaxJobLine);
