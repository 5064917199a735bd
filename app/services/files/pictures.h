// The page's picture file commands: listing the pictures of a folder ("file.list"), reading a picture
// file into a blob the page can show ("file.read") and giving the blob back ("file.release"), collecting
// the flattened picture of every tab that shows a document ("file.openImages"), and encoding a picture as
// TIFF with its resolution, author, copyright and XMP packet ("file.tiff").
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace talvora::FileX {

inline constexpr const char* kNoFolder = "No folder chosen.";
inline constexpr const char* kFolderGone =
    "That folder is not there any more (moved, renamed or on a disk that is not connected).";
inline constexpr const char* kFolderUnreadable = "That folder could not be read.";
inline constexpr const char* kNoPicture = "no picture";
inline constexpr const char* kNoTiffWriter = "ImageIO cannot write TIFF here";
inline constexpr const char* kTiffFailed = "macOS could not write the TIFF";
// At most this many entries are listed: the first ones in the listing's order.
inline constexpr size_t kListCap = 5000;
// Files larger than this are not read for the page (the opening limit).
inline constexpr size_t kMaxReadBytes = size_t(1) << 30;
// The script each tab runs for "file.openImages".
inline constexpr const char* kFlatScript =
    "return await (Yusk.IO && Yusk.IO.flatForProcessor ? Yusk.IO.flatForProcessor() : null)";

// The lower-case extensions that count as pictures when listing.
const std::set<std::string, std::less<>>& imageExts();

// The order of names in a file manager: digit runs by their value ("img2" before "img10"), letters
// without regard to case; negative, zero or positive.
int naturalCompare(std::string_view a, std::string_view b);

// "file.list": {"ok": true, "files": [{"path", "name", "rel", "size"}], "more"} or a failure.
Dict list(const Dict& args);
// "file.read": replies from the work thread on failure, from the main thread with the blob address.
void read(const Dict& args, Reply reply, Editor& editor);
// "file.release": forgets the editor's blob whose address the page gives back.
void release(const Dict& args, Editor& editor);
// "file.openImages": replies once every tab showing a document has answered.
void openImages(Reply reply);
// "file.tiff": {"ok": true, "data": Base64 of the TIFF} or a failure.
Dict tiff(const Dict& args);

// The commands above, for the file table.
HandlerTable pictureHandlers();

}  // namespace talvora::FileX
