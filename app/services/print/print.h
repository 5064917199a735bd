// Printing for the page: "file.printInfo" (the settings a print would use), "file.pageSetup" (the
// platform's page-layout sheet) and "file.print" (one picture on one page through the print panel).
//
// The settings accepted in a page-layout sheet, and those left by every closed print panel, are
// remembered for the rest of the run (`printInfo`) and shared by all editors. A picture is placed on
// the paper by `FilePrintView`: fitted into the printable area, or at a resolution and scale, centred
// or at an offset from the printable area's top-left corner. All of it runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/printing.h"
#include "shell/bridge.h"
#include "shell/img.h"

namespace talvora::FileX {

inline constexpr const char* kNoPicture = "no picture";

// The printing the commands use (none: they answer as if the system had no printers and the panels
// were cancelled).
void usePrinting(platform::Printing* printing);

// The remembered print settings (absent at start); main thread.
std::optional<platform::PrintSettings>& printInfo();

// The completion of one sheet, held in `printing()` from the sheet's start to its end; calls its
// closure at most once.
struct PrintDone {
    std::function<void(bool)> cb;
    void printOperationDidRun(bool success);
    void pageLayoutDidEnd(int returnCode);  // accepted when the code is 1
};
std::vector<std::shared_ptr<PrintDone>>& printing();

// The settings a command with these arguments ("printer", "orient") works with; not remembered.
platform::PrintSettings info(const Dict& args);
// {"ok", "printers", "printer", "paper", "w", "h", "ib", "orient"}.
Dict infoReply(const platform::PrintSettings& settings);

void pageSetup(const Dict& args, Reply reply, Editor& editor);
void printPicture(const Dict& args, Reply reply, Editor& editor);

// Lays one picture out on one page of paper, in the paper's coordinates (origin top-left, y down).
class FilePrintView {
public:
    FilePrintView(Bitmap image, double pxW, double pxH, Dict o, double paperW, double paperH);

    // The document is one page; first resizes the view to the paper in force when it differs.
    bool knowsPageRange(int& first, int& count, const platform::PrintSettings& inForce);
    // Every page is the whole paper.
    platform::PrintRect rectForPage(int page) const;
    // Where the picture goes on the paper in force.
    platform::PrintRect place(const platform::PrintSettings& inForce) const;
    void draw(cairo_t* cr, const platform::PrintSettings& inForce);

    // A JSON number option, else `fallback`.
    double n(const char* key, double fallback) const;
    double width() const { return frameW_; }
    double height() const { return frameH_; }

private:
    Bitmap image_;
    double pxW_, pxH_;
    Dict o_;
    double frameW_, frameH_;
};

HandlerTable printHandlers();

}  // namespace talvora::FileX
