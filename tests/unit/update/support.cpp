/*
 * Sets a path's access and modification times to one whole second, on a link itself rather than
 * its target, throwing on failure.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

namespace quorvel::update::testing {

void set_mtime(const std::filesystem::path& path, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("cannot set the time of " + path.string());
    }
}

}  // namespace quorvel::update::testing
