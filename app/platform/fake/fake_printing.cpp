#include "platform/fake/fake_printing.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace talvora::platform {

FakePrinting::FakePrinting() = default;

PrintSettings FakePrinting::shared_settings() {
    PrintSettings s;
    s.printer = default_name.value_or("");
    s.paper = shared_paper;
    return resolve(s);
}

PrintSettings FakePrinting::resolve(PrintSettings s) {
    const auto p = papers.find(s.paper);
    if (p == papers.end()) return s;
    s.paper_display = p->second.display;
    s.paper_w = s.landscape ? p->second.h : p->second.w;
    s.paper_h = s.landscape ? p->second.w : p->second.h;
    std::vector<double> e{0, 0, 0, 0};
    if (const auto it = edges.find(s.printer); it != edges.end() && it->second.size() == 4) e = it->second;
    // Landscape turns the paper a quarter to the left: the portrait left edge becomes the bottom.
    const double top = s.landscape ? e[3] : e[0], left = s.landscape ? e[0] : e[1];
    const double bottom = s.landscape ? e[1] : e[2], right = s.landscape ? e[2] : e[3];
    s.imageable = {left, top, s.paper_w - left - right, s.paper_h - top - bottom};
    return s;
}

void FakePrinting::run_page_setup(Window* window, const PrintSettings& settings,
                                  std::function<void(std::optional<PrintSettings>)> done) {
    page_setups_shown.push_back(settings);
    sheet_windows.push_back(window);
    auto answer = [this, settings, done = std::move(done)] {
        std::optional<PrintSettings> edited;
        if (page_setup_answer) edited = page_setup_answer(settings);
        if (edited) *edited = resolve(*edited);
        done(edited);
    };
    if (hold_answers) held_.push_back(std::move(answer));
    else answer();
}

namespace {

cairo_status_t fakeAppendPdf(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void FakePrinting::run_print(Window* window, PrintRequest request, std::function<void(PrintOutcome)> done) {
    prints_shown.push_back(request);
    sheet_windows.push_back(window);
    auto answer = [this, request = std::move(request), done = std::move(done)]() mutable {
        PrintOutcome out;
        out.settings = request.settings;
        out.printed = print_answer(out.settings);
        out.settings = resolve(out.settings);
        if (out.printed && request.draw) {
            pdf.clear();
            cairo_surface_t* doc = cairo_pdf_surface_create_for_stream(fakeAppendPdf, &pdf, out.settings.paper_w,
                                                                       out.settings.paper_h);
            cairo_t* cr = cairo_create(doc);
            request.draw(cr, out.settings);
            cairo_show_page(cr);
            cairo_destroy(cr);
            cairo_surface_finish(doc);
            cairo_surface_destroy(doc);

            raster_w = static_cast<int>(std::ceil(out.settings.paper_w));
            raster_h = static_cast<int>(std::ceil(out.settings.paper_h));
            raster.assign(static_cast<size_t>(raster_w) * raster_h, 0xffffffffu);
            cairo_surface_t* img = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(raster.data()), CAIRO_FORMAT_ARGB32, raster_w, raster_h, raster_w * 4);
            cr = cairo_create(img);
            request.draw(cr, out.settings);
            cairo_destroy(cr);
            cairo_surface_flush(img);
            cairo_surface_destroy(img);
        }
        done(std::move(out));
    };
    if (hold_answers) held_.push_back(std::move(answer));
    else answer();
}

void FakePrinting::finish() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& f : held) f();
}

std::vector<int> FakePrinting::inked() const {
    int x0 = raster_w, y0 = raster_h, x1 = 0, y1 = 0;
    for (int y = 0; y < raster_h; ++y)
        for (int x = 0; x < raster_w; ++x)
            if (raster[static_cast<size_t>(y) * raster_w + x] != 0xffffffffu) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
            }
    if (x1 == 0) return {0, 0, 0, 0};
    return {x0, y0, x1, y1};
}

}  // namespace talvora::platform
