#pragma once
// Checks that a call throws a given error kind with an exact message.
#include <gtest/gtest.h>

namespace quorvel::moonraker::testing {

template <typename Error, typename Fn>
void expect_error(Fn&& fn, const char* message) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

}  // namespace quorvel::moonraker::testing
