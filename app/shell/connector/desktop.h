// The connector package on this system: the file "TALVORA Connector.mcpb" among the application's
// resources. There is no desktop assistant application to hand it to here, so "connector.install" shows
// the package's folder with the desktop's opener (xdg-open), and the assistant adds the package from
// there.
#pragma once

#include <filesystem>
#include <string>

#include "shell/connector/host.h"

namespace talvora {

class SystemConnectorDesktop : public ConnectorDesktop {
public:
    // `resources`: the folder holding the package; `opener`: the program that shows a folder.
    explicit SystemConnectorDesktop(std::filesystem::path resources, std::string opener = "xdg-open");

    std::optional<std::filesystem::path> package() override;
    bool has_assistant() override { return false; }
    void open_with_assistant(const std::filesystem::path& package,
                             std::function<void(std::optional<std::string> error)> done) override;
    // Starts the opener on the package's folder and does not wait for it.
    void reveal(const std::filesystem::path& package) override;

    static constexpr const char* kPackageName = "TALVORA Connector.mcpb";

private:
    std::filesystem::path resources_;
    std::string opener_;
};

}  // namespace talvora
