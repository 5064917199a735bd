// Prompt translation from Arabic to English. The work is done by the installed `Translator`; this build
// has none that can translate, so the stand-in answers every prompt with a failure sentence. A real
// translator fills the interface and is installed at start.
#pragma once

#include <string>

#include "shell/base/reply.h"

namespace talvora::Tr {

class Translator {
public:
    virtual ~Translator() = default;
    // {"ok": true, "text": English} or {"ok": false, "msg": sentence}; never throws.
    virtual Dict english(const std::string& prompt) = 0;
};

// The sentence of the stand-in.
inline constexpr const char* kNoTranslator =
    "Could not translate: this computer has no Arabic to English translator - type the prompt in English.";

void install(Translator* translator);  // nullptr restores the stand-in
// Translates with the installed translator; may run on any thread, several at once. Never throws.
Dict english(const std::string& prompt);

}  // namespace talvora::Tr
