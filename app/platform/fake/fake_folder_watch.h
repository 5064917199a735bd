// A folder watch for tests over std::filesystem: a Downloads folder the test names, real listings of
// real files, and the modification time as the creation time, so that a test places a file in time with
// `std::filesystem::last_write_time`. `fail` makes every listing fail. Installs itself and uninstalls in
// its destructor.
#pragma once

#include <chrono>
#include <system_error>

#include "platform/folder_watch.h"

namespace talvora::platform {

class FakeFolderWatch : public FolderWatch {
public:
    explicit FakeFolderWatch(std::filesystem::path downloads) : downloads_(std::move(downloads)) {
        install_folder_watch(this);
    }
    ~FakeFolderWatch() override { install_folder_watch(nullptr); }

    std::filesystem::path downloads() override { return downloads_; }
    std::optional<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override {
        ++listings;
        if (fail) return std::nullopt;
        std::error_code ec;
        std::vector<FolderEntry> out;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            FolderEntry e;
            e.name = name;
            e.path = it->path();
            std::error_code ec2;
            e.regular = std::filesystem::symlink_status(e.path, ec2).type() == std::filesystem::file_type::regular;
            if (e.regular) e.size = std::filesystem::file_size(e.path, ec2);
            const auto written = std::filesystem::last_write_time(e.path, ec2);
            if (!ec2) e.created = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
            out.push_back(std::move(e));
        }
        if (ec) return std::nullopt;
        return out;
    }

    bool fail = false;
    int listings = 0;

private:
    std::filesystem::path downloads_;
};

}  // namespace talvora::platform
