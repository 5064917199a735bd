// Helpers shared by the tensor tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace sd_test {

// Runs fn, which must throw std::invalid_argument carrying `message` after writing exactly one
// "sd::Tensor error: <message>" line to standard error.
inline void expect_tensor_error(const std::function<void()>& fn, const std::string& message) {
    testing::internal::CaptureStderr();
    std::string what;
    bool thrown = false;
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        thrown = true;
        what   = e.what();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "unexpected exception type, expected: " << message;
        return;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(thrown) << "no exception, expected: " << message;
    EXPECT_EQ(what, message);
    EXPECT_EQ(err, "sd::Tensor error: " + message + "\n");
}

}  // namespace sd_test
