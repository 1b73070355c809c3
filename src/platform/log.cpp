#include "platform/log.hpp"

#include <cstdio>
#include <string>

namespace quorvel::platform {

void warn(std::string_view text) {
    // One write, so that lines of other threads do not cut into it.
    std::string line = "warning: ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::platform
