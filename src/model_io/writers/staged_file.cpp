/*
 * Names, flushes, renames and removes a temporary file that the caller creates and fills. The
 * caller must write and close it between begin and commit, since commit reopens it by path. An
 * empty staging_ means nothing is staged; commit leaves it empty on success and failure alike, so
 * a later discard or the destructor removes nothing.
 */
#include "model_io/writers/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// The process id keeps staging names of different processes apart, this counter those within one
// process, as in "m.gguf.part-1234-0" and "m.gguf.part-1234-1".
std::atomic<uint64_t> staging_counter{0};

bool fail(std::string* err, const std::string& msg) {
    if (err) *err = msg;
    return false;
}

bool sync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ok      = (::close(fd) == 0) && ok;
    return ok;
}

}  // namespace

void StagedFile::begin(const std::string& final_path) {
    discard();
    final_   = final_path;
    staging_ = final_path + ".part-" + std::to_string(static_cast<long>(::getpid())) + "-" +
               std::to_string(staging_counter.fetch_add(1));
}

bool StagedFile::commit(std::string* err) {
    if (staging_.empty()) return fail(err, "nothing staged for '" + final_ + "'");
    if (!sync_path(staging_, O_RDWR)) {
        // The message is built before discard(), whose file removal could change errno.
        std::string msg = "failed to flush '" + final_ + "': " + std::strerror(errno);
        discard();
        return fail(err, msg);
    }
    if (std::rename(staging_.c_str(), final_.c_str()) != 0) {
        std::string msg = "failed to move the written file to '" + final_ + "': " + std::strerror(errno);
        discard();
        return fail(err, msg);
    }
    staging_.clear();
    // A bare name such as "m.gguf" has an empty parent path, so the current folder is synced
    // instead.
    std::string folder = std::filesystem::path(final_).parent_path().string();
    sync_path(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
    return true;
}

void StagedFile::discard() {
    if (staging_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(staging_, ec);
    staging_.clear();
}
