// The page's cloud picture commands until a cloud client defines them: the key and its service, image
// requests and billing answer with `kNoCloud`, spending with 0 US dollars (cancels and stops answer
// {"ok": true}, there being nothing to stop). The application's Gemini client replaces all of these.
// Until the hand-over to the provider's web application is installed (`VavoreZadu::install`), "sn.start"
// and "sn.folder" answer `kNoHandOver`. "nb.clip", which hands the page the clipboard's text or picture
// for a prompt, works.
#pragma once

#include <functional>
#include <string>

#include "platform/desktop.h"
#include "shell/base/reply.h"

namespace talvora::CloudCommands {

inline constexpr const char* kNoCloud =
    "Cloud pictures are not part of this build - draw with the local engine instead.";
inline constexpr const char* kNoHandOver =
    "Handing the prompt to Google's web app and collecting its pictures from Downloads is not part of this build yet.";
inline constexpr const char* kBadService = "The service is \"express\" or \"gemini\", and a key must be saved first.";

inline constexpr size_t kClipTextLimit = 3999;      // characters
inline constexpr uint64_t kClipPixelLimit = 39'999'999;

// The reply of "nb.clip" for what the clipboard holds.
Dict clip(const platform::Pasteboard& board);

void install();

// Stops the running cloud picture requests; "gen.cancel" calls it (set by the cloud client).
std::function<void()>& cloudCancel();

}  // namespace talvora::CloudCommands
