/*
 * Lists printers, runs the page-setup and print dialogs, and translates between GTK's print
 * objects and PrintSettings. PrintSettings holds the paper size and imageable rectangle as the
 * sheet is turned, while GtkPageSetup keeps portrait terms, so the helpers swap sides in both
 * directions. Settings that GTK hands back go through gtkPrintRead and then resolve, which works
 * out paper and printable area again. Results arrive through a callback kept in a heap record; it
 * is moved out before use, so it runs at most once.
 */
#include "platform/linux/print/gtk_printing.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <memory>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {

struct PrinterList {
    std::vector<std::string> names;
    std::optional<std::string> fallback;
    GtkPrinter* wanted = nullptr;  // the printer asked for by name (a reference of the caller's)
    std::string wanted_name;
};

// Called by GTK for each printer. FALSE asks for the next one; TRUE would end the enumeration and
// leave the list short.
gboolean gtkPrintCollect(GtkPrinter* printer, gpointer data) {
    auto* list = static_cast<PrinterList*>(data);
    const char* name = gtk_printer_get_name(printer);
    if (!name) return FALSE;
    list->names.emplace_back(name);
    if (gtk_printer_is_default(printer)) list->fallback = name;
    // Keeping the printer beyond this callback needs a reference of our own. The null check stops
    // at the first match, since a second one would overwrite the pointer and leak that reference.
    if (!list->wanted && list->wanted_name == name) list->wanted = GTK_PRINTER(g_object_ref(printer));
    return FALSE;
}

PrinterList gtkPrintEnumerate(const std::string& wanted = {}) {
    PrinterList list;
    list.wanted_name = wanted;
    // The final TRUE makes GTK wait until the enumeration is over, so `list` can live on the stack
    // and is complete on return.
    gtk_enumerate_printers(gtkPrintCollect, &list, nullptr, TRUE);
    return list;
}

GtkWindow* gtkPrintParent(Window* window) {
    auto* tab = dynamic_cast<Tab*>(window);
    return tab && tab->frame ? tab->frame->window() : nullptr;
}

// Builds the paper in portrait terms, for the caller to free: by name first, then from the
// measurements, and failing both GTK's default paper.
GtkPaperSize* gtkPrintPaper(const PrintSettings& s) {
    if (!s.paper.empty()) {
        GtkPaperSize* named = gtk_paper_size_new(s.paper.c_str());
        // With a width given, the named paper counts only if GTK kept the requested name;
        // otherwise the measurements below are tried. Without a width, GTK's reading of the name
        // stands.
        if (named && (s.paper_w <= 0 || gtk_paper_size_get_name(named) == s.paper)) return named;
        if (named) gtk_paper_size_free(named);
    }
    if (s.paper_w > 0 && s.paper_h > 0) {
        // The stored sides follow the orientation, GTK's custom size does not: landscape 842 x 595
        // becomes 595 wide and 842 high.
        const double pw = s.landscape ? s.paper_h : s.paper_w, ph = s.landscape ? s.paper_w : s.paper_h;
        const std::string name = s.paper.empty() ? "custom" : s.paper;
        const std::string shown = s.paper_display.empty() ? name : s.paper_display;
        return gtk_paper_size_new_custom(name.c_str(), shown.c_str(), pw, ph, GTK_UNIT_POINTS);
    }
    return gtk_paper_size_new(nullptr);
}

// The page setup GTK prints with: the paper, the orientation and the printer's unprintable edges as
// margins (portrait terms, as GtkPageSetup keeps them).
GtkPageSetup* gtkPrintPageSetup(const PrintSettings& s) {
    GtkPageSetup* setup = gtk_page_setup_new();
    GtkPaperSize* paper = gtkPrintPaper(s);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(setup, s.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    // Oriented edges back to portrait ones (landscape is a quarter turn to the left).
    const PrintRect& a = s.imageable;
    // Margins are what the imageable rectangle leaves free. On an 842 x 595 landscape sheet with
    // an 800 x 545 rectangle at (10, 20), left is 10, top 20, bottom 30 and right 32. Turned back
    // to portrait that is top 10, left 30, bottom 32 and right 20.
    const double top = a.y, left = a.x, bottom = s.paper_h - a.y - a.h, right = s.paper_w - a.x - a.w;
    gtk_page_setup_set_top_margin(setup, s.landscape ? left : top, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, s.landscape ? bottom : left, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, s.landscape ? right : bottom, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, s.landscape ? top : right, GTK_UNIT_POINTS);
    return setup;
}

// The caller owns the result. The extras go in first so that the fields written after them win
// over the same keys.
GtkPrintSettings* gtkPrintSettings(const PrintSettings& s) {
    GtkPrintSettings* g = gtk_print_settings_new();
    for (const auto& [k, v] : s.extra) gtk_print_settings_set(g, k.c_str(), v.c_str());
    if (!s.printer.empty()) gtk_print_settings_set_printer(g, s.printer.c_str());
    gtk_print_settings_set_orientation(g, s.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    GtkPaperSize* paper = gtkPrintPaper(s);
    gtk_print_settings_set_paper_size(g, paper);
    gtk_paper_size_free(paper);
    if (s.copies > 0) gtk_print_settings_set_n_copies(g, s.copies);
    gtk_print_settings_set_scale(g, 100);
    return g;
}

// Our settings from GTK's: the paper and orientation of `setup` (else those of `g`), the printer of `g`.
PrintSettings gtkPrintRead(GtkPrintSettings* g, GtkPageSetup* setup, const PrintSettings& before) {
    // Fields not read from GTK keep their old value. The imageable rectangle is one of them and
    // may no longer fit the paper, so callers pass the result to GtkPrinting::resolve.
    PrintSettings s = before;
    // Replaced, not merged: keys GTK has dropped must not come back. Without `g` the map stays
    // empty.
    s.extra.clear();
    if (g) {
        gtk_print_settings_foreach(g, [](const char* k, const char* v, gpointer data) {
            (*static_cast<std::map<std::string, std::string>*>(data))[k] = v;
        }, &s.extra);
        if (const char* p = gtk_print_settings_get_printer(g)) s.printer = p;
        const int copies = gtk_print_settings_get_n_copies(g);
        if (copies > 0) s.copies = copies;
    }
    // The page setup lends its paper, while the print settings hand out a new one; that is why the
    // free below depends on `setup`.
    GtkPaperSize* paper = setup ? gtk_page_setup_get_paper_size(setup) : (g ? gtk_print_settings_get_paper_size(g) : nullptr);
    if (paper) {
        s.paper = gtk_paper_size_get_name(paper);
        s.paper_display = gtk_paper_size_get_display_name(paper);
        const bool landscape = setup ? gtk_page_setup_get_orientation(setup) == GTK_PAGE_ORIENTATION_LANDSCAPE
                                     : gtk_print_settings_get_orientation(g) == GTK_PAGE_ORIENTATION_LANDSCAPE;
        s.landscape = landscape;
        const double w = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS), h = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
        s.paper_w = landscape ? h : w;
        s.paper_h = landscape ? w : h;
        if (!setup) gtk_paper_size_free(paper);
    }
    return s;
}

// Goes depth first, a check button before its descendants. gtkPrintShowOrientation relies on this
// order for its indexes.
void gtkPrintChecks(GtkWidget* w, std::vector<GtkCheckButton*>& out) {
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_CHECK_BUTTON(c)) out.push_back(GTK_CHECK_BUTTON(c));
        gtkPrintChecks(c, out);
    }
}

// GTK 4.8's page-setup dialog leaves every orientation choice up to the one asked for switched on, and then
// reads portrait back; its four choices (portrait, reverse portrait, landscape, reverse landscape, in that
// order and its only check buttons) are set here instead.
void gtkPrintShowOrientation(GtkWidget* dialog, bool landscape) {
    std::vector<GtkCheckButton*> choices;
    gtkPrintChecks(dialog, choices);
    // With another count the positions mean nothing, so the dialog is left alone rather than
    // switching the wrong button.
    if (choices.size() != 4) return;
    for (size_t i = 0; i < choices.size(); ++i) gtk_check_button_set_active(choices[i], i == (landscape ? 2u : 0u));
}

}  // namespace

std::vector<std::string> GtkPrinting::printers() { return gtkPrintEnumerate().names; }

std::optional<std::string> GtkPrinting::default_printer() { return gtkPrintEnumerate().fallback; }

PrintSettings GtkPrinting::shared_settings() {
    PrintSettings s;
    s.printer = default_printer().value_or("");
    s.paper = gtk_paper_size_get_default();
    return resolve(s);
}

// Derives paper name, oriented size and imageable rectangle again from the paper gtkPrintPaper
// picks. When a printer is named, it also enumerates the printers and waits for that to end.
PrintSettings GtkPrinting::resolve(PrintSettings s) {
    GtkPaperSize* paper = gtkPrintPaper(s);
    s.paper = gtk_paper_size_get_name(paper);
    s.paper_display = gtk_paper_size_get_display_name(paper);
    const double w = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS), h = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
    s.paper_w = s.landscape ? h : w;
    s.paper_h = s.landscape ? w : h;
    // Portrait edges the printer cannot mark: its own when it tells them, else the paper's usual margins.
    double top = gtk_paper_size_get_default_top_margin(paper, GTK_UNIT_POINTS);
    double bottom = gtk_paper_size_get_default_bottom_margin(paper, GTK_UNIT_POINTS);
    double left = gtk_paper_size_get_default_left_margin(paper, GTK_UNIT_POINTS);
    double right = gtk_paper_size_get_default_right_margin(paper, GTK_UNIT_POINTS);
    if (!s.printer.empty()) {
        PrinterList list = gtkPrintEnumerate(s.printer);
        if (list.wanted) {
            // Uninitialised until GTK answers TRUE, so they are used only then; otherwise the
            // paper's default margins stay.
            double t, b, l, r;
            if (gtk_printer_get_hard_margins_for_paper_size(list.wanted, paper, &t, &b, &l, &r))
                top = t, bottom = b, left = l, right = r;
            g_object_unref(list.wanted);
        }
    }
    gtk_paper_size_free(paper);
    // Landscape is a quarter turn to the left: the portrait top edge becomes the left one.
    const double otop = s.landscape ? right : top, oleft = s.landscape ? top : left;
    const double obottom = s.landscape ? left : bottom, oright = s.landscape ? bottom : right;
    s.imageable = {oleft, otop, s.paper_w - oleft - oright, s.paper_h - otop - obottom};
    return s;
}

void GtkPrinting::run_page_setup(Window* window, const PrintSettings& settings,
                                 std::function<void(std::optional<PrintSettings>)> done) {
    GtkWidget* dialog = gtk_page_setup_unix_dialog_new(nullptr, gtkPrintParent(window));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkPageSetup* setup = gtkPrintPageSetup(settings);
    GtkPrintSettings* g = gtkPrintSettings(settings);
    // (The print settings first: they may reset the page setup the dialog shows.)
    gtk_page_setup_unix_dialog_set_print_settings(GTK_PAGE_SETUP_UNIX_DIALOG(dialog), g);
    gtk_page_setup_unix_dialog_set_page_setup(GTK_PAGE_SETUP_UNIX_DIALOG(dialog), setup);
    gtkPrintShowOrientation(dialog, settings.landscape);
    g_object_unref(setup);
    g_object_unref(g);
    // Owned by the signal connection, whose notifier deletes it. `self` is a plain pointer, so the
    // GtkPrinting has to outlive the dialog.
    struct Pending {
        GtkPrinting* self;
        PrintSettings before;
        std::function<void(std::optional<PrintSettings>)> done;
    };
    auto* pending = new Pending{this, settings, std::move(done)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Taken out first: a further response finds it empty and returns, and the local stays
            // usable after the dialog is destroyed.
            auto done = std::move(p->done);
            p->done = nullptr;
            if (!done) return;
            std::optional<PrintSettings> edited;
            if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_APPLY) {
                auto* psd = GTK_PAGE_SETUP_UNIX_DIALOG(d);
                // Has to be read before the destroy below, as the values come from the dialog.
                edited = p->self->resolve(gtkPrintRead(gtk_page_setup_unix_dialog_get_print_settings(psd),
                                                       gtk_page_setup_unix_dialog_get_page_setup(psd), p->before));
            }
            gtk_window_destroy(GTK_WINDOW(d));
            done(std::move(edited));
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

namespace {

struct PrintRun {
    GtkPrinting* self;
    PrintRequest request;
    std::function<void(PrintOutcome)> done;
    bool printed = false;
};

// Reached from the "done" signal and from run_print when the run has already ended. The first call
// takes the callback and a later one returns early, so the operation's reference is dropped once.
void gtkPrintFinish(GtkPrintOperation* op, PrintRun* run, GtkPrintOperationResult result) {
    auto done = std::move(run->done);
    run->done = nullptr;
    if (!done) return;
    PrintOutcome out;
    // An accepted operation that never drew a page does not count as printed.
    out.printed = result == GTK_PRINT_OPERATION_RESULT_APPLY && run->printed;
    out.settings = run->self->resolve(gtkPrintRead(gtk_print_operation_get_print_settings(op),
                                                   gtk_print_operation_get_default_page_setup(op), run->request.settings));
    done(std::move(out));
    // Our reference to the operation goes once the loop is idle again (its signal may still be running).
    g_idle_add_once(+[](gpointer o) { g_object_unref(o); }, op);
}

}  // namespace

void GtkPrinting::run_print(Window* window, PrintRequest request, std::function<void(PrintOutcome)> done) {
    GtkPrintOperation* op = gtk_print_operation_new();
    GtkPrintSettings* g = gtkPrintSettings(request.settings);
    GtkPageSetup* setup = gtkPrintPageSetup(request.settings);
    gtk_print_operation_set_print_settings(op, g);
    gtk_print_operation_set_default_page_setup(op, setup);
    g_object_unref(g);
    g_object_unref(setup);
    gtk_print_operation_set_n_pages(op, 1);
    // Puts the drawing origin at the corner of the sheet instead of the printable area. With
    // points as the unit, this matches the imageable rectangle given to the draw callback.
    gtk_print_operation_set_use_full_page(op, TRUE);
    gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
    gtk_print_operation_set_job_name(op, request.title.c_str());
    gtk_print_operation_set_show_progress(op, TRUE);
    gtk_print_operation_set_embed_page_setup(op, TRUE);
    gtk_print_operation_set_support_selection(op, FALSE);
    gtk_print_operation_set_allow_async(op, TRUE);
    GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
    if (!options_.export_pdf.empty()) {
        gtk_print_operation_set_export_filename(op, options_.export_pdf.c_str());
        action = GTK_PRINT_OPERATION_ACTION_EXPORT;
    }
    // The request is moved away here, so its settings and title have to be read above.
    auto* run = new PrintRun{this, std::move(request), std::move(done)};
    g_object_set_data_full(G_OBJECT(op), "talvora-print", run, +[](gpointer data) { delete static_cast<PrintRun*>(data); });
    g_signal_connect(op, "draw-page", G_CALLBACK(+[](GtkPrintOperation*, GtkPrintContext* ctx, int, gpointer data) {
                         auto* r = static_cast<PrintRun*>(data);
                         // Paper and orientation come from the context, because the user may have
                         // changed them in the dialog.
                         PrintSettings inForce = r->self->resolve(
                             gtkPrintRead(nullptr, gtk_print_context_get_page_setup(ctx), r->request.settings));
                         if (r->request.draw) r->request.draw(gtk_print_context_get_cairo_context(ctx), inForce);
                         r->printed = true;
                     }),
                     run);
    g_signal_connect(op, "done", G_CALLBACK(+[](GtkPrintOperation* o, GtkPrintOperationResult result, gpointer data) {
                         gtkPrintFinish(o, static_cast<PrintRun*>(data), result);
                     }),
                     run);
    GError* error = nullptr;
    const GtkPrintOperationResult result = gtk_print_operation_run(op, action, gtkPrintParent(window), &error);
    if (error) g_error_free(error);
    // While in progress, "done" is still to come. Otherwise this call finishes the run, or does
    // nothing if the signal already did.
    if (result != GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) gtkPrintFinish(op, run, result);
}

}  // namespace talvora::platform
