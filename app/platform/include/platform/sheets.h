// The sheets attached to a window (alerts, panels, print and page-layout dialogs), as a development aid
// sees them: what kind of sheet it is, its buttons, and a way to dismiss it. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvora::platform {

class Window;

struct SheetInfo {
    std::string type;   // the sheet's window class name
    std::string title;  // the sheet's window title
    // For file choosers: "open" or "save", the name field and the folder shown (empty for none).
    std::optional<std::string> kind;
    std::string name, dir;
    // The non-empty titles of the buttons in the sheet's content, depth first in child order.
    std::vector<std::string> buttons;
};

class SheetProbe {
public:
    virtual ~SheetProbe() = default;
    // The sheet attached to `window`, when there is one.
    virtual std::optional<SheetInfo> sheet(Window& window) = 0;
    // Dismisses that sheet: a file chooser through its own cancel action; otherwise the first button
    // titled "Cancel" (or the sheet's escape button) is clicked; without one the sheet ends as
    // dismissed. False when there is no sheet.
    virtual bool cancel(Window& window) = 0;
};

}  // namespace talvora::platform
