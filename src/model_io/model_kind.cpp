/*
 * Describes every model kind in one constant table and answers lookups by plain array index. That
 * works because a compile-time check ties each row's position to the number of its kind. The
 * display names are drawn from the same rows, so the two cannot drift apart. A number outside the
 * table gets a separate row whose values make the header's family and network predicates all
 * answer false.
 */
#include "model_io/model_kind.h"

#include <utility>

namespace {

using F = ModelFamily;
using N = ModelNetwork;
using R = DiffusionRecord;

// One row per kind, in kind order.
constexpr ModelKindInfo kinds[] = {
    {VERSION_SD1,                "SD 1.x",                F::sd1,   N::unet,       R::unet},
    {VERSION_SD1_INPAINT,        "SD 1.x Inpaint",        F::sd1,   N::unet,       R::unet},
    {VERSION_SD1_PIX2PIX,        "Instruct-Pix2Pix",      F::sd1,   N::unet,       R::unet},
    {VERSION_SD1_TINY_UNET,      "SD 1.x Tiny UNet",      F::sd1,   N::unet,       R::unet},
    {VERSION_SD2,                "SD 2.x",                F::sd2,   N::unet,       R::unet},
    {VERSION_SD2_INPAINT,        "SD 2.x Inpaint",        F::sd2,   N::unet,       R::unet},
    {VERSION_SD2_TINY_UNET,      "SD 2.x Tiny UNet",      F::sd2,   N::unet,       R::unet},
    {VERSION_SDXS_512_DS,        "SDXS (512-DS)",         F::sd1,   N::unet,       R::unet},
    {VERSION_SDXS_09,            "SDXS (09)",             F::sd2,   N::unet,       R::unet},
    {VERSION_SDXL,               "SDXL",                  F::sdxl,  N::unet,       R::unet},
    {VERSION_SDXL_INPAINT,       "SDXL Inpaint",          F::sdxl,  N::unet,       R::unet},
    {VERSION_SDXL_PIX2PIX,       "SDXL Instruct-Pix2Pix", F::sdxl,  N::unet,       R::unet},
    {VERSION_SDXL_VEGA,          "SDXL (Vega)",           F::sdxl,  N::unet,       R::unet},
    {VERSION_SDXL_SSD1B,         "SDXL (SSD1B)",          F::sdxl,  N::unet,       R::unet},
    {VERSION_SVD,                "SVD",                   F::svd,   N::video_unet, R::unet},
    {VERSION_SD3,                "SD3.x",                 F::other, N::dit,        R::mmdit},
    {VERSION_FLUX,               "Flux",                  F::other, N::dit,        R::flux},
    {VERSION_FLUX_FILL,          "Flux Fill",             F::other, N::dit,        R::flux},
    {VERSION_FLUX_CONTROLS,      "Flux Control",          F::other, N::dit,        R::flux},
    {VERSION_FLEX_2,             "Flex.2",                F::other, N::dit,        R::flux},
    {VERSION_CHROMA_RADIANCE,    "Chroma Radiance",       F::other, N::dit,        R::flux},
    {VERSION_WAN2,               "Wan 2.x",               F::other, N::dit,        R::wan},
    {VERSION_WAN2_2_I2V,         "Wan 2.2 I2V",           F::other, N::dit,        R::wan},
    {VERSION_WAN2_2_TI2V,        "Wan 2.2 TI2V",          F::other, N::dit,        R::wan},
    {VERSION_WAN2_2_S2V,         "Wan 2.2 S2V",           F::other, N::dit,        R::wan},
    {VERSION_LINGBOT_VIDEO,      "LingBot Video",         F::other, N::dit,        R::none},
    {VERSION_QWEN_IMAGE,         "Qwen Image",            F::other, N::dit,        R::none},
    {VERSION_QWEN_IMAGE_LAYERED, "Qwen Image Layered",    F::other, N::dit,        R::none},
    {VERSION_QWEN_IMAGE_2_1,     "Qwen Image 2.1",        F::other, N::dit,        R::qwen_image_2_1, FluxShift{8192, 0.9f, 0.02f}},
    {VERSION_HUNYUAN_VIDEO,      "Hunyuan Video",         F::other, N::dit,        R::hunyuan_video},
    {VERSION_ANIMA,              "Anima",                 F::other, N::dit,        R::anima},
    {VERSION_FLUX2,              "Flux.2",                F::other, N::dit,        R::flux},
    {VERSION_FLUX2_KLEIN,        "Flux.2 klein",          F::other, N::dit,        R::flux},
    {VERSION_LTXAV,              "LTXAV",                 F::other, N::dit,        R::ltxav},
    {VERSION_MINIMAX_H3,         "MiniMax-H3",            F::other, N::dit,        R::minimax_h3},
    {VERSION_HIDREAM_O1,         "HiDream O1",            F::other, N::dit,        R::hidream_o1},
    {VERSION_Z_IMAGE,            "Z-Image",               F::other, N::dit,        R::none},
    {VERSION_BOOGU_IMAGE,        "Boogu Image",           F::other, N::dit,        R::none},
    {VERSION_OVIS_IMAGE,         "Ovis Image",            F::other, N::dit,        R::flux},
    {VERSION_ERNIE_IMAGE,        "Ernie Image",           F::other, N::dit,        R::none},
    {VERSION_LENS,               "Lens",                  F::other, N::dit,        R::none},
    {VERSION_MINIT2I,            "MiniT2I",               F::other, N::dit,        R::minit2i},
    {VERSION_LONGCAT_IMAGE,      "Longcat-Image",         F::other, N::dit,        R::flux},
    {VERSION_PID,                "PiD",                   F::other, N::dit,        R::none},
    {VERSION_IDEOGRAM4,          "Ideogram 4",            F::other, N::dit,        R::none},
    {VERSION_SEFI_IMAGE,         "SeFi-Image",            F::other, N::dit,        R::flux},
    {VERSION_KREA2,              "Krea2",                 F::other, N::dit,        R::none},
    {VERSION_MAGE_FLOW,          "Mage Flow",             F::other, N::dit,        R::none},
    {VERSION_SENSENOVA_U1_5,     "SenseNova U1.5",        F::other, N::dit,        R::sensenova_u1},
    {VERSION_LLADA_IMAGE,        "LLaDA-Image",           F::other, N::dit,        R::llada_image},
    {VERSION_ESRGAN,             "ESRGAN",                F::other, N::none,       R::none},
    {VERSION_PIXART,             "PixArt",                F::other, N::dit,        R::none},
    {VERSION_MING_IMAGE,         "Ming-Image",            F::other, N::dit,        R::ming_image},
};

// Kept out of the table so that the table's length equals VERSION_COUNT. Its name is null, so code
// that prints a name from a looked-up row must allow for that.
constexpr ModelKindInfo unknown_kind = {VERSION_COUNT, nullptr, F::other, N::none, R::none};

// Proves that kinds[k] describes kind k. Swapping the rows of kinds 31 and 32 fails at k = 31,
// where the row says 32; a new enumerator without a row fails the length test, with 53 rows
// against a count of 54. The length is tested first so that the loop stays inside the array.
constexpr bool rows_in_kind_order() {
    if (std::size(kinds) != VERSION_COUNT) return false;
    for (int k = 0; k < VERSION_COUNT; k++) {
        if (kinds[k].kind != k || kinds[k].name == nullptr) return false;
    }
    return true;
}
// Stops the build when a row is missing, misplaced or unnamed. Family, network, diffusion record
// and flux shift are not covered, so a wrong value there still compiles.
static_assert(rows_in_kind_order(), "one row per kind, in kind order");

// Expands the indexes 0 to 52 into kinds[0].name, kinds[1].name and so on, which fills the array
// in row order without a second list to maintain.
template <size_t... K>
constexpr std::array<const char*, VERSION_COUNT> display_names(std::index_sequence<K...>) {
    return {kinds[K].name...};
}

}  // namespace

// A constexpr variable at namespace scope normally has internal linkage; the extern declaration in
// the included header is what makes this one visible to other files. It is built at compile time,
// so static initialisers elsewhere can read it. It has no entry for VERSION_COUNT: an index must
// be 0 to 52.
constexpr std::array<const char*, VERSION_COUNT> model_version_to_str =
    display_names(std::make_index_sequence<VERSION_COUNT>{});

// Returns a reference to static data, so callers may keep it for the life of the program.
const ModelKindInfo& sd_version_info(SDVersion version) {
    // Converting to a signed int first gives the lower bound a meaning whatever type underlies the
    // enum. 52 returns the last row, while 53 and -1 both return the unknown row.
    const int k = static_cast<int>(version);
    return k >= 0 && k < VERSION_COUNT ? kinds[k] : unknown_kind;
}
