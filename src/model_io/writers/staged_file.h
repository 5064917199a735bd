// StagedFile: a file written beside its final path and moved into place only when complete.
// The staging file lives in the same folder (so the final rename is atomic); commit() flushes
// it to disk (fsync), renames it over the final path and syncs the folder; a staged file that
// is never committed is removed when its holder goes. A failed write therefore never leaves a
// half-written file in place of an existing one.
#pragma once

#include <string>

class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile() { discard(); }
    StagedFile(const StagedFile&)            = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Picks a fresh staging path beside `final_path` (discarding any earlier one); no file is made.
    void begin(const std::string& final_path);
    const std::string& staging_path() const { return staging_; }
    const std::string& final_path() const { return final_; }
    bool active() const { return !staging_.empty(); }
    // fsync, rename over the final path, fsync the folder. False (with a message) when any
    // step fails; the staging file is then removed and the final path keeps what it had.
    bool commit(std::string* err);
    // Removes the staging file, if any.
    void discard();

private:
    std::string final_;
    std::string staging_;
};
