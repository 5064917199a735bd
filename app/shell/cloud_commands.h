// The shell's part of the page's cloud picture commands: "nb.clip", which hands the page the clipboard's
// text or picture for a prompt. The other "nb." and "sn." commands are defined by the cloud clients
// (`Gemini::install`, `VavoreZadu::install`); without them the dispatcher answers as for any name it
// does not serve.
#pragma once

#include <functional>
#include <string>

#include "platform/desktop.h"
#include "shell/base/reply.h"

namespace talvora::CloudCommands {

inline constexpr size_t kClipTextLimit = 3999;      // characters
inline constexpr uint64_t kClipPixelLimit = 39'999'999;

// The reply of "nb.clip" for what the clipboard holds.
Dict clip(const platform::Pasteboard& board);

void install();

// Stops the running cloud picture requests; "gen.cancel" calls it (set by the cloud client).
std::function<void()>& cloudCancel();

}  // namespace talvora::CloudCommands
