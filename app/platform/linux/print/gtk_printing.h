// Printing and the sheet probe on GTK 4: printers from the print backends (CUPS, print to file),
// GtkPageSetup and GtkPrintSettings as the settings, GtkPageSetupUnixDialog as the page-layout sheet,
// GtkPrintOperation with its print dialog; sheets are the windows transient for an editor's frame.
#pragma once

#include <string>

#include "platform/printing.h"
#include "platform/sheets.h"

namespace talvora::platform {

class GtkPrinting : public Printing {
public:
    struct Options {
        // When set, print operations write this PDF file instead of showing the print dialog (the
        // operation's export action).
        std::string export_pdf;
    };
    GtkPrinting() = default;
    explicit GtkPrinting(Options options) : options_(std::move(options)) {}

    std::vector<std::string> printers() override;
    std::optional<std::string> default_printer() override;
    PrintSettings shared_settings() override;
    PrintSettings resolve(PrintSettings settings) override;
    void run_page_setup(Window* window, const PrintSettings& settings,
                        std::function<void(std::optional<PrintSettings>)> done) override;
    void run_print(Window* window, PrintRequest request, std::function<void(PrintOutcome)> done) override;

    Options& options() { return options_; }

private:
    Options options_;
};

class GtkSheetProbe : public SheetProbe {
public:
    std::optional<SheetInfo> sheet(Window& window) override;
    bool cancel(Window& window) override;
};

}  // namespace talvora::platform
