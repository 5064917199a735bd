// The display's clipboard through GdkClipboard. Reads turn the default main loop until the data has
// arrived (another program delivers it through the loop, and so does this program's own content), each
// type for at most 5 seconds and 512 MiB, a whole snapshot for at most 15; a type that fails or takes
// longer is left out. Main thread only.
#pragma once

#include "platform/clipboard.h"

namespace talvora::platform {

class GtkClipboard : public Clipboard {
public:
    std::vector<std::string> types() override;
    std::optional<std::string> read(const std::string& type) override;
    ClipSnapshot snapshot() override;
    void restore(const ClipSnapshot& snapshot) override;
    void set(std::vector<ClipEntry> entries) override;
};

}  // namespace talvora::platform
