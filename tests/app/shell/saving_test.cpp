// The saving helpers every save shares: safe file names, the cannot-write sentence and the question
// before a file is replaced.
#include "commands_fixture.h"

using namespace talvora;
using shell_test::Commands;

namespace {

// A table of names goes straight to Editor::fileSafe, and the fixture tests check the wording of a
// failed save and the question asked before a replacement. That question reports through a
// callback: at once when the target is free, otherwise after the sheet held by the fake desktop is
// answered. The tests therefore check when the callback runs as well as what it receives.
TEST(FileSafe, ReplacesOnlySlashesAndColons) {
    // Each slash or colon becomes its own dash, so "//" gives "--" and runs are not collapsed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12:30/sketch", "12-30-sketch"}, {"a/b:c.png", "a-b-c.png"}, {"Picture.png", "Picture.png"},
        {"//", "--"}, {"", ""}, {"back\\slash ? *.png", "back\\slash ? *.png"}, {"caf\u00e9:1", "caf\u00e9-1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Editor::fileSafe(in), want) << in;
}

class SavingHelpers : public Commands {};

TEST_F(SavingHelpers, CannotWriteNamesTheFolderByItsDisplayName) {
    // The trailing slash leaves std::filesystem's filename() empty, yet the sentence must still
    // name "Pictures".
    EXPECT_EQ(Editor::cannotWrite("/home/u/Pictures/", "Permission denied."),
              "Could not save in \u201cPictures\u201d: Permission denied. Click Choose\u2026 and pick the folder.");
}

TEST_F(SavingHelpers, ConfirmReplaceAsksOnlyWhenSomethingIsThere) {
    auto e = Editor::create();
    std::vector<bool> answers;
    auto record = [&answers](bool ok) { answers.push_back(ok); };
    e->confirmReplace(home / "none.png", record);
    EXPECT_EQ(answers, std::vector<bool>{true});  // at once, before returning
    EXPECT_TRUE(desktop.sheets.empty());

    writeFile(home / "pics" / "a.png", "old");
    // A folder in the way counts as existing too, so "sub" brings up the same sheet as a file.
    fs::create_directories(home / "pics" / "sub");
    // Button 0 is "Replace"; "Cancel" and a sheet dismissed otherwise decline.
    for (const auto& [name, button, want] : std::vector<std::tuple<std::string, int, bool>>{
             {"a.png", 0, true}, {"a.png", 1, false}, {"a.png", -1, false}, {"sub", 1, false}}) {
        answers.clear();
        e->confirmReplace(home / "pics" / name, record);
        // Exactly one sheet also shows that the previous round's sheet left the list once
        // answered.
        ASSERT_EQ(desktop.sheets.size(), 1u);
        EXPECT_TRUE(answers.empty());
        const platform::Alert alert = desktop.sheets[0].alert;
        EXPECT_EQ(desktop.sheets[0].window, e->window.get());
        EXPECT_EQ(alert.message, "\u201c" + name + "\u201d already exists in \u201cpics\u201d.");
        EXPECT_EQ(alert.informative, "Do you want to replace it?");
        EXPECT_TRUE(alert.warning);
        ASSERT_EQ(alert.buttons.size(), 2u);
        EXPECT_EQ(alert.buttons[0].title, "Replace");
        EXPECT_EQ(alert.buttons[1].title, "Cancel");
        desktop.answer_sheet(button);
        EXPECT_EQ(answers, std::vector<bool>{want}) << name << " " << button;
    }
    // Agreeing only reports true; the question itself leaves the old file untouched.
    EXPECT_EQ(readFile(home / "pics" / "a.png"), "old");
}

}  // namespace
