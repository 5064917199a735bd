// libFuzzer target for the agent connector's request parser: the input is the bytes a connection
// sent. The parser must never crash or read out of bounds; a request it gives must have valid UTF-8
// fields (they go into JSON answers), a body no longer than the input, and must parse the same when
// the input arrives in two pieces, as it does over a socket.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/connector/request.h"

using namespace talvora::connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto req = parse_request(bytes);
    if (req) {
        if (req->body.size() > size) abort();
        if (utf8_repaired(req->method) != req->method || utf8_repaired(req->path) != req->path) abort();
        for (const auto& [name, value] : req->headers)
            if (utf8_repaired(name) != name || utf8_repaired(value) != value) abort();
        (void)req->json();
    }
    // The incremental reading of a connection: the head end found across a split gives the same answer.
    const size_t cut = size / 2;
    const auto early = find_head_end(bytes.substr(0, cut));
    const auto late = early ? early : find_head_end(bytes, cut < 3 ? 0 : cut - 3);
    if (late != find_head_end(bytes)) abort();
    return 0;
}
