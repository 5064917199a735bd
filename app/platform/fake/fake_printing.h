// Printing for tests: a table of printers and papers, page-layout sheets and print panels answered by
// the test, and every printed page drawn into a PDF (kept as bytes) and onto a white raster of one pixel
// per point (for looking at where things went).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/printing.h"

namespace talvora::platform {

struct FakePaper {
    std::string display;
    double w = 0, h = 0;  // portrait
};

class FakePrinting : public Printing {
public:
    FakePrinting();

    std::vector<std::string> printers() override { return printer_names; }
    std::optional<std::string> default_printer() override { return default_name; }
    PrintSettings shared_settings() override;
    PrintSettings resolve(PrintSettings settings) override;
    void run_page_setup(Window* window, const PrintSettings& settings,
                        std::function<void(std::optional<PrintSettings>)> done) override;
    void run_print(Window* window, PrintRequest request, std::function<void(PrintOutcome)> done) override;

    std::vector<std::string> printer_names{"Office", "PDF"};
    std::optional<std::string> default_name = std::string("Office");
    std::map<std::string, FakePaper> papers{{"iso_a4", {"A4", 595.28, 841.89}},
                                            {"na_letter", {"US Letter", 612, 792}}};
    std::string shared_paper = "iso_a4";
    // The unprintable edge of every printer's paper (top, left, bottom, right), per printer.
    std::map<std::string, std::vector<double>> edges{{"Office", {12, 18, 24, 18}}, {"PDF", {0, 0, 0, 0}}};

    // The user's answer in the page-layout sheet: the edited settings, or nothing to cancel.
    std::function<std::optional<PrintSettings>(PrintSettings)> page_setup_answer;
    // The user's work in the print panel: may change the settings; answers whether to print.
    std::function<bool(PrintSettings&)> print_answer = [](PrintSettings&) { return true; };
    // When set, a sheet's answer waits until the test calls `finish`.
    bool hold_answers = false;
    void finish();

    // What the sheets and panels were given.
    std::vector<PrintSettings> page_setups_shown;
    std::vector<PrintRequest> prints_shown;
    std::vector<Window*> sheet_windows;
    // The last printed page.
    std::string pdf;
    int raster_w = 0, raster_h = 0;
    std::vector<uint32_t> raster;  // cairo ARGB32, white paper
    // The box of raster pixels that are not white: x0, y0, x1, y1 (exclusive); all 0 when none.
    std::vector<int> inked() const;

private:
    std::vector<std::function<void()>> held_;
};

}  // namespace talvora::platform
