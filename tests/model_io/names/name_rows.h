// Table rows of the name-conversion tests: an input name, the kind it is converted for and the
// engine name expected back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_io/names/name_conversion.h"

namespace names_test {

struct Row {
    const char* in;
    const char* want;
};

struct KindRow {
    SDVersion kind;
    const char* in;
    const char* want;
};

template <typename Convert>
void expect_rows(const char* what, const std::vector<Row>& rows, Convert convert) {
    for (const Row& r : rows) EXPECT_EQ(convert(std::string(r.in)), r.want) << what << ": " << r.in;
}

inline void expect_entry_rows(const std::vector<KindRow>& rows) {
    for (const KindRow& r : rows) {
        EXPECT_EQ(convert_tensor_name(r.in, r.kind), r.want) << r.in << " for " << static_cast<int>(r.kind);
    }
}

}  // namespace names_test
