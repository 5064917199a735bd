#include "shell/img.h"

#include <libheif/heif.h>
#include <poppler.h>
#include <cairo.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace talvora::Img {

namespace {

bool starts(std::string_view b, std::string_view magic, size_t at = 0) {
    return b.size() >= at + magic.size() && b.compare(at, magic.size(), magic) == 0;
}

bool size_ok(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

// --- TIFF from memory -------------------------------------------------------------------------------

struct MemFile {
    std::string_view bytes;
    toff_t pos = 0;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->pos >= m->bytes.size()) return 0;
    const tmsize_t k = std::min<tmsize_t>(n, static_cast<tmsize_t>(m->bytes.size() - m->pos));
    std::memcpy(buf, m->bytes.data() + m->pos, static_cast<size_t>(k));
    m->pos += static_cast<toff_t>(k);
    return k;
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
    m->pos = base + off;
    return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

void quiet(const char*, const char*, va_list) {}

// A TIFF written into memory.
struct MemOut {
    std::string bytes;
    toff_t pos = 0;
};
tmsize_t out_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemOut*>(h);
    if (m->pos >= m->bytes.size()) return 0;
    const tmsize_t k = std::min<tmsize_t>(n, static_cast<tmsize_t>(m->bytes.size() - m->pos));
    std::memcpy(buf, m->bytes.data() + m->pos, static_cast<size_t>(k));
    m->pos += static_cast<toff_t>(k);
    return k;
}
tmsize_t out_write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemOut*>(h);
    const size_t end = static_cast<size_t>(m->pos) + static_cast<size_t>(n);
    if (m->bytes.size() < end) m->bytes.resize(end);
    std::memcpy(m->bytes.data() + m->pos, buf, static_cast<size_t>(n));
    m->pos = end;
    return n;
}
toff_t out_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemOut*>(h);
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
    m->pos = base + off;
    return m->pos;
}
toff_t out_size(thandle_t h) { return static_cast<MemOut*>(h)->bytes.size(); }

TIFF* open_tiff(MemFile& m) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(quiet);
        TIFFSetWarningHandler(quiet);
    });
    return TIFFClientOpen("memory", "rm", &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                          mem_unmap);
}

std::optional<Bitmap> decode_tiff(std::string_view bytes) {
    MemFile m{bytes};
    TIFF* tif = open_tiff(m);
    if (!tif) return std::nullopt;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::optional<Bitmap> out;
    if (size_ok(w, h)) {
        std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
        if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            Bitmap b{static_cast<int>(w), static_cast<int>(h), std::vector<uint8_t>(raster.size() * 4)};
            for (size_t i = 0; i < raster.size(); ++i) {
                const uint32_t p = raster[i];
                uint8_t a = static_cast<uint8_t>(TIFFGetA(p));
                uint8_t* d = &b.rgba[i * 4];
                // libtiff hands back premultiplied samples for associated alpha; undo it.
                auto un = [a](uint32_t c) {
                    return static_cast<uint8_t>(a == 0 || a == 255 ? c : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
                };
                d[0] = un(TIFFGetR(p));
                d[1] = un(TIFFGetG(p));
                d[2] = un(TIFFGetB(p));
                d[3] = a;
            }
            out = std::move(b);
        }
    }
    TIFFClose(tif);
    return out;
}

double tiff_ppi(std::string_view bytes) {
    MemFile m{bytes};
    TIFF* tif = open_tiff(m);
    if (!tif) return 0;
    float x = 0;
    uint16_t unit = RESUNIT_INCH;
    double ppi = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x)) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        ppi = unit == RESUNIT_CENTIMETER ? x * 2.54 : unit == RESUNIT_INCH ? x : 0;
    }
    TIFFClose(tif);
    return ppi;
}

// --- other decoders -----------------------------------------------------------------------------------

std::optional<Bitmap> decode_stb(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &n) || !size_ok(w, h)) return std::nullopt;
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
    if (!px) return std::nullopt;
    Bitmap b{w, h, std::vector<uint8_t>(px, px + static_cast<size_t>(w) * h * 4)};
    stbi_image_free(px);
    return b;
}

std::optional<Bitmap> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h) || !size_ok(w, h)) return std::nullopt;
    uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (!px) return std::nullopt;
    Bitmap b{w, h, std::vector<uint8_t>(px, px + static_cast<size_t>(w) * h * 4)};
    WebPFree(px);
    return b;
}

std::optional<Bitmap> decode_heif(std::string_view bytes) {
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return std::nullopt;
    std::optional<Bitmap> out;
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
        size_ok(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)) &&
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
            heif_error_Ok) {
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        const int w = heif_image_get_width(img, heif_channel_interleaved);
        const int h = heif_image_get_height(img, heif_channel_interleaved);
        if (plane && size_ok(w, h)) {
            Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
            for (int y = 0; y < h; ++y)
                std::memcpy(&b.rgba[static_cast<size_t>(y) * w * 4], plane + static_cast<size_t>(y) * stride,
                            static_cast<size_t>(w) * 4);
            out = std::move(b);
        }
    }
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
}

// --- resolution ---------------------------------------------------------------------------------------

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

double png_ppi(std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t len = be32(p + at);
        if (b.compare(at + 4, 4, "pHYs") == 0) {
            if (len != 9 || at + 17 > b.size()) return 0;
            return p[at + 16] == 1 ? be32(p + at + 8) * 0.0254 : 0;
        }
        if (b.compare(at + 4, 4, "IDAT") == 0 || len > b.size() - at - 12) return 0;
        at += 12 + size_t(len);
    }
    return 0;
}

double jpeg_ppi(std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    double exif = 0;
    for (size_t at = 2; at + 4 <= b.size();) {
        if (p[at] != 0xff) return exif;
        const int marker = p[at + 1];
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) break;  // pixels follow: no more headers
        const size_t len = (size_t(p[at + 2]) << 8) | p[at + 3];
        if (len < 2 || at + 2 + len > b.size()) break;
        const std::string_view seg = b.substr(at + 4, len - 2);
        if (marker == 0xe0 && starts(seg, std::string_view("JFIF\0", 5)) && seg.size() >= 12) {
            const auto* s = reinterpret_cast<const unsigned char*>(seg.data());
            const int unit = s[7];
            const int x = (s[8] << 8) | s[9];
            if (unit == 1) return x;
            if (unit == 2) return x * 2.54;
        } else if (marker == 0xe1 && starts(seg, std::string_view("Exif\0\0", 6))) {
            exif = tiff_ppi(seg.substr(6));  // the EXIF block is a TIFF header with its first IFD
        }
        at += 2 + len;
    }
    return exif;
}

// --- PDF ----------------------------------------------------------------------------------------------

std::optional<Bitmap> render_pdf(std::string_view bytes, double side) {
    GBytes* gb = g_bytes_new(bytes.data(), bytes.size());
    PopplerDocument* doc = poppler_document_new_from_bytes(gb, nullptr, nullptr);
    g_bytes_unref(gb);
    if (!doc) return std::nullopt;
    std::optional<Bitmap> out;
    PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr;
    if (page) {
        PopplerRectangle box{};
        poppler_page_get_crop_box(page, &box);
        const double bw = std::fabs(box.x2 - box.x1), bh = std::fabs(box.y2 - box.y1);
        if (bw > 0 && bh > 0 && side > 0) {
            const double scale = side / std::max(bw, bh);
            const long w = std::lround(bw * scale), h = std::lround(bh * scale);
            if (size_ok(w, h)) {
                cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
                cairo_t* cr = cairo_create(surface);
                cairo_scale(cr, scale, scale);
                poppler_page_render(page, cr);
                cairo_destroy(cr);
                cairo_surface_flush(surface);
                if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
                    Bitmap b{int(w), int(h), std::vector<uint8_t>(size_t(w) * h * 4)};
                    const unsigned char* data = cairo_image_surface_get_data(surface);
                    const int stride = cairo_image_surface_get_stride(surface);
                    for (long y = 0; y < h; ++y)
                        for (long x = 0; x < w; ++x) {
                            uint32_t px;
                            std::memcpy(&px, data + y * stride + x * 4, 4);
                            const uint32_t a = px >> 24;
                            auto un = [a](uint32_t c) {
                                return uint8_t(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
                            };
                            uint8_t* d = &b.rgba[(size_t(y) * w + x) * 4];
                            d[0] = un((px >> 16) & 0xff);
                            d[1] = un((px >> 8) & 0xff);
                            d[2] = un(px & 0xff);
                            d[3] = uint8_t(a);
                        }
                    out = std::move(b);
                }
                cairo_surface_destroy(surface);
            }
        }
        g_object_unref(page);
    }
    g_object_unref(doc);
    return out;
}

void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

PictureKind kind(std::string_view b) {
    if (starts(b, "\x89PNG\r\n\x1a\n")) return PictureKind::Png;
    if (starts(b, "\xff\xd8\xff")) return PictureKind::Jpeg;
    if (starts(b, "GIF87a") || starts(b, "GIF89a")) return PictureKind::Gif;
    if (starts(b, "BM")) return PictureKind::Bmp;
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return PictureKind::Webp;
    if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4))) return PictureKind::Tiff;
    if (starts(b, "ftyp", 4) && (starts(b, "heic", 8) || starts(b, "heix", 8) || starts(b, "mif1", 8)))
        return PictureKind::Heic;
    if (starts(b, "%PDF")) return PictureKind::Pdf;
    if (starts(b, "8BPS")) return PictureKind::Psd;
    return PictureKind::Unknown;
}

std::optional<Bitmap> cg(std::string_view b) {
    if (kind(b) == PictureKind::Tiff) return decode_tiff(b);
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return decode_webp(b);
    if (starts(b, "ftyp", 4)) return decode_heif(b);
    if (starts(b, "%PDF")) return renderPDF(b, 3000);
    return decode_stb(b);
}

std::optional<std::string> encode(const Bitmap& image, ImageType type, double quality) {
    if (image.w <= 0 || image.h <= 0 || image.rgba.size() != size_t(image.w) * image.h * 4) return std::nullopt;
    if (type == ImageType::WEBP) {
        if (image.w > WEBP_MAX_DIMENSION || image.h > WEBP_MAX_DIMENSION) return std::nullopt;
        uint8_t* data = nullptr;
        const size_t n = WebPEncodeLosslessRGBA(image.rgba.data(), image.w, image.h, image.w * 4, &data);
        std::optional<std::string> out;
        if (n > 0 && data) out = std::string(reinterpret_cast<const char*>(data), n);
        WebPFree(data);
        return out;
    }
    if (type == ImageType::TIFF) {
        MemOut m;
        static std::once_flag once;
        std::call_once(once, [] {
            TIFFSetErrorHandler(quiet);
            TIFFSetWarningHandler(quiet);
        });
        TIFF* tif = TIFFClientOpen("memory", "w", &m, out_read, out_write, out_seek, mem_close, out_size, mem_map, mem_unmap);
        if (!tif) return std::nullopt;
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.w));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.h));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        bool ok = true;
        for (int y = 0; y < image.h && ok; ++y) {
            ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(image.rgba.data() + size_t(y) * image.w * 4),
                                   static_cast<uint32_t>(y), 0) == 1;
        }
        TIFFClose(tif);
        if (!ok || m.bytes.empty()) return std::nullopt;
        return std::move(m.bytes);
    }
    std::string out;
    int ok = 0;
    if (type == ImageType::PNG) {
        ok = stbi_write_png_to_func(append, &out, image.w, image.h, 4, image.rgba.data(), image.w * 4);
    } else {
        const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
        ok = stbi_write_jpg_to_func(append, &out, image.w, image.h, 4, image.rgba.data(), q);
    }
    if (!ok || out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> png(const Bitmap& image) { return encode(image, ImageType::PNG, 1.0); }

std::optional<std::string> greyPng(int w, int h, std::string_view grey) {
    if (w <= 0 || h <= 0 || grey.size() != size_t(w) * size_t(h)) return std::nullopt;
    std::string out;
    if (!stbi_write_png_to_func(append, &out, w, h, 1, grey.data(), w) || out.empty()) return std::nullopt;
    return out;
}

double ppi(std::string_view b) {
    double v = 0;
    if (starts(b, "\x89PNG\r\n\x1a\n")) v = png_ppi(b);
    else if (starts(b, "\xff\xd8")) v = jpeg_ppi(b);
    else if (kind(b) == PictureKind::Tiff) v = tiff_ppi(b);
    return v > 1 && v < 100000 ? v : 0;
}

std::optional<Bitmap> renderPDF(std::string_view bytes, double side) {
    auto page = pdfPage(bytes, side);
    if (auto* bitmap = std::get_if<Bitmap>(&page)) return std::move(*bitmap);
    return std::nullopt;
}

std::variant<Bitmap, std::string> pdfPage(std::string_view bytes, double side, const PdfLimits& limits) {
    using Out = std::variant<Bitmap, std::string>;
    const std::string unreadable = "The PDF\u2019s first page could not be drawn.";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Out(std::in_place_index<1>, unreadable);
    // The size of the program now: the child may grow by the allowed memory beyond it.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const int64_t now = static_cast<int64_t>(pages) * ::sysconf(_SC_PAGESIZE);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return Out(std::in_place_index<1>, unreadable);
    }
    if (pid == 0) {
        // The child draws the page and sends its size and pixels down the pipe.
        ::close(fds[0]);
        if (limits.memoryBytes > 0) {
            const rlim_t cap = static_cast<rlim_t>(now + limits.memoryBytes);
            const struct rlimit r{cap, cap};
            ::setrlimit(RLIMIT_AS, &r);
        }
        std::optional<Bitmap> drawn = render_pdf(bytes, side);
        uint32_t head[2] = {0, 0};
        if (drawn) head[0] = static_cast<uint32_t>(drawn->w), head[1] = static_cast<uint32_t>(drawn->h);
        auto send = [fd = fds[1]](const void* data, size_t n) {
            const auto* at = static_cast<const char*>(data);
            while (n > 0) {
                const ssize_t k = ::write(fd, at, n);
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) ::_exit(2);
                at += k;
                n -= static_cast<size_t>(k);
            }
        };
        send(head, sizeof head);
        if (drawn) send(drawn->rgba.data(), drawn->rgba.size());
        ::_exit(drawn ? 0 : 1);
    }
    ::close(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    size_t want = sizeof(uint32_t) * 2;
    bool late = false, called_off = false, failed = false;
    uint32_t head[2] = {0, 0};
    std::vector<char> buffer(1 << 16);
    while (got.size() < want) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (spent >= limits.deadlineMs) {
            late = true;
            break;
        }
        if (limits.cancelled && limits.cancelled()) {
            called_off = true;
            break;
        }
        struct pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(100, limits.deadlineMs - spent)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t k = ::read(fds[0], buffer.data(), std::min(buffer.size(), want - got.size()));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            failed = true;
            break;
        }
        got.append(buffer.data(), static_cast<size_t>(k));
        if (want == sizeof head && got.size() == want) {
            std::memcpy(head, got.data(), sizeof head);
            if (head[0] == 0 || !size_ok(head[0], head[1])) {
                failed = true;
                break;
            }
            got.clear();
            got.reserve(size_t(head[0]) * head[1] * 4);
            want = size_t(head[0]) * head[1] * 4;
        }
    }
    ::close(fds[0]);
    if (late || called_off || failed) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (late) {
        return Out(std::in_place_index<1>, "The PDF\u2019s first page took longer than " + std::to_string(limits.deadlineMs / 1000) +
                                               " seconds to draw, so it was not opened.");
    }
    if (called_off) return Out(std::in_place_index<1>, "The drawing of the PDF\u2019s first page was cancelled.");
    if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status) && !failed)
            return Out(std::in_place_index<1>, "The PDF\u2019s first page needs more memory to draw than TALVORA allows.");
        return Out(std::in_place_index<1>, unreadable);
    }
    Bitmap b{int(head[0]), int(head[1]), std::vector<uint8_t>(got.begin(), got.end())};
    return Out(std::in_place_index<0>, std::move(b));
}

std::optional<std::pair<std::string, std::string>> forWeb(std::string_view bytes, std::string_view ext) {
    const std::string e = lower(ext);
    if (e == "png") return std::make_pair(std::string(bytes), std::string("image/png"));
    if (e == "jpg" || e == "jpeg") return std::make_pair(std::string(bytes), std::string("image/jpeg"));
    if (e == "gif") return std::make_pair(std::string(bytes), std::string("image/gif"));
    std::optional<Bitmap> image = (e == "pdf" || e == "ai") ? renderPDF(bytes, 3000) : cg(bytes);
    if (!image) return std::nullopt;
    auto encoded = png(*image);
    if (!encoded) return std::nullopt;
    return std::make_pair(std::move(*encoded), std::string("image/png"));
}

}  // namespace talvora::Img
