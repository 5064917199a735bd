// An in-memory clipboard for tests: items of (type, bytes) pairs; a type listed without bytes stands for
// data its owner cannot produce. Counts every change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace talvora::platform {

// Holds clipboard contents in `items`, which a test can fill directly or through `set` and
// `restore`. Reading searches the items in order, and `snapshot` copies out what `restore` later
// puts back. Construction installs the object as the clipboard and destruction uninstalls it.
class FakeClipboard : public Clipboard {
public:
    struct Offer {
        std::string type;
        std::optional<std::string> bytes;  // none: listed, but reading it fails
    };
    std::vector<std::vector<Offer>> items;
    int changes = 0;

    FakeClipboard() { install_clipboard(this); }
    ~FakeClipboard() override { install_clipboard(nullptr); }

    std::vector<std::string> types() override {
        std::vector<std::string> out;
        for (const auto& item : items)
            for (const Offer& o : item) out.push_back(o.type);
        return out;
    }
    std::optional<std::string> read(const std::string& type) override {
        // The first offer of the type decides: if it has no bytes the result is none, even when a
        // later item has some.
        for (const auto& item : items)
            for (const Offer& o : item)
                if (o.type == type) return o.bytes;
        return std::nullopt;
    }
    ClipSnapshot snapshot() override {
        ClipSnapshot s;
        for (const auto& item : items) {
            std::vector<ClipEntry>& saved = s.items.emplace_back();
            // Offers without bytes are left out, but their item stays, perhaps empty, so the item
            // count survives a restore.
            for (const Offer& o : item)
                if (o.bytes) saved.push_back({o.type, *o.bytes});
        }
        return s;
    }
    void restore(const ClipSnapshot& snapshot) override {
        items.clear();
        ++changes;
        for (const auto& saved : snapshot.items) {
            auto& item = items.emplace_back();
            for (const ClipEntry& e : saved) item.push_back({e.type, e.bytes});
        }
    }
    void set(std::vector<ClipEntry> entries) override {
        items.clear();
        ++changes;
        // All entries become offers of one item.
        auto& item = items.emplace_back();
        for (ClipEntry& e : entries) item.push_back({e.type, std::move(e.bytes)});
    }
};

}  // namespace talvora::platform
