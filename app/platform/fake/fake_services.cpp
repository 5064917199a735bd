#include "platform/fake/fake_services.h"

namespace talvora::platform {

FakeServices::FakeServices() { install_services(this); }

FakeServices::~FakeServices() { install_services(nullptr); }

std::string FakeServices::display_name(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    if (!p.empty() && p.filename().empty()) p = p.parent_path();
    return p.filename().empty() ? p.string() : p.filename().string();
}

}  // namespace talvora::platform
