// The built-in page commands of the window and its job: "job", "ready", "log", "doc.state", "close",
// "window.close" and "close.all". `install` defines them in the bridge.
#pragma once

namespace talvora::WindowCommands {

void install();

}  // namespace talvora::WindowCommands
