#pragma once
// Binding and remote G-code policy records of the data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::security {

inline constexpr const char* BINDING_FILE = "device-binding.json";
inline constexpr const char* PENDING_BINDING_FILE = "device-binding.pending.json";
inline constexpr const char* REMOTE_GCODE_POLICY_FILE = "remote-gcode-policy.json";

// The device's binding to a cloud account; replaced as a whole, never changed.
struct DeviceBinding {
    std::string binding_id;
    std::string credential;
    std::int64_t grant_version = 1;

    bool operator==(const DeviceBinding&) const = default;
};

// Absent when the file is missing, unreadable or malformed. Only a failure of
// the existence test other than "not there" (e.g. permission denied on the
// directory) throws OSError.
std::optional<DeviceBinding> load_device_binding(const std::filesystem::path& data_dir);
std::optional<DeviceBinding> load_pending_device_binding(const std::filesystem::path& data_dir);
// The same, and when the file is there but unusable, `problem` says why,
// naming the file ("<path> cannot be read: Permission denied", or a
// symbolic link that leads to no file); it is left empty when the file is
// missing or loads.
std::optional<DeviceBinding> load_device_binding(const std::filesystem::path& data_dir, std::string& problem);

// Atomic write of the compact ASCII JSON record (mode 0600); OSError on failure.
void save_device_binding(const std::filesystem::path& data_dir, const DeviceBinding& binding);
void save_pending_device_binding(const std::filesystem::path& data_dir, const DeviceBinding& binding);

// Delete the file; a missing file is no error, any other failure throws OSError.
void clear_device_binding(const std::filesystem::path& data_dir);
void clear_pending_device_binding(const std::filesystem::path& data_dir);

// True only for a JSON object whose "enabled" is the boolean true; never throws.
bool load_remote_gcode_policy(const std::filesystem::path& data_dir) noexcept;
// The same, and when the file is there but unusable (unreadable, not a JSON
// object, no boolean "enabled"), `problem` says why, naming the file; it is
// left empty when the file is missing or usable.
bool load_remote_gcode_policy(const std::filesystem::path& data_dir, std::string& problem) noexcept;
// Atomic write of {"enabled":...}; OSError on failure.
void save_remote_gcode_policy(const std::filesystem::path& data_dir, bool enabled);

// Deletes the temporaries that writes of the agent's own key, certificate,
// record and policy files leave in the data directory when the process dies
// mid-write (they may hold a private key or a credential); nothing else.
// Returns a sentence for each that cannot be deleted, naming it.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& data_dir);

namespace detail {
std::optional<DeviceBinding> load_binding_file(const std::filesystem::path& path, std::string* problem = nullptr);
void save_binding_file(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                       const DeviceBinding& binding);
}  // namespace detail

}  // namespace quorvel::security
