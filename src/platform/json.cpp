/*
 * Reads JSON text into Boost.JSON values, recycles memory for such values, and writes or compares
 * them. Text passes through the parser once, left to right: scalars and finished containers go
 * onto a value stack, while a separate list of frames holds the nesting. Failures inside the
 * parser travel as a private exception that the entry points turn into a ValueError or an empty
 * optional. A pool hands out one arena per call as storage, and the block comes back when the
 * arena dies. A single writer template produces four text forms, chosen by flags, into either a
 * string or a byte counter.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace quorvel::json {

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------
namespace {

// Bytes that may stand in a string without further thought: printable ASCII
// other than the quote and the backslash.
constexpr auto make_plain_table() {
    // Indexed by unsigned byte. Everything below 0x20 and from 0x80 up stays false, so control
    // characters and multi-byte UTF-8 leave the fast loop and get their own checks. DEL (0x7F)
    // counts as plain.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}
constexpr auto PLAIN = make_plain_table();

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so callers must test the sign before shifting the
// result into a number.
inline int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Carries only a pointer, so what must be a string literal. It is not a std::exception, so each
// entry point has to catch it by this type; offset counts bytes from the start of the text.
struct ParseFailure {
    const char* what;
    std::size_t offset;
};

// An iterative parser whose single cursor p_ is moved by each parse method past what it consumed.
// Finished values sit on stack_ until their container closes, and frames_ remembers how many
// belong to each open container. A run resets both, so one object can parse many texts, one after
// the other.
class Parser {
public:
    Parser(std::size_t max_depth, BigIntegers big_integers)
        : max_depth_(max_depth), big_integers_(big_integers), stack_(bj::storage_ptr(), temp_, sizeof temp_) {}

    // Drops what a failed run left, and its storage.
    void clear() noexcept {
        // Resetting without an argument also drops the caller's storage, which the half-built
        // values would otherwise keep alive until the next run.
        stack_.reset();
        frames_.clear();
    }

    // May run again for another text: the stack keeps the memory it grew.
    value run(std::string_view text, bj::storage_ptr storage = {}) {
        begin_ = p_ = text.data();
        end_ = text.data() + text.size();
        frames_.clear();
        // Must come before anything is pushed: it discards leftovers and sets the storage in which
        // the new values are built.
        stack_.reset(std::move(storage));
        for (;;) {
            // For [1,[2]] the first pass opens the outer array, the second pushes 1 and takes the
            // comma, the third opens the inner array, the fourth pushes 2. The inner loop then
            // closes both brackets and returns.
            skip_ws();
            // An opened container that is not empty: its first value follows.
            if (parse_value()) continue;
            // Close every container that ends here, then find the next value.
            for (;;) {
                skip_ws();
                // No frame left means the top-level value is complete. Only white space may follow
                // it, so "1 2" fails here as extra data.
                if (frames_.empty()) {
                    if (p_ != end_) fail("extra data");
                    value result = stack_.release();
                    stack_.reset();  // lets go of the storage
                    return result;
                }
                Frame& frame = frames_.back();
                // Reached once for each finished value, including a nested container that was
                // closed just before, which counts as one element of its parent.
                ++frame.count;
                if (p_ == end_) fail("unexpected end of text");
                const char c = *p_;
                if (c == ',') {
                    ++p_;
                    // After a comma a member name or a value is required, so trailing commas fail:
                    // {"a":1,} in parse_key, and [1,] in parse_value, which accepts no closing
                    // bracket.
                    if (frame.object) {
                        skip_ws();
                        parse_key();
                    }
                    break;
                }
                if (c == (frame.object ? '}' : ']')) {
                    ++p_;
                    // close reads the frame by reference, so it has to run before pop_back
                    // destroys it.
                    close(frame);
                    frames_.pop_back();
                    continue;
                }
                fail(frame.object ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
    }

private:
    // One open container: how many elements or members have been completed so far, and whether it
    // is an object (true) or an array.
    struct Frame {
        std::size_t count;
        bool object;
    };

    // The reported offset is wherever p_ stands, so callers leave p_ on the offending byte. It
    // never returns, and callers rely on that when they dereference p_ right after an end check.
    [[noreturn]] void fail(const char* what) const {
        throw ParseFailure{what, static_cast<std::size_t>(p_ - begin_)};
    }

    void skip_ws() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    void open(bool object) {
        // With a limit of 2, [[1]] passes and [[[1]]] fails. Empty containers are opened before
        // they are recognised as empty, so they count too.
        if (frames_.size() >= max_depth_) fail("nesting too deep");
        frames_.push_back(Frame{0, object});
    }

    // Replaces the top count entries of the stack by one container. The size is checked first so
    // that an oversized container is reported as a parse failure with its offset.
    void close(const Frame& frame) {
        if (frame.object) {
            if (frame.count > bj::object::max_size()) fail("object too large");
            stack_.push_object(frame.count);
        } else {
            if (frame.count > bj::array::max_size()) fail("array too large");
            stack_.push_array(frame.count);
        }
    }

    // Parses one scalar or an empty container and returns false, or opens a
    // non-empty container (after its first key, for an object) and returns
    // true. Never recurses: nesting lives in frames_, bounded by max_depth_.
    bool parse_value() {
        if (p_ == end_) fail("unexpected end of text");
        switch (*p_) {
        case '{':
            ++p_;
            open(true);
            skip_ws();
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                // An empty container is finished at once: its frame goes away here, because run
                // only closes frames of containers that hold something.
                frames_.pop_back();
                stack_.push_object(0);
                return false;
            }
            parse_key();
            return true;
        case '[':
            ++p_;
            open(false);
            skip_ws();
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                frames_.pop_back();
                stack_.push_array(0);
                return false;
            }
            return true;
        case '"':
            ++p_;
            parse_string(false);
            return false;
        case 't':
            literal("true");
            stack_.push_bool(true);
            return false;
        case 'f':
            literal("false");
            stack_.push_bool(false);
            return false;
        case 'n':
            literal("null");
            stack_.push_null();
            return false;
        // NaN, Infinity and -Infinity are accepted beyond standard JSON; the negative one is
        // handled in parse_number, since it starts with a minus sign.
        case 'N':
            literal("NaN");
            stack_.push_double(std::numeric_limits<double>::quiet_NaN());
            return false;
        case 'I':
            literal("Infinity");
            stack_.push_double(std::numeric_limits<double>::infinity());
            return false;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            parse_number();
            return false;
        default:
            fail("unexpected character");
        }
    }

    void literal(std::string_view word) {
        // The length test comes first so that memcmp cannot read past the end. What follows the
        // word is not looked at: in "truex" the x is rejected by run.
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            fail("unexpected character");
        }
        p_ += word.size();
    }

    // At the opening quote of a member's key; leaves p_ after the ':'.
    void parse_key() {
        if (p_ == end_ || *p_ != '"') fail("expected a member name");
        ++p_;
        parse_string(true);
        skip_ws();
        if (p_ == end_ || *p_ != ':') fail("expected ':'");
        ++p_;
    }

    // Characters of a string or key in progress; push_key/push_string finish
    // it. A lone surrogate is kept in its generalized 3-byte form.
    void push_code_point(char32_t cp) {
        // Goes through a temporary string because the stack takes bytes, and one code point needs
        // one to four of them.
        std::string encoded;
        text::append_utf8(encoded, cp);
        stack_.push_chars(encoded);
    }

    // Moves p_ only after all four digits are good, so a failure points at the first digit of the
    // group.
    unsigned read_hex4() {
        if (end_ - p_ < 4) fail("invalid \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) fail("invalid \\u escape");
            v = (v << 4) | static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    // After the opening quote; leaves p_ after the closing quote.
    void parse_string(bool key) {
        // Start of the bytes not yet handed to the stack. They are passed on in whole runs, so a
        // string without escapes is copied in one piece.
        const char* run = p_;
        // Upper bound of the bytes pushed before the current run; it keeps the length check ahead
        // of the push.
        std::size_t total = 0;
        for (;;) {
            while (p_ != end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == end_) fail("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                // The last run finishes the string: push_key and push_string join it to the pieces
                // given earlier with push_chars. It may be empty, as in "" or after a final
                // escape.
                std::string_view last(run, static_cast<std::size_t>(p_ - run));
                if (total + last.size() > bj::string::max_size()) fail("string too long");
                if (key) {
                    stack_.push_key(last);
                } else {
                    stack_.push_string(last);
                }
                ++p_;
                return;
            }
            // A valid multi-byte character is only stepped over. It stays inside the current run
            // and is copied with it unchanged.
            if (c >= 0x80) {
                char32_t cp;
                std::size_t n = text::decode_one(
                    std::string_view(p_, static_cast<std::size_t>(end_ - p_)), cp);
                if (n == 0) fail("invalid UTF-8");
                p_ += n;
                continue;
            }
            if (c < 0x20) fail("control character in string");
            // A backslash: hand over the plain run, then the escaped character.
            std::string_view piece(run, static_cast<std::size_t>(p_ - run));
            // Four is the most UTF-8 bytes a single escape can add, so the total may be a little
            // too high but never too low.
            total += piece.size() + 4;
            if (total > bj::string::max_size()) fail("string too long");
            if (!piece.empty()) stack_.push_chars(piece);
            ++p_;
            if (p_ == end_) fail("unterminated string");
            const char e = *p_++;
            char single = 0;
            switch (e) {
            case '"': single = '"'; break;
            case '\\': single = '\\'; break;
            case '/': single = '/'; break;
            case 'b': single = '\b'; break;
            case 'f': single = '\f'; break;
            case 'n': single = '\n'; break;
            case 'r': single = '\r'; break;
            case 't': single = '\t'; break;
            case 'u': {
                char32_t cp = read_hex4();
                // Six bytes are needed for a whole second escape. Without them the high surrogate
                // is kept alone and the loop goes on with whatever follows.
                if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    // A high surrogate pairs only with an escaped low one right after it.
                    const char* save = p_;
                    p_ += 2;
                    char32_t low = read_hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // The second escape was no low surrogate, so it is given back and read
                        // again as a character of its own.
                        p_ = save;
                    }
                }
                push_code_point(cp);
                break;
            }
            default:
                // p_ already stands after the letter; stepping back makes the offset name the bad
                // letter itself.
                --p_;
                fail("invalid escape");
            }
            if (single != 0) stack_.push_chars(std::string_view(&single, 1));
            run = p_;
        }
    }

    // Scans the number by the JSON grammar first, noting where its parts begin and end, and
    // converts afterwards. Without fraction or exponent the result is an int64 if it fits, else a
    // uint64, else text or a double as big_integers_ says; with either part it is a double.
    void parse_number() {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (p_ != end_ && *p_ == 'I') {
                literal("Infinity");
                return stack_.push_double(-std::numeric_limits<double>::infinity());
            }
        }
        if (p_ == end_) fail("invalid number");
        const char* int_begin = p_;
        // A leading zero stands alone. In "01" the number ends after the 0, and run then rejects
        // the 1.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            fail("invalid number");
        }
        const char* int_end = p_;
        const char* frac_begin = nullptr;
        const char* frac_end = nullptr;
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            frac_begin = p_;
            if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
            frac_end = p_;
        }
        std::int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            bool exp_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_ || !is_digit(*p_)) fail("invalid number");
            while (p_ != end_ && is_digit(*p_)) {
                // Digits past the cap are read but ignored. The value stays below 10^10, far
                // outside the double range yet without overflow of the integer.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) exponent = -exponent;
        }

        if (integral) {
            const std::size_t digits = static_cast<std::size_t>(int_end - int_begin);
            // Eighteen digits are at most 999999999999999999, which fits an int64, so no overflow
            // check is needed. The sign of -0 is lost here: it becomes the integer 0.
            if (digits <= 18) {
                std::int64_t v = 0;
                for (const char* q = int_begin; q != int_end; ++q) v = v * 10 + (*q - '0');
                return stack_.push_int64(negative ? -v : v);
            }
            std::int64_t i64;
            auto r = std::from_chars(start, int_end, i64);
            if (r.ec == std::errc{}) return stack_.push_int64(i64);
            // Reached for values such as 9223372036854775808, one above the int64 maximum.
            // Negative numbers have no wider type to try.
            if (!negative) {
                std::uint64_t u64;
                r = std::from_chars(int_begin, int_end, u64);
                if (r.ec == std::errc{}) return stack_.push_uint64(u64);
            }
            // The text keeps the digits exactly as written, sign included. Otherwise the integer
            // falls through and is rounded to a double.
            if (big_integers_ == BigIntegers::as_text) {
                return stack_.push_string(std::string_view(start, static_cast<std::size_t>(int_end - start)));
            }
        }

        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the double range one way or the other: the decimal
            // exponent of the first significant digit tells which.
            std::int64_t magnitude = 0;
            // With the leading zeros skipped, 1e400 gives magnitude 0 + 400 and becomes infinity.
            // For 0.001e-400 the fraction has two leading zeros, so the magnitude is -3 - 400 =
            // -403 and the result is zero.
            const char* q = int_begin;
            while (q != int_end && *q == '0') ++q;
            if (q != int_end) {
                magnitude = (int_end - q) - 1 + exponent;
            } else {
                const char* f = frac_begin;
                while (f != nullptr && f != frac_end && *f == '0') ++f;
                if (f == nullptr || f == frac_end) {
                    magnitude = -1;  // all zeros: never out of range, but be safe
                } else {
                    magnitude = -((f - frac_begin) + 1) + exponent;
                }
            }
            d = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
            // Keeps the sign in both cases, so a tiny negative number becomes -0.0 and a huge one
            // -Infinity.
            if (negative) d = -d;
        } else if (r.ec != std::errc{} || r.ptr != p_) {
            fail("invalid number");
        }
        stack_.push_double(d);
    }

    const char* begin_ = nullptr;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::size_t max_depth_;
    BigIntegers big_integers_;
    // First memory of stack_, which holds a pointer to it. It must be declared before stack_ and
    // must not move while the parser lives.
    unsigned char temp_[4096];
    bj::value_stack stack_;
    std::vector<Frame> frames_;
};

// Called outside the parser, where the failure's literal text and offset are all that is left to
// report.
[[noreturn]] void invalid_json(const ParseFailure& failure) {
    throw ValueError(std::string("Invalid JSON: ") + failure.what + " at offset " + std::to_string(failure.offset));
}

}  // namespace

// Builds a fresh parser for each call, with its 4096-byte buffer inside the object. Exceptions
// other than the two caught here, such as std::bad_alloc, pass through.
value parse(std::string_view text, std::size_t max_depth, BigIntegers big_integers) {
    try {
        Parser parser(max_depth, big_integers);
        return parser.run(text);
    } catch (const ParseFailure& failure) {
        invalid_json(failure);
    } catch (const std::length_error&) {
        throw ValueError("Invalid JSON: value too large");
    }
}

std::optional<value> try_parse(std::string_view text, std::size_t max_depth,
                               BigIntegers big_integers) noexcept {
    try {
        Parser parser(max_depth, big_integers);
        return parser.run(text);
    } catch (...) {
        // The function is noexcept, so everything has to stop here, running out of memory
        // included; the caller cannot tell that from bad JSON.
        return std::nullopt;
    }
}

// Integers beyond 64 bits become doubles with a Reader: 18446744073709551616 is read as
// 1.8446744073709552e19.
struct Reader::Impl {
    explicit Impl(std::size_t max_depth) : parser(max_depth, BigIntegers::as_double) {}
    Parser parser;
};

Reader::Reader(std::size_t max_depth) : impl_(std::make_unique<Impl>(max_depth)) {}
Reader::~Reader() = default;

// All calls share one parser, so a Reader handles one text at a time. The result holds the given
// storage itself and does not depend on the Reader.
value Reader::parse(std::string_view text, storage_ptr storage) {
    try {
        return impl_->parser.run(text, std::move(storage));
    } catch (const ParseFailure& failure) {
        // Releases the partial values now, so that a failed text does not pin the caller's storage
        // until the next call.
        impl_->parser.clear();
        invalid_json(failure);
    } catch (const std::length_error&) {
        impl_->parser.clear();
        throw ValueError("Invalid JSON: value too large");
    }
}

// ---------------------------------------------------------------------------
// Arenas
// ---------------------------------------------------------------------------

// The blocks kept for reuse; shared with the arenas that hold one.
struct ArenaPool::Blocks {
    // Upper limit of block_size, and so of the blocks the pool hands out. A larger message spills
    // over to the heap.
    std::size_t max_kept;
    // Size of the next new block. It grows with the messages seen and never shrinks.
    std::size_t block_size;
    // Blocks with their sizes; it holds at most one. Nothing here takes a lock, so a pool and the
    // values built in its arenas must not be used or released from several threads at once.
    std::vector<std::pair<std::unique_ptr<unsigned char[]>, std::size_t>> free;
};

namespace {

// The memory of one message's values: a monotonic resource over a block of
// the pool (and over blocks of the heap once that is full). The last value
// gone, the block goes back to the pool, sized for what this message needed.
class Arena final : public bj::memory_resource {
public:
    Arena(std::shared_ptr<ArenaPool::Blocks> blocks, std::unique_ptr<unsigned char[]> block, std::size_t size)
        : kept_{std::move(blocks), std::move(block), size}, monotonic_(kept_.block.get(), size) {}

private:
    // Declared before the monotonic resource: gives the block back after it is gone.
    struct Kept {
        std::shared_ptr<ArenaPool::Blocks> blocks;
        std::unique_ptr<unsigned char[]> block;
        std::size_t size;
        // Bytes asked for over the arena's whole life, including those served from the heap after
        // the block was full.
        std::size_t used = 0;
        ~Kept() {
            // The next block fits what this message needed, within the pool's bound.
            const std::size_t wanted = std::min(blocks->max_kept, std::max(blocks->block_size, used + used / 4));
            blocks->block_size = wanted;
            if (size >= wanted && blocks->free.empty()) blocks->free.emplace_back(std::move(block), size);
        }
    };

    void* do_allocate(std::size_t bytes, std::size_t align) override {
        kept_.used += bytes;
        return monotonic_.allocate(bytes, align);
    }
    // Nothing is given back piece by piece; the memory of replaced or destroyed values is held
    // until the whole arena goes.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

    Kept kept_;
    bj::monotonic_resource monotonic_;
};

}  // namespace

ArenaPool::ArenaPool(std::size_t first_block, std::size_t max_kept)
    : blocks_(std::make_shared<Blocks>(Blocks{max_kept, std::min(first_block, max_kept), {}})) {
    blocks_->free.reserve(1);  // giving a block back never allocates
}

// Arenas share ownership of the blocks record, so values may outlive the pool.
ArenaPool::~ArenaPool() = default;

storage_ptr ArenaPool::next() {
    std::unique_ptr<unsigned char[]> block;
    std::size_t size = 0;
    if (!blocks_->free.empty()) {
        auto& last = blocks_->free.back();
        // Another arena may have raised block_size since this block was put back. A block now too
        // small is dropped by the pop_back below.
        if (last.second >= blocks_->block_size) {
            block = std::move(last.first);
            size = last.second;
        }
        blocks_->free.pop_back();
    }
    if (!block) {
        size = blocks_->block_size;
        // The bytes are left uninitialised, since clearing them for each new block would be wasted
        // work.
        block = std::make_unique_for_overwrite<unsigned char[]>(size);
    }
    // The returned pointer shares ownership of the arena, which dies with its last holder, usually
    // the last value built in it.
    return bj::make_shared_resource<Arena>(blocks_, std::move(block), size);
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------
namespace {

// Python's repr(float) for a finite double: the shortest round-trip digits,
// positional for decimal exponents -4..15 (with at least one fraction digit),
// otherwise d[.ddd]e[+-]XX. Returns the length written into buf (>= 32 bytes).
std::size_t format_double(double d, char* buf) {
    // The longest case has 24 characters: sign, 17 digits, point and an exponent such as e-308.
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const std::size_t sci_len = static_cast<std::size_t>(r.ptr - sci);
    // Split "-d.ddde+XX" into sign, digits and exponent.
    const char* q = sci;
    const bool negative = *q == '-';
    if (negative) ++q;
    char digits[20];
    std::size_t n = 0;
    while (*q != 'e') {
        if (*q != '.') digits[n++] = *q;
        ++q;
    }
    ++q;  // 'e'
    int exponent = 0;
    // from_chars does not accept a leading plus sign, hence the skip; a minus sign is left for it
    // to read.
    std::from_chars(*q == '+' ? q + 1 : q, r.ptr, exponent);

    if (exponent < -4 || exponent > 15) {
        std::memcpy(buf, sci, sci_len);
        return sci_len;
    }
    char* o = buf;
    if (negative) *o++ = '-';
    if (exponent >= 0) {
        const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
        // Pads with zeros when there are fewer digits than places: 1e15 has the single digit 1 and
        // comes out as 1000000000000000.0, while 1e16 keeps its exponent form.
        for (std::size_t i = 0; i < int_digits; ++i) *o++ = i < n ? digits[i] : '0';
        *o++ = '.';
        if (n > int_digits) {
            for (std::size_t i = int_digits; i < n; ++i) *o++ = digits[i];
        } else {
            *o++ = '0';
        }
    } else {
        *o++ = '0';
        *o++ = '.';
        // Writes the zeros between the point and the first digit. For 0.0001 the exponent is -4
        // and i runs over -1, -2 and -3, giving three zeros.
        for (int i = -1; i > exponent; --i) *o++ = '0';
        for (std::size_t i = 0; i < n; ++i) *o++ = digits[i];
    }
    return static_cast<std::size_t>(o - buf);
}

struct StringSink {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view s) { out.append(s.data(), s.size()); }
};

// Stands in for StringSink when only the length matters; both offer the same two put overloads,
// which is all Writer needs.
struct CountSink {
    std::size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view s) { n += s.size(); }
};

struct Form {
    bool ascii;    // every non-ASCII character (and DEL) as \uXXXX
    bool spaced;   // ", " and ": "
    bool sorted;   // keys by code point
    bool relay;    // refuses NaN and infinities
};

constexpr Form RELAY{false, false, false, true};
constexpr Form FILE_FORM{true, false, false, false};
constexpr Form LOCAL{true, true, false, false};
constexpr Form SORTED_ASCII{true, false, true, false};

// Bytes each form copies as they are; the rest are escaped (or, for the
// relay form, validated as UTF-8 when >= 0x80).
constexpr auto make_raw_table(bool ascii) {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
    t[0x7F] = !ascii;
    return t;
}
constexpr auto RAW_RELAY = make_raw_table(false);
constexpr auto RAW_ASCII = make_raw_table(true);

[[noreturn]] void not_utf8() { throw ValueError("Text is not valid UTF-8"); }

// Walks a value depth first and sends its text to the sink piece by piece. It calls itself for
// each nesting level, so the depth of the value sets the depth of the call stack. An exception
// midway leaves partial text in the sink.
template <class Sink>
class Writer {
public:
    Writer(Sink& sink, Form form) : sink_(sink), form_(form) {}

    void write(const value& v) {
        switch (v.kind()) {
        case kind::null:
            sink_.put(std::string_view("null"));
            break;
        case kind::bool_:
            sink_.put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
            break;
        case kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            sink_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            break;
        }
        case kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            sink_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            break;
        }
        case kind::double_:
            write_double(v.get_double());
            break;
        case kind::string:
            write_string(sv(v.get_string()));
            break;
        case kind::array: {
            const array& a = v.get_array();
            sink_.put('[');
            bool first = true;
            for (const value& element : a) {
                if (!first) separator();
                first = false;
                write(element);
            }
            sink_.put(']');
            break;
        }
        case kind::object:
            write_object(v.get_object());
            break;
        }
    }

private:
    void separator() {
        if (form_.spaced) {
            sink_.put(std::string_view(", "));
        } else {
            sink_.put(',');
        }
    }

    void member(const bj::key_value_pair& kv, bool first) {
        if (!first) separator();
        write_string(kv.key());
        if (form_.spaced) {
            sink_.put(std::string_view(": "));
        } else {
            sink_.put(':');
        }
        write(kv.value());
    }

    void write_object(const object& o) {
        sink_.put('{');
        if (form_.sorted && o.size() > 1) {
            // Sorts pointers to the members, so the object itself keeps its order and nothing is
            // copied. Nested objects are sorted in turn when write reaches them.
            std::vector<const bj::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // Byte order of UTF-8 is code-point order (generalized surrogates included).
            std::sort(members.begin(), members.end(),
                      [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                          return a->key() < b->key();
                      });
            bool first = true;
            for (const auto* kv : members) {
                member(*kv, first);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& kv : o) {
                member(kv, first);
                first = false;
            }
        }
        sink_.put('}');
    }

    void write_double(double d) {
        if (!std::isfinite(d)) {
            if (form_.relay) throw ValueError("Out of range float values are not JSON compliant");
            if (std::isnan(d)) {
                sink_.put(std::string_view("NaN"));
            } else {
                sink_.put(d > 0 ? std::string_view("Infinity") : std::string_view("-Infinity"));
            }
            return;
        }
        char buf[40];
        std::size_t n = format_double(d, buf);
        sink_.put(std::string_view(buf, n));
    }

    void put_u_escape(unsigned unit) {
        static constexpr char digits[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', digits[(unit >> 12) & 0xF], digits[(unit >> 8) & 0xF],
                       digits[(unit >> 4) & 0xF], digits[unit & 0xF]};
        sink_.put(std::string_view(buf, 6));
    }

    void write_string(std::string_view s) {
        sink_.put('"');
        const auto* data = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        const auto& raw = form_.ascii ? RAW_ASCII : RAW_RELAY;
        // Start of the bytes not yet sent. Raw bytes only advance i, and the pending run goes out
        // just before an escape or at the end.
        std::size_t run = 0;
        std::size_t i = 0;
        while (i < n) {
            const unsigned char c = data[i];
            if (raw[c]) {
                ++i;
                continue;
            }
            if (c >= 0x80 && !form_.ascii) {
                char32_t cp;
                std::size_t len = text::decode_one(s.substr(i), cp);
                if (len == 0) not_utf8();
                i += len;
                // The character was only validated, so it stays in the run and is copied
                // unchanged.
                continue;
            }
            if (run < i) sink_.put(s.substr(run, i - run));
            if (c >= 0x80) {
                char32_t cp;
                std::size_t len = text::decode_one(s.substr(i), cp, /*allow_surrogates=*/true);
                if (len == 0) not_utf8();
                if (cp >= 0x10000) {
                    const char32_t v = cp - 0x10000;
                    put_u_escape(0xD800 + (v >> 10));
                    put_u_escape(0xDC00 + (v & 0x3FF));
                } else {
                    put_u_escape(cp);
                }
                i += len;
            } else {
                switch (c) {
                case '"': sink_.put(std::string_view("\\\"")); break;
                case '\\': sink_.put(std::string_view("\\\\")); break;
                case '\b': sink_.put(std::string_view("\\b")); break;
                case '\f': sink_.put(std::string_view("\\f")); break;
                case '\n': sink_.put(std::string_view("\\n")); break;
                case '\r': sink_.put(std::string_view("\\r")); break;
                case '\t': sink_.put(std::string_view("\\t")); break;
                default: put_u_escape(c); break;
                }
                ++i;
            }
            run = i;
        }
        if (run < n) sink_.put(s.substr(run));
        sink_.put('"');
    }

    Sink& sink_;
    Form form_;
};

std::string write_form(const value& v, Form form) {
    std::string out;
    StringSink sink{out};
    Writer<StringSink> writer(sink, form);
    writer.write(v);
    return out;
}

// Exact numeric comparison of an integer with a double.
bool int_equals_double(std::int64_t i, double d) noexcept {
    // [-2^63, 2^63) is exactly representable at the bounds.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    // Beyond this check the cast is exact. Comparing as integers matters: 9007199254740993 differs
    // from 9007199254740992.0, yet would round to it if converted to double. A NaN already failed
    // the range test above.
    if (d != std::trunc(d)) return false;
    return static_cast<std::int64_t>(d) == i;
}

bool uint_equals_double(std::uint64_t u, double d) noexcept {
    if (!(d >= 0.0 && d < 18446744073709551616.0)) return false;
    if (d != std::trunc(d)) return false;
    return static_cast<std::uint64_t>(d) == u;
}

// Numbers and booleans as one numeric kind.
struct Numeric {
    enum { Signed, Unsigned, Double } tag;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};

std::optional<Numeric> numeric(const value& v) noexcept {
    switch (v.kind()) {
    // Booleans become 0 or 1, so true equals 1 and also 1.0 in equal().
    case kind::bool_: return Numeric{Numeric::Signed, v.get_bool() ? 1 : 0};
    case kind::int64: return Numeric{Numeric::Signed, v.get_int64()};
    case kind::uint64: return Numeric{Numeric::Unsigned, 0, v.get_uint64()};
    case kind::double_: return Numeric{Numeric::Double, 0, 0, v.get_double()};
    default: return std::nullopt;
    }
}

bool numeric_equal(const Numeric& a, const Numeric& b) noexcept {
    if (a.tag == Numeric::Double && b.tag == Numeric::Double) return a.d == b.d;
    // Swaps the operands so that a lone double is on the right. It recurses once at most, as the
    // new first operand is an integer. Two doubles were compared above, where NaN differs from
    // itself.
    if (a.tag == Numeric::Double) return numeric_equal(b, a);
    // a is an integer.
    switch (b.tag) {
    case Numeric::Double:
        return a.tag == Numeric::Signed ? int_equals_double(a.i, b.d) : uint_equals_double(a.u, b.d);
    case Numeric::Signed:
        // The sign test has to come before the cast: -1 cast to unsigned would equal
        // 18446744073709551615.
        return a.tag == Numeric::Signed ? a.i == b.i
                                        : b.i >= 0 && static_cast<std::uint64_t>(b.i) == a.u;
    case Numeric::Unsigned:
        return a.tag == Numeric::Unsigned ? a.u == b.u
                                          : a.i >= 0 && static_cast<std::uint64_t>(a.i) == b.u;
    }
    return false;
}

}  // namespace

std::string write_relay(const value& v) { return write_form(v, RELAY); }

// Runs the same writer as write_relay, so the count matches its output exactly and the same values
// are refused, but no text is stored. {"é":1} counts 8, as é takes two bytes.
std::size_t wire_bytes(const value& v) {
    CountSink sink;
    Writer<CountSink> writer(sink, RELAY);
    writer.write(v);
    return sink.n;
}

std::string write_file(const value& v) { return write_form(v, FILE_FORM); }

std::string write_local(const value& v) { return write_form(v, LOCAL); }

std::string write_sorted_ascii(const value& v) { return write_form(v, SORTED_ASCII); }

// Numbers and booleans are compared by value across their kinds, all else only within one kind.
// Arrays must match in order, while objects ignore the order of members.
bool equal(const value& a, const value& b) {
    if (auto na = numeric(a)) {
        auto nb = numeric(b);
        return nb && numeric_equal(*na, *nb);
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case kind::null:
        return true;
    case kind::string:
        return a.get_string() == b.get_string();
    case kind::array: {
        const array& x = a.get_array();
        const array& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal(x[i], y[i])) return false;
        }
        return true;
    }
    case kind::object: {
        const object& x = a.get_object();
        const object& y = b.get_object();
        // Keys within an object are unique, so with equal sizes it is enough to find each member
        // of x in y.
        if (x.size() != y.size()) return false;
        for (const auto& kv : x) {
            const value* other = y.if_contains(kv.key());
            if (other == nullptr || !equal(kv.value(), *other)) return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// Gives null both for a missing key and for a value that is no object, so lookups need no check of
// the kind first. The pointer refers into v.
const value* find(const value& v, std::string_view key) noexcept {
    if (const object* o = v.if_object()) return o->if_contains(key);
    return nullptr;
}

// The view points into the string held by v and is valid only while that string lives unchanged.
std::optional<std::string_view> text(const value& v) noexcept {
    if (const bj::string* s = v.if_string()) return sv(*s);
    return std::nullopt;
}

}  // namespace quorvel::json
