#include "services/print/print.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shell/base/base64.h"
#include "shell/base/log.h"

namespace talvora::FileX {

namespace {

platform::Printing* g_printing = nullptr;

bool printArgIs(const Dict& args, const char* key, bool value) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>() == value;
}

std::optional<std::string> printArgText(const Dict& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Holds `done` in `printing()` until it ends; the closure removes it.
std::shared_ptr<PrintDone> hold(std::function<void(bool)> then) {
    auto done = std::make_shared<PrintDone>();
    std::weak_ptr<PrintDone> self = done;
    done->cb = [self, then = std::move(then)](bool ok) {
        auto& list = printing();
        if (auto me = self.lock()) list.erase(std::remove(list.begin(), list.end(), me), list.end());
        then(ok);
    };
    printing().push_back(done);
    return done;
}

}  // namespace

void usePrinting(platform::Printing* p) { g_printing = p; }

std::optional<platform::PrintSettings>& printInfo() {
    static std::optional<platform::PrintSettings> remembered;
    return remembered;
}

std::vector<std::shared_ptr<PrintDone>>& printing() {
    static std::vector<std::shared_ptr<PrintDone>> list;
    return list;
}

void PrintDone::printOperationDidRun(bool success) {
    auto call = std::move(cb);
    cb = nullptr;
    if (call) call(success);
}

void PrintDone::pageLayoutDidEnd(int returnCode) { printOperationDidRun(returnCode == 1); }

platform::PrintSettings info(const Dict& args) {
    if (!g_printing) return printInfo().value_or(platform::PrintSettings{});
    platform::PrintSettings s = printInfo() ? *printInfo() : g_printing->shared_settings();
    const std::vector<std::string> names = g_printing->printers();
    const auto printer = printArgText(args, "printer");
    if (printer && !printer->empty() && listed(names, *printer)) {
        s.printer = *printer;
    } else if (!listed(names, s.printer)) {
        if (auto d = g_printing->default_printer(); d && !d->empty()) s.printer = *d;
        else if (!names.empty()) s.printer = names.front();
    }
    if (const auto orient = printArgText(args, "orient")) s.landscape = *orient == "landscape";
    s.margin_top = s.margin_left = s.margin_bottom = s.margin_right = 0;
    s.clip = true;
    s.centre_h = s.centre_v = false;
    return g_printing->resolve(std::move(s));
}

Dict infoReply(const platform::PrintSettings& s) {
    Dict names = Dict::array();
    if (g_printing)
        for (const std::string& n : g_printing->printers()) names.push_back(n);
    return Dict{{"ok", true},
                {"printers", names},
                {"printer", s.printer},
                {"paper", !s.paper_display.empty() ? s.paper_display : s.paper},
                {"w", s.paper_w},
                {"h", s.paper_h},
                {"ib", {{"x", s.imageable.x}, {"y", s.imageable.y}, {"w", s.imageable.w}, {"h", s.imageable.h}}},
                {"orient", s.landscape ? "landscape" : "portrait"}};
}

void pageSetup(const Dict& args, Reply reply, Editor& editor) {
    const platform::PrintSettings settings = info(args);
    auto edited = std::make_shared<std::optional<platform::PrintSettings>>();
    auto done = hold([edited, reply](bool accepted) {
        if (!accepted || !*edited) return reply(Dict{{"ok", false}, {"cancelled", true}});
        printInfo() = **edited;
        reply(infoReply(info(Dict::object())));
    });
    if (!g_printing) return done->pageLayoutDidEnd(0);
    g_printing->run_page_setup(editor.window.get(), settings, [done, edited](std::optional<platform::PrintSettings> s) {
        const bool accepted = s.has_value();
        *edited = std::move(s);
        done->pageLayoutDidEnd(accepted ? 1 : 0);
    });
}

void printPicture(const Dict& args, Reply reply, Editor& editor) {
    std::optional<Bitmap> picture;
    if (const auto text = printArgText(args, "png"))
        if (const auto bytes = base64Decode(*text)) picture = Img::cg(*bytes);
    if (!picture || picture->w <= 0 || picture->h <= 0) return reply(fail(kNoPicture));

    const double pxW = picture->w, pxH = picture->h;
    platform::PrintSettings settings = info(args);
    if (const auto c = args.find("copies"); c != args.end() && c->is_number()) {
        const double copies = std::trunc(c->get<double>());
        if (copies >= 1) settings.copies = copies > 1e6 ? 1000000 : static_cast<int>(copies);
    }
    auto view = std::make_shared<FilePrintView>(std::move(*picture), pxW, pxH, args, settings.paper_w, settings.paper_h);
    const auto name = printArgText(args, "name");
    const std::string title = name && !name->empty() ? *name : "Picture";

    auto outcome = std::make_shared<platform::PrintOutcome>();
    outcome->settings = settings;
    auto done = hold([outcome, title, reply](bool printed) {
        printInfo() = outcome->settings;
        const std::string& printer = outcome->settings.printer;
        Log::w("print " + title + ": " + (printed ? "printed on " + printer : std::string("cancelled")));
        reply(Dict{{"ok", true}, {"printed", printed}, {"printer", printer}});
    });
    if (!g_printing) return done->printOperationDidRun(false);
    platform::PrintRequest request;
    request.settings = settings;
    request.title = title;
    request.draw = [view](cairo_t* cr, const platform::PrintSettings& inForce) {
        int first = 0, count = 0;
        view->knowsPageRange(first, count, inForce);
        view->draw(cr, inForce);
    };
    g_printing->run_print(editor.window.get(), std::move(request), [done, outcome](platform::PrintOutcome o) {
        *outcome = std::move(o);
        done->printOperationDidRun(outcome->printed);
    });
}

FilePrintView::FilePrintView(Bitmap image, double pxW, double pxH, Dict o, double paperW, double paperH)
    : image_(std::move(image)), pxW_(pxW), pxH_(pxH), o_(std::move(o)), frameW_(paperW), frameH_(paperH) {}

bool FilePrintView::knowsPageRange(int& first, int& count, const platform::PrintSettings& inForce) {
    if (frameW_ != inForce.paper_w || frameH_ != inForce.paper_h) {
        frameW_ = inForce.paper_w;
        frameH_ = inForce.paper_h;
    }
    first = 1;
    count = 1;
    return true;
}

platform::PrintRect FilePrintView::rectForPage(int) const { return {0, 0, frameW_, frameH_}; }

double FilePrintView::n(const char* key, double fallback) const {
    const auto it = o_.find(key);
    return it != o_.end() && it->is_number() ? it->get<double>() : fallback;
}

platform::PrintRect FilePrintView::place(const platform::PrintSettings& inForce) const {
    const platform::PrintRect& a = inForce.imageable;
    const bool fit = printArgIs(o_, "fit", true);
    const bool custom = printArgIs(o_, "center", false);
    double w, h;
    if (fit) {
        const double s = std::min(a.w / pxW_, a.h / pxH_);
        w = s * pxW_;
        h = s * pxH_;
    } else {
        const double f = std::max(n("scale", 100) / 100, 0.0001);
        const double p = std::max(n("ppi", 72), 1.0);
        w = f * pxW_ / p * 72;
        h = f * pxH_ / p * 72;
    }
    if (custom) return {a.x + n("left", 0), a.y + n("top", 0), w, h};
    return {a.x + a.w / 2 - w / 2, a.y + a.h / 2 - h / 2, w, h};
}

void FilePrintView::draw(cairo_t* cr, const platform::PrintSettings& inForce) {
    const platform::PrintRect r = place(inForce);
    if (!(r.w > 0 && r.h > 0) || !std::isfinite(r.w) || !std::isfinite(r.h)) return;
    // cairo wants premultiplied native-endian ARGB; an opaque picture goes without alpha.
    bool opaque = true;
    for (size_t i = 3; i < image_.rgba.size() && opaque; i += 4) opaque = image_.rgba[i] == 255;
    cairo_surface_t* src = cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, image_.w, image_.h);
    if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) return cairo_surface_destroy(src);
    cairo_surface_flush(src);
    unsigned char* data = cairo_image_surface_get_data(src);
    const int stride = cairo_image_surface_get_stride(src);
    for (int y = 0; y < image_.h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        const uint8_t* in = image_.rgba.data() + static_cast<size_t>(y) * image_.w * 4;
        for (int x = 0; x < image_.w; ++x, in += 4) {
            const uint32_t al = in[3];
            auto pm = [al](uint32_t c) { return (c * al + 127) / 255; };
            row[x] = (al << 24) | (pm(in[0]) << 16) | (pm(in[1]) << 8) | pm(in[2]);
        }
    }
    cairo_surface_mark_dirty(src);
    cairo_save(cr);
    cairo_translate(cr, r.x, r.y);
    cairo_scale(cr, r.w / pxW_, r.h / pxH_);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_rectangle(cr, 0, 0, pxW_, pxH_);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(src);
}

HandlerTable printHandlers() {
    return {
        {"file.printInfo", [](const Dict& args, Reply reply, Editor&) { reply(infoReply(info(args))); }},
        {"file.pageSetup", pageSetup},
        {"file.print", printPicture},
    };
}

}  // namespace talvora::FileX
