#pragma once
// Lines for the operator. Standard error goes to the service's journal.
#include <string_view>

namespace quorvel::platform {

// Writes "warning: " and `text` as one line on standard error, flushed.
void warn(std::string_view text);

}  // namespace quorvel::platform
