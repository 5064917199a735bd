/*
 * Checks how the public weight types map to the tensor library's types, what name each reports and
 * whether validation accepts it. One table drives all three checks. Validation runs under a log
 * capture, where a rejected type must leave exactly one error line and an accepted one none.
 */
#include "model_io/weight_types.h"

#include <gtest/gtest.h>

#include <string>

#include "api/sd_api.h"
#include "core/base/text.h"
#include "support/log_capture.h"

namespace {

TEST(WeightTypes, MappingNamesAndValidation) {
    struct Case {
        int value;
        int ggml;
        bool valid;
        const char* name;  // null: the tensor library's own name
    };
    // 46, 100 and -1 map to 45 just as 45 itself does, yet only 45 passes validation, so validity
    // cannot be judged from the mapped value.
    const Case cases[] = {
        {0, 0, true, nullptr},          {1, 1, true, nullptr},          {42, 42, true, nullptr},
        {43, 43, true, "f8_e4m3"},      {44, 44, true, "f8_e5m2"},      {45, 45, true, "NONE"},
        {46, 45, false, "NONE"},        {100, 45, false, "NONE"},       {-1, 45, false, "NONE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto t = static_cast<sd_type_t>(c.value);
        EXPECT_EQ(static_cast<int>(sd_type_to_ggml_type(t)), c.ggml);
        // The library is asked for a name only on the null rows (0, 1 and 42); the out-of-range
        // values carry their expected name, so they never reach this lookup.
        const std::string expected_name = c.name ? c.name : ggml_type_name(static_cast<ggml_type>(c.value));
        EXPECT_EQ(std::string(weight_type_name(t)), expected_name);

        LogCapture capture;
        EXPECT_EQ(validate_tensor_types(t, "^vae\\.=f16"), c.valid);
        if (c.valid) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].level, SD_LOG_ERROR);
            EXPECT_TRUE(ends_with(capture.lines()[0].text,
                                  " - weight type NONE is not supported by this ggml build\n"))
                << capture.lines()[0].text;
        }
    }
    EXPECT_STREQ(weight_type_name(SD_TYPE_F32), "f32");
    EXPECT_STREQ(weight_type_name(SD_TYPE_F16), "f16");
    EXPECT_STREQ(weight_type_name(SD_TYPE_Q8_0), "q8_0");
    EXPECT_STREQ(weight_type_name(SD_TYPE_BF16), "bf16");
}

}  // namespace
