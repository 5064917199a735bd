// The picture round trip with the presentation: taking a slide's picture into a "ppt" job (`grab`) and
// putting the edited picture back ("apply"), and handing a picture back to the word processor's
// companion or the pen tool ("apply.word").
//
// `grab` and `apply` block on the office and run on the editor's presentation queue; every clipboard
// access runs on the main thread while they wait. `applyWord` writes the file and asks the companion on
// a thread of its own. `install` makes these the editor's grabber and the bridge's "apply" and
// "apply.word" commands, with `control` as the one office control of the program.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "office/gvml.h"
#include "office/office_control.h"
#include "shell/base/reply.h"
#include "shell/editor.h"
#include "shell/job.h"

namespace talvora::office {

namespace texts {
inline const char* const kNoPicture = "LibreOffice did not hand over this picture.";
inline const char* const kGraphicNote = "This is a graphic: it is edited as a picture, and Apply puts the picture in its place.";
inline const char* const kDrawingNote =
    "This picture is a drawing: it is edited as pixels, and Apply puts a picture in its place.";
inline const char* const kChangedNote =
    "This picture was changed outside TALVORA after its last edit, so its layers could not be brought back.";
inline const char* const kLinkedNote = "It is linked to a file on the Mac; the edited picture will be stored in the deck.";
inline const char* const kZlinkNote =
    "It is a Ossel Links picture: Apply embeds it, so a change to the file no longer replaces your edit.";
inline const char* const kNotFromSlide = "This picture did not come from LibreOffice.";
inline const char* const kNoEditedPicture = "The editor sent no picture.";
inline const char* const kCannotWrite = "Could not write the picture: ";
inline const char* const kJpegRefused = "ERR|LibreOffice cannot change";
inline const char* const kNotFromWord = "This picture did not come from Word or Scrivo.";
}  // namespace texts

// The clipboard types the grab reads after the office's copy.
inline constexpr const char* kPdfType = "application/pdf";
inline constexpr const char* kPngType = "image/png";
inline constexpr const char* kTiffType = "image/tiff";
inline constexpr const char* kJpegType = "image/jpeg";

// The visible part of a picture (x, y, width, height as fractions) from a crop in thousandths of a
// percent; none when nothing is cut away.
std::optional<std::array<double, 4>> frameOfCrop(const std::array<double, 4>& srcRect);
// The side, in pixels, at which the shape's PDF rendering is made for shape sizes `sw` × `sh` points.
double renderSide(double sw, double sh);

// Fills the "ppt" job from its slide; nothing on success, else a whole sentence for the user.
std::string grab(Job& job, OfficeControl& control);

// The apply parameter string's leading items (mode to geometry) for the page's arguments.
std::string applyParameters(const Dict& args, const std::string& basis);
// The numbers of an "OK|" answer: pieces between "|" (empty ones dropped), 0 for a piece that is none.
std::vector<double> answerNumbers(const std::string& answer);

// The commands. `reply` may be called on any thread.
void apply(Editor& editor, const Dict& args, const Reply& reply, OfficeControl& control);
void applyWord(Editor& editor, const Dict& args, const Reply& reply);

// The word processor's companion.
inline constexpr const char* kCompanionAddress = "http://127.0.0.1:3941/api/applied";
// Whether `address` is an http address whose host is a loopback address.
bool loopbackHttp(const std::string& address);

void install(OfficeControl& control);

}  // namespace talvora::office
