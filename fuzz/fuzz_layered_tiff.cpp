// libFuzzer target for the layered TIFF reader and the layer archive: the input is a file's bytes.
// Neither may crash, read out of bounds or allocate beyond the input; whatever they find lies inside
// the input (names aside, which may grow by U+FFFD replacements), and the layer info found reads
// without a crash too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "documents/layered/layer_archive.h"
#include "documents/layered/layered_tiff.h"
#include "documents/layered/psd_reader.h"

using namespace talvora;

namespace {

void check_project(const std::optional<LayersFile::Project>& project, size_t size) {
    if (!project) return;
    if (!project->manifest.is_object()) abort();
    // File data comes from the input byte for byte; names may grow, as every invalid UTF-8 byte
    // becomes a three-byte U+FFFD.
    size_t data_total = 0, name_total = 0;
    for (const auto& [name, data] : project->files) {
        data_total += data.size();
        name_total += name.size();
    }
    if (data_total > size || name_total > 3 * size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    check_project(LayersFile::unarchive(bytes), size);
    const LayersFile::Found found = LayersFile::read(bytes);
    check_project(found.project, size);
    if (found.layr) {
        if (found.layr->size() > size) abort();
        (void)PSD::readLayerInfo(*found.layr, 16, 16, int64_t(1) << 20);
    }
    return 0;
}
