#pragma once
// The agent's JSON: Boost.JSON values, one reader that accepts what Python
// peers send, and our own writers (Boost's serializer prints "1.5E0" and
// cannot escape non-ASCII).
//
// Text inside values is UTF-8. A lone surrogate escape read from JSON ("\ud800")
// is kept as its 3-byte generalized UTF-8 form, which is not valid UTF-8: the
// relay writer refuses it, the ASCII-escaping writers escape it back.
#include <boost/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::json {

namespace bj = boost::json;
using bj::array;
using bj::kind;
using bj::object;
using bj::storage_ptr;
using bj::string;
using bj::value;

inline constexpr std::size_t DEFAULT_MAX_DEPTH = 512;

// Parses one JSON text. Accepts NaN, Infinity and -Infinity; doubles are
// correctly rounded; integers that fit int64/uint64 stay integers, larger
// ones become doubles (inf beyond double range); a duplicate key keeps its
// last value at its first position; leading and trailing JSON white space is
// allowed. Throws ValueError("Invalid JSON") (message may add detail after
// ": ") on any syntax error, invalid UTF-8, or nesting deeper than max_depth.
// max_depth counts open arrays and objects: "[[1]]" needs 2, a scalar 0.
// The reader never recurses, whatever the limit.
//
// With BigIntegers::as_text an integer beyond 64 bits becomes a string of its
// exact digits (sign included) instead of a double: for readers whose rules
// take a value "as text" (a string as is, an integer as its decimal digits).
enum class BigIntegers { as_double, as_text };
value parse(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH,
            BigIntegers big_integers = BigIntegers::as_double);
// Same, but nullopt instead of throwing.
std::optional<value> try_parse(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH,
                               BigIntegers big_integers = BigIntegers::as_double) noexcept;

// The reader for one text after another (the messages of a connection): its
// working memory is kept from one text to the next. Rules and errors as parse().
class Reader {
public:
    explicit Reader(std::size_t max_depth = DEFAULT_MAX_DEPTH);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The values are made in `storage` (the default resource when null).
    value parse(std::string_view text, storage_ptr storage = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Storage for the values of one message at a time. Each next() is a fresh
// arena (a monotonic resource: no allocation of its own is freed before the
// whole arena) that holds on to a block of this pool; once no value made in
// it is left, the block serves a later message. A value that outlives its
// message keeps its arena alive, so nothing ever dangles; copy what is kept
// for long into other storage so that the block is reused.
class ArenaPool {
public:
    // Blocks start at `first_block` bytes and grow with the messages, up to
    // `max_kept` bytes; an arena that needs more takes it from the heap.
    explicit ArenaPool(std::size_t first_block = 16384, std::size_t max_kept = 262144);
    ~ArenaPool();
    ArenaPool(const ArenaPool&) = delete;
    ArenaPool& operator=(const ArenaPool&) = delete;

    storage_ptr next();

    struct Blocks;

private:
    std::shared_ptr<Blocks> blocks_;
};

// Relay form: compact, raw UTF-8, shortest round-trip floats ("1.0", "1e+16",
// "1.5e-07"). Throws ValueError for NaN/infinity and for text that is not
// valid UTF-8 (lone surrogates included). The form of every relay message.
std::string write_relay(const value& v);
// Byte count of write_relay(v) without building it; same errors.
std::size_t wire_bytes(const value& v);

// File form: compact, every non-ASCII character as \uXXXX (surrogate pairs),
// floats as in the relay form, NaN/Infinity/-Infinity written as those
// literals (as Python peers do): data-directory files and the agent's own
// requests to the cloud. Throws ValueError for bytes that are not UTF-8 (an
// encoded lone surrogate is escaped as itself).
std::string write_file(const value& v);

// Local form: ", " and ": " separators, ASCII-escaped: local API answers and
// Moonraker requests. Non-finite numbers and errors as in write_file.
std::string write_local(const value& v);

// Update-file form: the file form with keys sorted by code point at every level.
std::string write_sorted_ascii(const value& v);

// Equality where 1, 1.0 and true are equal (compared exactly, never through
// a lossy cast) and objects compare as unordered maps.
bool equal(const value& a, const value& b);

// Kind helpers. A boolean never counts as a number.
inline bool is_number(const value& v) noexcept { return v.is_int64() || v.is_uint64() || v.is_double(); }
inline bool is_integer(const value& v) noexcept { return v.is_int64() || v.is_uint64(); }
// Member lookup that returns nullptr when v is not an object or lacks the key.
const value* find(const value& v, std::string_view key) noexcept;
// Text of a string value, nullopt otherwise.
std::optional<std::string_view> text(const value& v) noexcept;
inline std::string_view sv(const bj::string& s) noexcept { return {s.data(), s.size()}; }

}  // namespace quorvel::json
