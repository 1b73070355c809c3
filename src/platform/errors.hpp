#pragma once
// One exception hierarchy for the whole agent. The kind name is observable
// (health lastErrors, the update status file), so every class names itself.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    // Name of the error's kind, e.g. "ValueError".
    virtual std::string_view kind() const noexcept { return "Error"; }
};

#define QUORVEL_ERROR_KIND(Name, Base)                                      \
    class Name : public Base {                                             \
    public:                                                                \
        using Base::Base;                                                  \
        std::string_view kind() const noexcept override { return #Name; } \
    }

QUORVEL_ERROR_KIND(ValueError, Error);
QUORVEL_ERROR_KIND(TypeError, Error);
QUORVEL_ERROR_KIND(KeyError, Error);
QUORVEL_ERROR_KIND(RuntimeError, Error);
QUORVEL_ERROR_KIND(TimeoutError, Error);
QUORVEL_ERROR_KIND(OverflowError, ValueError);
// Signature that does not verify: neither a permission nor a value error.
QUORVEL_ERROR_KIND(InvalidSignature, Error);

// File-system and socket failures; carries the errno value when one is known.
class OSError : public Error {
public:
    explicit OSError(const std::string& message, int error_number = 0)
        : Error(message), error_number_(error_number) {}
    std::string_view kind() const noexcept override { return "OSError"; }
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

QUORVEL_ERROR_KIND(PermissionError, OSError);
QUORVEL_ERROR_KIND(FileNotFoundError, OSError);
QUORVEL_ERROR_KIND(FileExistsError, OSError);
QUORVEL_ERROR_KIND(ConnectionError, OSError);

// Throws the OSError subclass that matches errno, message "<what>: <strerror>".
[[noreturn]] void throw_os_error(const std::string& what, int error_number);

// Kind name of any exception: Error::kind(), else "Exception".
std::string_view error_kind(const std::exception& error) noexcept;

// Message of a caught exception: what(), else "Unknown error".
std::string error_text(const std::exception_ptr& error);

}  // namespace quorvel
