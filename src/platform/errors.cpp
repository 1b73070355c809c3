/*
 * Maps errno values onto the OSError subclasses and turns caught exceptions into a kind name and a
 * message for reporting.
 */
#include "platform/errors.hpp"

#include <cerrno>
#include <system_error>

namespace quorvel {

void throw_os_error(const std::string& what, int error_number) {
    // generic_category().message() is thread-safe, unlike strerror().
    std::string message = what + ": " + std::generic_category().message(error_number);
    switch (error_number) {
    case EACCES:
    case EPERM:
        throw PermissionError(message, error_number);
    case ENOENT:
        throw FileNotFoundError(message, error_number);
    case EEXIST:
        throw FileExistsError(message, error_number);
    // Any other errno, ECONNREFUSED included, becomes a plain OSError and not a ConnectionError.
    default:
        throw OSError(message, error_number);
    }
}

std::string_view error_kind(const std::exception& error) noexcept {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->kind();
    }
    return "Exception";
}

std::string error_text(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only way to look inside an exception_ptr; it must not be null here.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace quorvel
