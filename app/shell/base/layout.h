// Where the application finds the files it ships: the editor page, the connector package, the office
// runner with its add-in and the default model packs.
//
// An installed program (<prefix>/bin/TALVORA) takes them from the data folder of its own installation
// (<prefix>/share/talvora), found from where the program itself lies, so that a prefix moved elsewhere or
// a package unpacked into any folder still uses its own copies. A program with no such folder beside it
// (one run from the build tree) takes the folders the build left.
#pragma once

#include <filesystem>
#include <optional>

namespace talvora {

struct ShippedFolders {
    std::filesystem::path web;        // the editor page (index.html)
    std::filesystem::path resources;  // the connector package
    std::filesystem::path office;     // the office runner and its add-in (addin/)
    std::filesystem::path packs;      // the default model packs (text-to-image/, upscale/)
};

// The shipped folders of an installation whose data folder is `data`.
ShippedFolders installed_folders(const std::filesystem::path& data);

// The data folder of the installation `program` belongs to: the program's folder joined with
// `bin_to_data` (such as "../share/talvora"), without "." and ".." parts, when it holds the editor page
// (web/index.html); nullopt otherwise, and for an empty or relative `program`.
std::optional<std::filesystem::path> installed_data(const std::filesystem::path& program,
                                                    const std::filesystem::path& bin_to_data);

// The running program's file with its links resolved (/proc/self/exe); empty when it cannot be read.
std::filesystem::path running_program();

// The data folder of the installation the running program belongs to (the build's path from the
// programs' folder to the data folder); nullopt for a program run from the build tree.
std::optional<std::filesystem::path> this_installation();

}  // namespace talvora
