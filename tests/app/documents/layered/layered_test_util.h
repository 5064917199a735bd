// Small helpers of the layered-document tests.
#pragma once

#include "documents/layered/model.h"

#include <initializer_list>
#include <string>

#include "support/run_peer.h"

namespace talvora::PSD::test {

// Bytes written out one by one, as a format's table gives them.
inline Bytes hex(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

using sd_test::run_peer;

}  // namespace talvora::PSD::test
