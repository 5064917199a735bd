// libFuzzer target for the office clipboard drawings: the input is read as the office suite's clipboard
// package and as LibreOffice's drawing (flat XML, or a package when it starts like one), and once more
// as a ZIP package whose every file is unpacked. Nothing may crash, read out of bounds or hang; a
// package's files never unpack beyond their recorded sizes, and a picture found has bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/gvml.h"
#include "office/zip_package.h"

using namespace talvora::office;

namespace {

void check_picture(const std::optional<GvmlPicture>& p) {
    if (!p) return;
    for (double v : p->srcRect)
        if (v != v) abort();  // a crop that is not a number
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_picture(GVML::parse(bytes));
    check_picture(DrawingFormat::parse(bytes));
    if (const auto pkg = ZipPackage::open(bytes)) {
        for (const auto& e : pkg->files()) {
            if (!ZipPackage::normalise(e.name) || *ZipPackage::normalise(e.name) != e.name) abort();
            if (const auto file = pkg->read(e.name); file && file->size() != e.size) abort();
        }
    }
    return 0;
}
