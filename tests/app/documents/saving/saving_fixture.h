// The shell's commands with the layered saves defined, and small layer lists of solid colours in the
// shape the page sends them.
#pragma once

#include "commands_fixture.h"
#include "documents/layered/pixels.h"
#include "documents/saving/project_save.h"
#include "documents/saving/psd_save.h"
#include "shell/base/base64.h"

namespace saving_test {

using talvora::Dict;
namespace fs = std::filesystem;

class Saving : public shell_test::Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        talvora::PSDSave::install();
        talvora::ProjectSave::install();
        talvora::DocumentCommands::onSaved() = [this](const fs::path& p) { saved.push_back(p); };
    }
    std::vector<fs::path> saved;
};

// Base64 of a PNG of w × h pixels of one colour.
inline std::string solid(int w, int h, std::array<uint8_t, 4> rgba) {
    talvora::PSD::Bytes px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
    return talvora::base64Encode(*talvora::PSD::png(px, w, h));
}

// A page layer entry of one colour.
inline Dict layer(const std::string& name, int w, int h, std::array<uint8_t, 4> rgba) {
    return Dict{{"name", name}, {"png", solid(w, h, rgba)}};
}

// "save.psd" arguments for a w × h document of the given layers.
inline Dict psdArgs(int w, int h, Dict layers) {
    return Dict{{"cmd", "save.psd"}, {"w", w}, {"h", h}, {"layers", std::move(layers)},
                {"merged", solid(w, h, {255, 255, 255, 255})}};
}

}  // namespace saving_test
