#pragma once
// The request body for Moonraker's Spoolman proxy that lists every spool.
#include "platform/json.hpp"

namespace quorvel::protocol {

// {"request_method": "GET", "path": "/v1/spool", "use_v2_response": true};
// a new object on every call.
json::object spoolman_proxy_request();

}  // namespace quorvel::protocol
