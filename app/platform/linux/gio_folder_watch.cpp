#include "platform/linux/gio_folder_watch.h"

#include <gio/gio.h>

namespace talvora::platform {

namespace {

std::chrono::system_clock::time_point gioMoment(GFileInfo* info, const char* seconds, const char* micros) {
    const auto s = std::chrono::seconds(g_file_info_get_attribute_uint64(info, seconds));
    const auto us = std::chrono::microseconds(g_file_info_get_attribute_uint32(info, micros));
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(s + us));
}

}  // namespace

std::filesystem::path GioFolderWatch::downloads() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::optional<std::vector<FolderEntry>> GioFolderWatch::list(const std::filesystem::path& folder) {
    GFile* dir = g_file_new_for_path(folder.c_str());
    GFileEnumerator* items = g_file_enumerate_children(
        dir, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE
             "," G_FILE_ATTRIBUTE_TIME_CREATED "," G_FILE_ATTRIBUTE_TIME_CREATED_USEC "," G_FILE_ATTRIBUTE_TIME_MODIFIED
             "," G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC,
        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    g_object_unref(dir);
    if (!items) return std::nullopt;
    std::vector<FolderEntry> out;
    bool failed = false;
    for (;;) {
        GError* error = nullptr;
        GFileInfo* info = g_file_enumerator_next_file(items, nullptr, &error);
        if (!info) {
            failed = error != nullptr;
            if (error) g_error_free(error);
            break;
        }
        const char* name = g_file_info_get_name(info);
        if (name && name[0] != '.') {
            FolderEntry e;
            e.name = name;
            e.path = folder / name;
            e.regular = g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR;
            e.size = uint64_t(g_file_info_get_size(info));
            if (g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_TIME_CREATED))
                e.created = gioMoment(info, G_FILE_ATTRIBUTE_TIME_CREATED, G_FILE_ATTRIBUTE_TIME_CREATED_USEC);
            else if (g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_TIME_MODIFIED))
                e.created = gioMoment(info, G_FILE_ATTRIBUTE_TIME_MODIFIED, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC);
            out.push_back(std::move(e));
        }
        g_object_unref(info);
    }
    g_file_enumerator_close(items, nullptr, nullptr);
    g_object_unref(items);
    if (failed) return std::nullopt;
    return out;
}

}  // namespace talvora::platform
