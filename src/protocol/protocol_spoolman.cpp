/*
 * Builds the fixed GET request that asks Moonraker's proxy for the spools in Spoolman.
 */
#include "protocol/protocol_spoolman.hpp"

namespace quorvel::protocol {

json::object spoolman_proxy_request() {
    json::object request;
    request["request_method"] = "GET";
    request["path"] = "/v1/spool";
    request["use_v2_response"] = true;
    return request;
}

}  // namespace quorvel::protocol
