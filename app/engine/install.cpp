#include "engine/install.h"

#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "engine/driver.h"
#include "platform/machine.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"

namespace talvora::Gen {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::system_error fileError(const std::string& what, const fs::path& p) {
    return std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

void copy(const fs::path& from, const fs::path& to, int64_t bytes, const std::function<void(int64_t)>& copied) {
    fs::path part = to;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);
    {
        std::FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) throw Failure("Could not write in " + to.parent_path().string() + ".");
        std::fclose(f);
    }
    try {
        FilePtr in(std::fopen(from.c_str(), "rb"), &std::fclose);
        if (!in) throw fileError("could not open", from);
        FilePtr out(std::fopen(part.c_str(), "wb"), &std::fclose);
        if (!out) throw fileError("could not open", part);
        std::vector<char> buf(kCopyChunk);
        int64_t count = 0;
        for (;;) {
            const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
            if (n == 0) {
                if (std::ferror(in.get())) throw fileError("could not read", from);
                break;
            }
            if (std::fwrite(buf.data(), 1, n, out.get()) != n) throw fileError("could not write", part);
            count += static_cast<int64_t>(n);
            if (copied) copied(count);
        }
        if (std::fclose(in.release()) != 0) throw fileError("could not close", from);
        if (std::fclose(out.release()) != 0) throw fileError("could not close", part);
        if (count != bytes)
            throw Failure(from.filename().string() + " came to " + std::to_string(count) + " bytes, not " +
                          std::to_string(bytes) + ".");
        fs::remove(to, ec);
        fs::rename(part, to);
    } catch (...) {
        fs::remove(part, ec);
        throw;
    }
}

void install(const Pack& pack, const fs::path& from, const std::function<void(double)>& progress) {
    const auto m = manifest(from);
    if (!m) throw Failure("There is no model.json in " + from.string() + ".");
    const auto list = files(*m);
    int64_t total = 0;
    for (const auto& f : list) total += f.bytes;
    const int64_t denom = total < 1 ? 1 : total;
    const std::string folderName = (from.filename().empty() ? from.parent_path() : from).filename().string();
    for (const auto& f : list)
        if (fileSize(from / f.name) != f.bytes)
            throw Failure(f.name + " is missing or incomplete in " + folderName + ".");

    const auto avail = platform::machine().free_bytes(globals().home);
    if (avail && static_cast<double>(*avail) < static_cast<double>(denom) + 2e9)
        throw Failure("This Mac needs " + std::to_string(denom / 1000000000 + 2) + " GB free for the " + pack.what + ".");

    const fs::path home = pack.home();
    std::error_code ec;
    if (fs::create_directories(home, ec); ec) throw Failure("Could not copy the " + pack.what + ". " + folder_failure(home, ec));
    fs::remove(home / "model.json", ec);

    int64_t done = 0;
    for (const auto& f : list) {
        const fs::path target = home / f.name;
        if (fileSize(target) != f.bytes) {
            copy(from / f.name, target, f.bytes, [&](int64_t n) {
                if (progress) progress(static_cast<double>(done + n) / static_cast<double>(denom));
            });
        }
        done += f.bytes;
        if (progress) progress(static_cast<double>(done) / static_cast<double>(denom));
    }
    fs::copy_file(from / "model.json", home / "model.json", fs::copy_options::overwrite_existing);

    std::set<std::string> keep{"model.json"};
    for (const auto& f : list) keep.insert(f.name);
    std::vector<fs::path> stray;
    for (auto it = fs::directory_iterator(home, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!keep.count(it->path().filename().string())) stray.push_back(it->path());
    if (!ec)
        for (const auto& p : stray) {
            std::error_code e2;
            fs::remove_all(p, e2);
        }
    Log::w(pack.what + " copied from " + from.string() + " (" + std::to_string(denom / 1000000) + " MB)");
}

}  // namespace talvora::Gen
