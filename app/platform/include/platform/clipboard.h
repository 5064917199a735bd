// The desktop's clipboard, whole: every type it offers with its bytes, so that what the user had there
// survives the application's own use of it.
//
// A snapshot holds copies only: one entry per clipboard item (the GTK clipboard has one), each the list
// of (type, bytes) pairs of the types that gave bytes, in the order the clipboard lists them. All calls
// run on the main thread and return when done (the GTK clipboard turns the main loop while another
// program delivers its data).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace talvora::platform {

struct ClipSnapshot {
    std::vector<std::vector<ClipEntry>> items;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The types the clipboard offers now, in its order.
    virtual std::vector<std::string> types() = 0;
    // The bytes of one type; none when the clipboard does not offer it or the data cannot be read.
    virtual std::optional<std::string> read(const std::string& type) = 0;
    virtual ClipSnapshot snapshot() = 0;
    // Clears the clipboard, then offers the saved items again (an empty snapshot leaves it cleared).
    virtual void restore(const ClipSnapshot& snapshot) = 0;
    // Replaces the clipboard's contents with one item offering `entries`.
    virtual void set(std::vector<ClipEntry> entries) = 0;
};

// The installed clipboard (the caller keeps ownership); none installed is a programming error.
void install_clipboard(Clipboard* clipboard);
Clipboard& clipboard();

}  // namespace talvora::platform
