// The computer's identity on Linux: the pretty host name of /etc/machine-info (systemd's hostnamectl
// keeps it), else the kernel's host name; and an identifier derived from /etc/machine-id for this
// application alone, as systemd derives application-specific ids (HMAC-SHA-256 keyed by the machine id
// over the application's id), so that the machine id itself never leaves the computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/identity.h"

namespace talvora::platform {

class LinuxIdentity : public Identity {
public:
    // The application's 128-bit id that the machine id is hashed with.
    static constexpr const char* kAppId = "5a3c0e7d91b24f6f8a1e44c2d09b7f13";

    explicit LinuxIdentity(std::filesystem::path machine_info = "/etc/machine-info",
                           std::filesystem::path machine_id = "/etc/machine-id");

    std::string computer_name() const override;
    std::string machine_uuid() const override;

    // The value of `key` in a machine-info text (shell-style assignments, quotes and backslashes undone);
    // none when the key is not set.
    static std::optional<std::string> info_value(const std::string& text, const std::string& key);
    // The application-specific UUID of a machine id (32 hexadecimal digits); empty when it is not one.
    static std::string app_specific(const std::string& machine_id);

private:
    std::filesystem::path info_;
    std::filesystem::path id_;
};

}  // namespace talvora::platform
