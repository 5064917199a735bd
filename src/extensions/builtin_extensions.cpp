/*
 * Appends the PuLID factory to the shared factory list once per process, even when first calls run
 * concurrently.
 */
#include "extensions/builtin_extensions.h"

#include <mutex>

#include "extensions/pulid_extension.h"
#include "pipeline/generation_extension.h"

void install_generation_extensions() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& factories = generation_extension_factories();
        factories.push_back(create_pulid_extension);
    });
}
