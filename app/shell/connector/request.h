// One HTTP request of the connector, parsed from the bytes a connection has sent so far.
//
// `parse_request` gives nothing while the request is incomplete (no empty line yet, or fewer body bytes
// than Content-Length) or unusable (a request line of fewer than two words); the caller reads on. Header
// names are lower-cased and values trimmed of spaces and tabs, a repeated name keeping its last value.
// The body is exactly Content-Length bytes; bytes after it are ignored. A Content-Length that is not a
// decimal integer, or is negative, counts as 0. Text of the head is read as UTF-8 with malformed
// sequences replaced, so every field is valid UTF-8.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/reply.h"

namespace talvora::connector {

struct Req {
    std::string method;                          // first word of the request line, case kept
    std::string path;                            // path of the target, decoded; "/" when not a URL reference
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;                            // exactly Content-Length bytes

    // The body as a JSON object; an empty object when it is not JSON or not an object.
    Dict json() const;
    // The header's value, or nothing when the request has no such header.
    const std::string* header(const std::string& lower_name) const;
};

// The parsed head of a request: everything but the body, and where the body starts.
struct ReqHead {
    Req req;                 // body empty
    size_t body_start = 0;   // offset of the first body byte in the buffer
    size_t body_length = 0;  // Content-Length
};

// Finds the end of the head ("\r\n\r\n") in `bytes`; the offset just past it, or nothing.
std::optional<size_t> find_head_end(std::string_view bytes, size_t from = 0);
// Parses a complete head (the bytes before the empty line); nothing when the request line has fewer
// than two words.
std::optional<ReqHead> parse_head(std::string_view head, size_t body_start);
// The whole rule: a request once head and body are complete, nothing otherwise.
std::optional<Req> parse_request(std::string_view bytes);

// The path component of a request target: query and fragment dropped, percent-escapes decoded; "/" when
// the target is not a valid URL reference.
std::string target_path(std::string_view target);
// `bytes` as UTF-8 text, each malformed byte replaced by U+FFFD.
std::string utf8_repaired(std::string_view bytes);
// Content-Length as the connector reads it: a decimal integer (an optional sign, then digits); anything
// else, a negative value and a value past the size type count as 0.
size_t content_length(const std::string& value);

}  // namespace talvora::connector
