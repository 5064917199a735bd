// The page's file services, the feature table `FileX::handlers`: writing bytes the page made into a
// file (at a full path, into a folder or through the save chooser), whether a file exists, choosing a
// folder and showing a file in the file manager. Every command acts on the editor that sent it: its
// window carries the choosers and the replace question.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/bridge.h"

namespace talvora::FileX {

inline constexpr const char* kNothingToWrite = "nothing to write";
// Why a unique name could not be found (every numbered name is taken).
inline constexpr const char* kNoFreeName = "Every numbered variant of the name is taken.";

// "file.write".
void write(const Dict& args, const Reply& reply, Editor& editor);
// The location itself when nothing is there, else the first free "<stem> <n>.<extension>" for n from 2
// to 99999; nothing when all of those are taken.
std::optional<std::filesystem::path> uniqueURL(const std::filesystem::path& file);
// "file.pickFolder".
void pickFolder(const Dict& args, const Reply& reply, Editor& editor);
// "file.reveal": opens a folder; shows anything else selected in the file manager.
void reveal(const Dict& args);

HandlerTable handlers();

}  // namespace talvora::FileX
