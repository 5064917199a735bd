// Printing: the printers the system knows, print settings with their paper and printable area, the
// page-layout sheet and a one-page print operation that asks the application to draw the page.
//
// Lengths are points (1/72 inch). Paper sizes and the printable area are given in the settings'
// orientation, measured from the paper's top-left corner with y downwards. Everything here runs on the
// main thread; the sheets and the operation answer on the main thread too, once each.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace talvora::platform {

class Window;

struct PrintRect {
    double x = 0, y = 0, w = 0, h = 0;
};

struct PrintSettings {
    std::string printer;        // the printer's name; empty for none
    std::string paper;          // the platform's paper name, e.g. "iso_a4"
    std::string paper_display;  // the paper's localized name, e.g. "A4"; may be empty
    bool landscape = false;
    double paper_w = 0, paper_h = 0;  // the paper in the orientation
    PrintRect imageable;              // what the printer can mark, in the orientation
    // The settings' own margins; the drawing always spans the whole paper when all are zero.
    double margin_top = 0, margin_left = 0, margin_bottom = 0, margin_right = 0;
    bool clip = false;  // pagination clips: nothing is scaled to fit by the platform
    bool centre_h = false, centre_v = false;
    int copies = 0;  // 0: as the platform has it
    // Further settings of the platform's own, kept as it gives them and handed back unchanged.
    std::map<std::string, std::string> extra;
};

// One page as the print operation draws it: the cairo context is in points with the origin at the
// paper's top-left corner and y downwards; `in_force` are the settings the page is printed with (the
// print panel may have changed the paper).
using DrawPage = std::function<void(cairo_t* cr, const PrintSettings& in_force)>;

struct PrintRequest {
    PrintSettings settings;
    std::string title;  // the job's title
    DrawPage draw;
};

struct PrintOutcome {
    bool printed = false;    // false when the panel was cancelled or printing failed
    PrintSettings settings;  // the settings as the print panel left them
};

class Printing {
public:
    virtual ~Printing() = default;
    // The names of all printers the system knows, in the system's order.
    virtual std::vector<std::string> printers() = 0;
    virtual std::optional<std::string> default_printer() = 0;
    // The platform's shared settings: its default printer and paper.
    virtual PrintSettings shared_settings() = 0;
    // `settings` with the paper's sizes, names and printable area brought up to date for its printer,
    // paper and orientation.
    virtual PrintSettings resolve(PrintSettings settings) = 0;
    // The page-layout sheet on `window` (on its own when null); `done` gets the edited settings when
    // the user accepts, nothing when cancelled.
    virtual void run_page_setup(Window* window, const PrintSettings& settings,
                                std::function<void(std::optional<PrintSettings>)> done) = 0;
    // Prints one page through the print panel as a sheet on `window` (on its own when null), with the
    // progress shown; `draw` is called for the page.
    virtual void run_print(Window* window, PrintRequest request, std::function<void(PrintOutcome)> done) = 0;
};

}  // namespace talvora::platform
