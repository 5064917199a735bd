// A copy of the clipboard taken before the application puts its own data there for the office program,
// and put back afterwards. Both calls may come from any thread: they run on the main thread, the caller
// waiting (never call them from work the main thread waits for).
#pragma once

#include "platform/clipboard.h"

namespace talvora::office {

struct PBSnapshot {
    platform::ClipSnapshot saved;

    static PBSnapshot take();
    void restore() const;
};

// Takes a snapshot and puts it back when it ends, whichever way the work ends (a failed restore is
// logged).
class PBRestore {
public:
    PBRestore() : snap_(PBSnapshot::take()) {}
    ~PBRestore();
    PBRestore(const PBRestore&) = delete;
    PBRestore& operator=(const PBRestore&) = delete;

private:
    PBSnapshot snap_;
};

}  // namespace talvora::office
