/*
 * Checks how errno values become typed exceptions and which kind name each exception reports.
 * Names come from the exception's own type, while catching still works through the base classes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "platform/errors.hpp"

namespace {

using namespace quorvel;

// The kind is compared as well as the type, because a catch for OSError would also accept a
// PermissionError. If nothing is thrown, control reaches the failure at the end; an unrelated
// exception leaves the function and fails the test. rfind with position 0 tests for a prefix only.
template <class Expected>
void expect_os_error(int error_number, std::string_view kind) {
    try {
        throw_os_error("open /x", error_number);
    } catch (const Expected& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.error_number(), error_number);
        EXPECT_EQ(std::string(e.what()).rfind("open /x: ", 0), 0u) << e.what();
        EXPECT_EQ(error_kind(e), kind);
        return;
    }
    ADD_FAILURE() << "no " << kind;
}

TEST(Errors, ThrowOsErrorMapsErrno) {
    expect_os_error<PermissionError>(EACCES, "PermissionError");
    expect_os_error<PermissionError>(EPERM, "PermissionError");
    expect_os_error<FileNotFoundError>(ENOENT, "FileNotFoundError");
    expect_os_error<FileExistsError>(EEXIST, "FileExistsError");
    expect_os_error<OSError>(EIO, "OSError");
    expect_os_error<OSError>(ENOSPC, "OSError");
}

TEST(Errors, KindNames) {
    EXPECT_EQ(error_kind(ValueError("x")), "ValueError");
    EXPECT_EQ(error_kind(OverflowError("x")), "OverflowError");
    EXPECT_EQ(error_kind(InvalidSignature("x")), "InvalidSignature");
    EXPECT_EQ(error_kind(ConnectionError("x")), "ConnectionError");
    EXPECT_EQ(error_kind(std::runtime_error("x")), "Exception");
    // A subclass is still caught as its base.
    EXPECT_THROW(throw OverflowError("x"), ValueError);
    EXPECT_THROW(throw PermissionError("x"), OSError);
}

}  // namespace
