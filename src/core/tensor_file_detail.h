// Helpers shared by the tensor file readers.
#pragma once

#include <cstdint>
#include <fstream>

namespace tensor_file_detail {

// Bytes from the current position to the end of the stream, or -1 when unknown.
int64_t remaining_bytes(std::ifstream& in);

}  // namespace tensor_file_detail
