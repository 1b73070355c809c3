/*
 * Talks to one Moonraker server over HTTP, turning printer, file, job queue and history operations
 * into requests and their answers into shaped values. Every request passes through send_unchecked,
 * which joins the URL and bars redirects. Most callers enter above it, through send for the status
 * check or through get_json and send_json, which also read the answer as JSON under a byte limit.
 * Reads that only enrich a result run through failure_of and leave a default behind, whereas the
 * main reads throw. Calls share the G-code help of the latest feature_support, the relay
 * subscription and the bookkeeping of file list reads in flight.
 */
#include "moonraker/moonraker.hpp"

#include "platform/memory.hpp"
#include "platform/text.hpp"
#include "protocol/protocol_spoolman.hpp"

#include <boost/url/parse.hpp>

#include <vector>

namespace quorvel::moonraker {

namespace {

// Handed to read_all and read_json as the callback for an answer over its limit. It has to throw,
// so that an oversized answer ends as an error and not as a truncated body.
[[noreturn]] void response_too_large() { throw ValueError("Moonraker response exceeds the configured limit"); }

// An answer from this size on leaves enough free heap behind to give back.
constexpr std::size_t LARGE_ANSWER_BYTES = 1048576;

// Works on whole 16-bit units, so an odd length is refused up front; that check is also what keeps
// the second byte of each unit inside the buffer.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) {
        throw ValueError("Invalid JSON: truncated UTF-16 data");
    }
    std::string out;
    // A starting size, not a bound: one two-byte unit from U+0800 upwards becomes three bytes of
    // UTF-8, so the string may still grow.
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) {
        // The casts to unsigned char matter where char is signed: a byte such as 0xFE would
        // otherwise be sign-extended and spoil the combined unit.
        auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
        return static_cast<std::uint32_t>((hi << 8) | lo);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // A high surrogate is joined only with a low surrogate right after it. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the unit already
        // used. A surrogate without its partner stays as it is and goes to append_utf8 alone.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < bytes.size()) {
            std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text::append_utf8(out, cp);
    }
    return out;
}

std::string decode_utf32(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 4 != 0) {
        throw ValueError("Invalid JSON: truncated UTF-32 data");
    }
    std::string out;
    // Enough for the whole result, since a code point takes four bytes here and at most four in
    // UTF-8.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            // Picks the most significant byte first in either order. The little-endian bytes 7B 00
            // 00 00 are read from index 3 down to 0 and give 0x7B.
            auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
            cp = (cp << 8) | byte;
        }
        // Four bytes can hold values far beyond Unicode, which ends at 0x10FFFF; UTF-16 needs no
        // such test because a surrogate pair cannot exceed that limit.
        if (cp > 0x10FFFF) {
            throw ValueError("Invalid JSON: code point out of range");
        }
        text::append_utf8(out, cp);
    }
    return out;
}

}  // namespace

// Decodes a JSON body in UTF-8, UTF-16 or UTF-32. A byte-order mark decides first and is cut off
// before decoding; without one, the position of zero bytes decides, and whatever is left is parsed
// as UTF-8.
json::value parse_json_bytes(std::string_view bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes in the prefix. As a plain C string this literal would be
    // empty, and an empty prefix matches every input.
    if (starts("\x00\x00\xFE\xFF"sv)) {
        return json::parse(decode_utf32(bytes.substr(4), true));
    }
    // Must come before the test for FF FE: the little-endian UTF-32 mark begins with the UTF-16
    // one, and such a body would otherwise be decoded as UTF-16.
    if (starts("\xFF\xFE\x00\x00"sv)) {
        return json::parse(decode_utf32(bytes.substr(4), false));
    }
    if (starts("\xFE\xFF"sv)) {
        return json::parse(decode_utf16(bytes.substr(2), true));
    }
    if (starts("\xFF\xFE"sv)) {
        return json::parse(decode_utf16(bytes.substr(2), false));
    }
    if (starts("\xEF\xBB\xBF"sv)) {
        return json::parse(bytes.substr(3));
    }
    // Without a byte-order mark the zero bytes around the first ASCII
    // character tell the encoding.
    if (bytes.size() >= 4) {
        // 00 7B 00 22 has a non-zero second byte and is big-endian UTF-16; 00 00 00 7B is
        // big-endian UTF-32.
        if (bytes[0] == 0) {
            return json::parse(bytes[1] != 0 ? decode_utf16(bytes, true) : decode_utf32(bytes, true));
        }
        // 7B 00 22 00 is little-endian UTF-16 and 7B 00 00 00 little-endian UTF-32. Both later
        // bytes are tested because a second UTF-16 character may have a zero low byte.
        if (bytes[1] == 0) {
            return json::parse(bytes[2] != 0 || bytes[3] != 0 ? decode_utf16(bytes, false)
                                                               : decode_utf32(bytes, false));
        }
    } else if (bytes.size() == 2) {
        // Two bytes can only be a single UTF-16 character, such as the digit 1 sent as 00 31.
        // Bodies of zero, one or three bytes fit neither wide encoding and go straight to the
        // parser.
        if (bytes[0] == 0) {
            return json::parse(decode_utf16(bytes, true));
        }
        if (bytes[1] == 0) {
            return json::parse(decode_utf16(bytes, false));
        }
    }
    return json::parse(bytes);
}

// --- Construction and requests ------------------------------------------------------

MoonrakerClient::MoonrakerClient(std::string_view base_url, std::shared_ptr<platform::HttpSession> session,
                                 platform::Clock clock, MoonrakerTimings timings)
    : base_url_(strip_trailing_slashes(base_url)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      timings_(timings) {}

MoonrakerClient::MoonrakerClient() = default;

MoonrakerClient::~MoonrakerClient() = default;

awaitable<platform::HttpResponse> MoonrakerClient::send(std::string method, std::string_view path, std::string body,
                                                        platform::HttpHeaders headers) {
    auto response = co_await send_unchecked(std::move(method), path, std::move(body), std::move(headers));
    // Redirects are not followed, so a 3xx answer arrives here as it is. It becomes an error
    // before raise_for_status is asked about the remaining codes.
    if (response.status() >= 300 && response.status() < 400) {
        throw platform::HttpStatusError(response.status(), response.reason());
    }
    response.raise_for_status();
    co_return response;
}

// Returns the answer whatever its status, for callers that must look at an error body themselves.
// The path is only viewed, so the caller has to keep it alive until the await is over; a temporary
// in the awaited expression lasts long enough.
awaitable<platform::HttpResponse> MoonrakerClient::send_unchecked(std::string method, std::string_view path,
                                                                  std::string body, platform::HttpHeaders headers) {
    std::string target = base_url_;
    target += path;
    // The parsed URL is a view into target, which therefore has to stay unchanged while the
    // request is in use. parse_uri demands a scheme, so an empty base URL, leaving just
    // /printer/info, is refused here.
    auto parsed = boost::urls::parse_uri(target);
    if (!parsed) {
        throw ValueError("Invalid Moonraker URL");
    }
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = *parsed;
    request.headers = std::move(headers);
    request.body = std::move(body);
    // Commands and configuration files must reach this Moonraker and no
    // other host: a redirect answer is a failure, never followed.
    request.follow_redirects = false;
    co_return co_await session_->request(std::move(request));
}

// Has two modes. Without max_bytes the general cap applies and the value is returned whatever its
// JSON type; with max_bytes the body is read whole, its encoding detected by parse_json_bytes, and
// anything but an object is refused.
awaitable<json::value> MoonrakerClient::get_json(std::string path, std::optional<std::size_t> max_bytes) {
    auto response = co_await send("GET", path);
    if (!max_bytes) {
        co_return co_await response.read_json(true, MAX_UNBOUNDED_RESPONSE_BYTES, response_too_large);
    }
    std::string body = co_await response.read_all(*max_bytes, response_too_large);
    response.release();
    json::value value = parse_json_bytes(body);
    if (!value.is_object()) {
        throw ValueError("Moonraker returned an invalid JSON object");
    }
    co_return value;
}

// Takes the body by reference, so it must outlive the await; post_json and delete_json meet this
// by holding it as their own parameter while they wait.
awaitable<json::value> MoonrakerClient::send_json(std::string method, std::string path, const json::object& body) {
    platform::HttpHeaders headers;
    headers.emplace_back("Content-Type", "application/json");
    auto response = co_await send(std::move(method), path, json::write_local(body), std::move(headers));
    co_return co_await response.read_json(true, MAX_UNBOUNDED_RESPONSE_BYTES, response_too_large);
}

awaitable<json::value> MoonrakerClient::post_json(std::string path, json::object body) {
    co_return co_await send_json("POST", std::move(path), body);
}

awaitable<json::value> MoonrakerClient::delete_json(std::string path, json::object body) {
    co_return co_await send_json("DELETE", std::move(path), body);
}

// --- Printer discovery -----------------------------------------------------------------

awaitable<ObjectSet> MoonrakerClient::objects() {
    co_return parse_objects(co_await get_json("/printer/objects/list"));
}

// Uses send_unchecked because send would throw on the unavailable status before its body could be
// read.
awaitable<PrinterInfo> MoonrakerClient::printer_info() {
    auto response = co_await send_unchecked("GET", "/printer/info");
    if (response.status() == KLIPPY_UNAVAILABLE_STATUS) {
        // Moonraker is up but has no Klippy behind it (stopped, restarting or
        // crashed): a Klippy state, not an outage. Any other 503 (a proxy in
        // front of a stopped Moonraker) still fails.
        std::optional<std::string> message;
        // The lambda is named and not written inside the call because a coroutine lambda reaches
        // its captures through the lambda object, which must exist until the coroutine is done.
        auto read_message = [&]() -> awaitable<void> {
            message = klippy_unavailable_message(
                co_await response.read_json(true, KLIPPY_UNAVAILABLE_MAX_BYTES, response_too_large));
        };
        // The outcome of failure_of is not looked at: an unreadable body leaves message empty, and
        // control falls through to the status check below, which throws for this status as well.
        co_await platform::failure_of(read_message);
        if (message) {
            co_return PrinterInfo{"disconnected", std::move(*message)};
        }
    }
    if (response.status() >= 300) {
        throw platform::HttpStatusError(response.status(), response.reason());
    }
    co_return parse_printer_info(co_await response.read_json(true, MAX_UNBOUNDED_RESPONSE_BYTES, response_too_large));
}

// Gives an empty optional when the query fails, so a caller can carry on without the settings.
awaitable<std::optional<json::object>> MoonrakerClient::configuration_settings() {
    std::optional<json::object> settings;
    auto read_settings = [&]() -> awaitable<void> {
        settings = parse_configuration_settings(
            co_await get_json("/printer/objects/query?configfile=settings", MACRO_CATALOG_SOURCE_MAX_RESPONSE_BYTES));
    };
    co_await platform::failure_of(read_settings);
    co_return settings;
}

awaitable<FeatureFlags> MoonrakerClient::feature_support(const ObjectSet& objects) {
    std::set<std::string> components;
    // Cleared before the first await, so help from an earlier call cannot survive if this round's
    // read fails. Until the new help is stored, other code sees it empty.
    gcode_help_.clear();
    auto read_components = [&]() -> awaitable<void> {
        components = parse_server_components(co_await get_json("/server/info"));
    };
    // The two reads fail independently. Without server information the component set stays empty,
    // and the flags are still worked out from the objects and the G-code commands.
    co_await platform::failure_of(read_components);
    GcodeHelpReply help;
    auto read_help = [&]() -> awaitable<void> {
        help = parse_gcode_help(co_await get_json("/printer/gcode/help", MACRO_CATALOG_SOURCE_MAX_RESPONSE_BYTES));
    };
    co_await platform::failure_of(read_help);
    // Moves out only the help member; help.commands is untouched and still needed on the next
    // line.
    gcode_help_ = std::move(help.help);
    co_return feature_flags(objects, components, help.commands);
}

// --- Console history, files, job queue -----------------------------------------------------

awaitable<json::array> MoonrakerClient::gcode_history(long long limit) {
    co_return filter_gcode_history(
        co_await get_json("/server/gcode_store?count=" + std::to_string(gcode_history_count(limit))));
}

awaitable<GcodeFileList> MoonrakerClient::gcode_files() {
    // A large list, read whole and parsed, leaves megabytes of free heap
    // that the allocator keeps: the last of the reads at a time gives them
    // back. After a small one this would cost more than it returns.
    struct InFlight {
        MoonrakerClient& client;
        explicit InFlight(MoonrakerClient& owner) : client(owner) { ++client.file_list_reads_; }
        // Runs on failure too, so the count stays right when a read throws. Suppose a 2 MiB and a
        // 10 KB read overlap and the large one ends first: the count drops to 1 and the flag stays
        // set; the small one then takes it to 0, clears the flag and frees the memory.
        ~InFlight() {
            if (--client.file_list_reads_ == 0 && std::exchange(client.large_file_list_read_, false)) {
                platform::release_free_memory();
            }
        }
    };
    // Must be declared before response and body. Locals are destroyed in reverse order, so the
    // large buffer is already freed when the destructor asks the allocator to give memory back.
    const InFlight in_flight(*this);
    auto response = co_await send("GET", "/server/files/list?root=gcodes");
    std::string body = co_await response.read_all(GCODE_FILES_MAX_RESPONSE_BYTES, response_too_large);
    response.release();
    // Set before parsing, so that a large body that fails to parse still leads to the release.
    if (body.size() >= LARGE_ANSWER_BYTES) large_file_list_read_ = true;
    co_return shape_gcode_files(parse_json_bytes(body));
}

awaitable<std::pair<std::int64_t, json::object>> MoonrakerClient::job_queue() {
    json::object snapshot = shape_job_queue(co_await get_json("/server/job_queue/status", PRINT_DATA_MAX_RESPONSE_BYTES));
    // The clock is read after the answer has arrived and been shaped, so the time marks the
    // receipt of the snapshot and not the sending of the request.
    co_return std::make_pair(clock_.wall_ms(), std::move(snapshot));
}

// --- Relay subscription and resources --------------------------------------------------------

void MoonrakerClient::set_relay_subscription(const json::object& subscription) {
    // An equal subscription returns early and does not signal subscription_changed, so repeating
    // one causes no extra work.
    if (relay_subscription_ && json::equal(*relay_subscription_, subscription)) {
        return;
    }
    // Replaces the shared object and never edits it in place, so a holder of the old pointer keeps
    // a consistent subscription. The pointer is swapped before the signal so that whoever reacts
    // finds the new one.
    relay_subscription_ = std::make_shared<const json::object>(subscription);
    subscription_changed.set();
}

json::object MoonrakerClient::requested_objects(const ObjectSet& available) const {
    // The qualifier is needed: inside the class the bare name would find this member and not the
    // free function. The pointer is null while no subscription is set.
    return moonraker::requested_objects(relay_subscription_.get(), available);
}

awaitable<json::object> MoonrakerClient::relay_spools() {
    co_return shape_spools(co_await post_json("/server/spoolman/proxy", protocol::spoolman_proxy_request()));
}

// Maps a relay request kind to a Moonraker read and builds the answer. Only the temperature and
// print history branches use data.
awaitable<json::object> MoonrakerClient::relay_resource(std::string_view kind, const json::object& data) {
    if (kind == "printer.files.request") {
        auto list = co_await gcode_files();
        json::object answer;
        answer["files"] = std::move(list.files);
        answer["truncated"] = list.truncated;
        co_return answer;
    }
    if (kind == "printer.temperature_history.request") {
        auto store = co_await get_json("/server/temperature_store?include_monitors=true",
                                       TEMPERATURE_HISTORY_MAX_RESPONSE_BYTES);
        co_return shape_temperature_history(store, data);
    }
    if (kind == "printer.print_history.request") {
        const json::value* start = data.if_contains("start");
        const json::value* limit = data.if_contains("limit");
        // start is examined first, so when both fields are absent the error names start.
        if (start == nullptr || limit == nullptr) {
            throw KeyError(start == nullptr ? "start" : "limit");
        }
        // Only values held as signed integers pass: a limit of 5.0 is a double and is refused, not
        // rounded.
        if (!start->is_int64() || !limit->is_int64()) {
            throw TypeError("Invalid print history request");
        }
        std::int64_t page = limit->get_int64();
        // Asks for one job more than the page: a limit of 20 sends limit=21, while the shaping
        // function and the limit in the answer still get 20.
        auto list = co_await get_json("/server/history/list?start=" + std::to_string(start->get_int64()) +
                                          "&limit=" + std::to_string(page + 1) + "&order=desc",
                                      PRINT_DATA_MAX_RESPONSE_BYTES);
        json::array jobs = shape_print_history_jobs(list, page);
        // Stays null unless includeTotals is the boolean true and the read succeeds. A failed
        // totals read therefore does not cost the caller the jobs already fetched.
        json::value totals = nullptr;
        const json::value* include = data.if_contains("includeTotals");
        if (include != nullptr && include->is_bool() && include->get_bool()) {
            auto read_totals = [&]() -> awaitable<void> {
                totals = shape_print_history_totals(
                    co_await get_json("/server/history/totals", PRINT_DATA_MAX_RESPONSE_BYTES));
            };
            co_await platform::failure_of(read_totals);
        }
        json::object result;
        result["jobs"] = std::move(jobs);
        json::object answer;
        answer["result"] = std::move(result);
        answer["totals"] = std::move(totals);
        answer["limit"] = page;
        co_return answer;
    }
    // Reached by each kind that matches none of the tests above.
    co_return shape_job_queue_resource(co_await get_json("/server/job_queue/status", PRINT_DATA_MAX_RESPONSE_BYTES));
}

// --- Printer commands ------------------------------------------------------------------------

awaitable<void> MoonrakerClient::gcode(std::string script) {
    json::object body;
    body["script"] = std::move(script);
    co_await post_json("/printer/gcode/script", std::move(body));
}

awaitable<void> MoonrakerClient::emergency_stop() {
    json::object empty;
    co_await post_json("/printer/emergency_stop", std::move(empty));
}

awaitable<void> MoonrakerClient::start_print(std::string filename) {
    json::object body;
    body["filename"] = require_gcode_path(filename);
    co_await post_json("/printer/print/start", std::move(body));
}

awaitable<void> MoonrakerClient::delete_gcode(std::string filename) {
    // Checked first and quoted afterwards, because here the path becomes part of the URL;
    // start_print and add_queue_job send it inside JSON and need no quoting.
    std::string path = require_gcode_path(filename);
    auto response = co_await send("DELETE", "/server/files/gcodes/" + quote_path(path));
    response.release();
}

awaitable<void> MoonrakerClient::add_queue_job(std::string filename) {
    json::object body;
    body["filenames"] = json::array{json::value(require_gcode_path(filename))};
    // With reset false Moonraker adds the job to the existing queue; true would empty the queue
    // first.
    body["reset"] = false;
    co_await post_json("/server/job_queue/job", std::move(body));
}

awaitable<void> MoonrakerClient::remove_queue_job(std::string job_id) {
    json::object body;
    // Shares its endpoint and method with clear_job_queue; only the body decides whether the
    // listed jobs or the whole queue are removed.
    body["job_ids"] = json::array{json::value(require_job_id(job_id))};
    co_await delete_json("/server/job_queue/job", std::move(body));
}

awaitable<void> MoonrakerClient::clear_job_queue() {
    json::object body;
    body["all"] = true;
    co_await delete_json("/server/job_queue/job", std::move(body));
}

awaitable<void> MoonrakerClient::pause_job_queue() {
    json::object empty;
    co_await post_json("/server/job_queue/pause", std::move(empty));
}

awaitable<void> MoonrakerClient::start_job_queue() {
    json::object empty;
    co_await post_json("/server/job_queue/start", std::move(empty));
}

awaitable<void> MoonrakerClient::jump_queue_job(std::string job_id) {
    json::object body;
    // This endpoint takes a single job_id string, not the job_ids array used for removal.
    body["job_id"] = require_job_id(job_id);
    co_await post_json("/server/job_queue/jump", std::move(body));
}

// --- Configuration files -----------------------------------------------------------------------

awaitable<std::string> MoonrakerClient::config_file_bytes(std::string path, std::size_t max_bytes) {
    auto response = co_await send("GET", "/server/files/config/" + quote_path(path));
    // Going over max_bytes throws ConfigBackupTooLarge and not the ValueError of
    // response_too_large, so a caller can tell this case apart.
    std::string content = co_await response.read_all(
        max_bytes, [] { throw ConfigBackupTooLarge("Configuration files exceed 10 MiB"); });
    response.release();
    co_return content;
}

// Splits the path into directory and file name, since the upload form carries them separately.
// Empty and "." segments are dropped: "a//b/./c.cfg" gives the directory "a/b" and the name
// "c.cfg", and a bare "c.cfg" gives an empty directory.
awaitable<void> MoonrakerClient::upload_config_file(std::string path, std::string content) {
    // These views point into path, which must not be changed or moved until filename and directory
    // have been built.
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::string filename = segments.empty() ? std::string() : std::string(segments.back());
    std::string directory;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (i > 0) {
            directory += '/';
        }
        directory += segments[i];
    }
    // The name comes from a backup archive and lands in a part header:
    // characters that would end the header are refused before sending.
    if (filename.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // The character set above is given its length of 3 because a plain literal would end
        // before the zero byte and leave it out of the search.
        throw ValueError("Invalid configuration file name");
    }
    platform::MultipartForm form;
    form.add_field("root", "config");
    form.add_field("path", std::move(directory));
    form.add_file("file", std::move(filename), std::move(content), "application/octet-stream");
    platform::HttpHeaders headers;
    // The value has to come from this same form: it names the boundary that separates the parts in
    // the body.
    headers.emplace_back("Content-Type", form.content_type());
    auto response = co_await send("POST", "/server/files/upload", form.body(), std::move(headers));
    response.release();
}

// Deleting a file that is already gone counts as success, so the call can be repeated. Other
// status errors are kept and rethrown after the handler; errors of other types pass straight
// through.
awaitable<void> MoonrakerClient::delete_config_file(std::string path) {
    std::exception_ptr failure;
    try {
        auto response = co_await send("DELETE", "/server/files/config/" + quote_path(path));
        response.release();
    } catch (const platform::HttpStatusError& error) {
        // Moonraker answers 400 "Invalid file path" for a file that is gone.
        if (error.status() != 404 && error.status() != 400) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quorvel::moonraker
