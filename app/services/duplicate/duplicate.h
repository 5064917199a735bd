// "file.duplicate" opens a copy of the document a tab edits, its layers included, as a new file job in
// another tab (a free one when there is one, else a new one). "file.devSheet" reports the sheet attached
// to the editor's window with its buttons, and can dismiss it; development builds only. Main thread.
#pragma once

#include "platform/sheets.h"
#include "shell/bridge.h"

namespace talvora::FileX {

inline constexpr const char* kNothingToDuplicate = "nothing to duplicate";
inline constexpr const char* kDevBuildsOnly = "dev builds only";

// The sheets the probe looks at (none: no window ever has a sheet).
void useSheets(platform::SheetProbe* probe);

void duplicate(const Dict& args, Reply reply, Editor& editor);
void devSheet(const Dict& args, Reply reply, Editor& editor);

HandlerTable duplicateHandlers();

}  // namespace talvora::FileX
