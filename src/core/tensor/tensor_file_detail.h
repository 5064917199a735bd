// Helpers shared by the tensor file readers.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tensor_file_detail {

// Bytes from the current position to the end of the stream, or -1 when unknown.
int64_t remaining_bytes(std::ifstream& in);

// False when the path exists but is no regular file: opening a named pipe would block until a
// writer appears, and neither reader can use a stream it cannot seek.
bool may_open(const std::string& path);

}  // namespace tensor_file_detail
