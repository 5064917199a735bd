// What the page is told about the engine and the model packs: which packs are installed, on the
// removable disk or downloadable, their manifests and sizes, and whether the drawing model is loaded.
#pragma once

#include "engine/packs.h"
#include "shell/base/reply.h"

namespace talvora::Gen {

class Driver;

// The status of one pack; touches only the file system and the catalogue.
Dict packStatus(const Pack& pack);
// The engine status of `driver` (run on its queue); the drawing pack's members at the top level.
Dict engineStatus(const Driver& driver);

}  // namespace talvora::Gen
