// Drawing and upscaling for the page's "gen.run": the pictures the request carries (Base64) are written
// into a job folder of their own under the engine's work folder, the request becomes an engine job
// naming those files, and the driver runs it. The page gets exactly one reply: {"ok": true, "png":
// Base64 of the picture, "ms", "w", "h"} or {"ok": false, "msg": sentence} (with "stopped" for an
// engine error). Progress events ("load", "start", "step", ...) go to `event` in between.
//
// Runs on the main thread; writes every picture before the job is queued. The sink runs on the driver's
// queue: it reads the result, deletes the job folder and calls `reply` and `event`, which must move to
// the main thread themselves. `event` should hold the editor weakly and drop events once it is gone.
#pragma once

#include <functional>

#include "engine/driver.h"
#include "shell/base/reply.h"

namespace talvora {

using Reply = std::function<void(const Dict& reply)>;
using EventSink = std::function<void(const Dict& event)>;

void genRun(const Dict& args, Reply reply, EventSink event, Gen::Driver& driver = Gen::driver());

}  // namespace talvora
