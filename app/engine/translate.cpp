#include "engine/translate.h"

#include <atomic>
#include <exception>

namespace talvora::Tr {

namespace {

class NoTranslator : public Translator {
public:
    Dict english(const std::string&) override { return fail(kNoTranslator); }
};

std::atomic<Translator*> g_installed{nullptr};

}  // namespace

void install(Translator* t) { g_installed = t; }

Dict english(const std::string& prompt) {
    static NoTranslator standIn;
    Translator* t = g_installed.load();
    try {
        return (t ? t : &standIn)->english(prompt);
    } catch (const std::exception& e) {
        return fail(std::string("Could not translate: ") + e.what());
    }
}

}  // namespace talvora::Tr
