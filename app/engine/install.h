// Installing a model pack from a folder that holds it with its manifest (the removable disk, a folder
// the user picked) into the pack's folder in the user's models folder.
//
// The target's "model.json" is removed before any file changes and copied last; each file is copied in
// 16 MiB chunks through "<name>.part" and takes its name only once its size is right; files already of
// the right size are kept. Whatever fails, the pack stays incomplete, finished files stay for the next
// install and no ".part" file of the failed copy is left. Failures are Gen::Failure sentences or the
// system's errors. Blocks its caller; run it off the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "engine/packs.h"

namespace talvora::Gen {

void install(const Pack& pack, const fs::path& from, const std::function<void(double)>& progress);
void copy(const fs::path& from, const fs::path& to, int64_t bytes, const std::function<void(int64_t)>& copied);

// The copy's chunk size.
inline constexpr size_t kCopyChunk = 16u << 20;

}  // namespace talvora::Gen
