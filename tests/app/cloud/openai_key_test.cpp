// The OpenAI key: the store, the legacy key file, the sheet's rules and the status with the last four
// characters only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud/bfl.h"
#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "cloud/cloud_text.h"
#include "cloud_fixture.h"

using namespace talvora;
using cloud_test::Cloud;

namespace {

// Drives the key commands through the page and a scripted key sheet, then compares the replies
// with what is left in the secret store, the key file and the log. The fixture answers the sheet
// in place of a user and records the addresses meant for the browser. The opener and the developer
// key are process-wide, so teardown clears them before the base class goes down. The last test
// widens the file checks to the FLUX and Google readers.
const std::string kSheetKey = "sk-proj-abcdefghijklmnop1234";

class OpenAIKey : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        // The hook keeps a pointer to this fixture and outlives a single test, which is why
        // TearDown has to clear it. The returned flag tells the caller whether a browser took the
        // address.
        OpenAI::openPage() = [this](const std::string& uri) { opened.push_back(uri); return browserTakes; };
    }
    void TearDown() override {
        OpenAI::openPage() = nullptr;
        OpenAI::devKey().reset();
        Cloud::TearDown();
    }
    // Opens the key sheet and answers it with the button and the field's text.
    Dict sheet(int button, const std::string& text, std::string* title = nullptr) {
        std::vector<std::string> got;
        // The reply comes only after the sheet is answered: the first run of the queue brings the
        // sheet up, the second delivers the answer into got. The callback refers to a local, so
        // the reply must arrive before this method returns.
        page(e).post(Dict{{"cmd", "aix.openai.key"}}.dump(), [&got](std::string t) { got.push_back(std::move(t)); });
        queue.run_pending();
        EXPECT_EQ(desktop.sheets.size(), 1u);
        // An EXPECT does not stop the method, so without this return the index below would read
        // past an empty list.
        if (desktop.sheets.empty()) return Dict();
        // This refers into the open sheet. Everything needed from it is read before answer_sheet,
        // because an answered sheet leaves the list; otherwise the size check above would fail on
        // a second call.
        const auto& alert = desktop.sheets[0].alert;
        if (title) *title = alert.message;
        EXPECT_TRUE(alert.field && alert.field->secure && alert.field->width == 360 && alert.field->height == 24);
        EXPECT_EQ(alert.buttons.size(), 3u);
        placeholder = alert.field ? alert.field->placeholder : "";
        desktop.answer_sheet(button, text);
        queue.run_pending();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Dict() : parse_json(got[0]);
    }
    std::shared_ptr<Editor> e = Editor::create(nullptr);
    std::vector<std::string> opened;
    bool browserTakes = true;  // false: the desktop has no browser for web links
    std::string placeholder;
};

TEST_F(OpenAIKey, NoKeyAnywhere) {
    EXPECT_EQ(run(e, {{"cmd", "aix.openai.status"}}), (Dict{{"ok", true}, {"key", false}}));
    std::string title;
    // Button 0 saves. With no key stored, a blank field gives a failure with an empty message.
    EXPECT_EQ(sheet(0, "  ", &title), fail(""));
    EXPECT_EQ(title, "Your OpenAI key for GPT Image");
    EXPECT_NE(placeholder.find("sk-…"), std::string::npos);
    // Button 1 discards the pasted key, and button 2 opens the key page without saving the text.
    EXPECT_EQ(sheet(1, kSheetKey), fail(""));
    EXPECT_TRUE(secrets.entries.empty());
    EXPECT_EQ(sheet(2, kSheetKey), fail(""));
    EXPECT_EQ(opened, (std::vector<std::string>{OpenAI::kKeyPage}));
    // "Get a Key…" where no browser takes web links: the sheet's answer gives the address instead of nothing
    browserTakes = false;
    const Dict answer = sheet(2, "");
    // The default is the opposite of the expected value, so a reply without the member fails too.
    EXPECT_EQ(answer.value("ok", true), false);
    EXPECT_EQ(answer.value("url", ""), OpenAI::kKeyPage);
    EXPECT_NE(answer.value("msg", "").find(std::string("Copy its address into a browser: ") + OpenAI::kKeyPage),
              std::string::npos);
}

TEST_F(OpenAIKey, ALegacyFileIsReadThenMovedIntoTheStore) {
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"JSON form", Dict{{"key", kSheetKey}}.dump()},
        {"plain with a line break", kSheetKey + "\r\n"},
    };
    // Each round starts from the file alone: the sheet moves the key into the store and deletes
    // the file, then forget empties the store for the next form.
    for (const auto& c : cases) {
        writeFile(OpenAI::keyFile(), c.file);
        EXPECT_EQ(OpenAI::keyFile().filename(), "openai-key-devtest");
        EXPECT_EQ(OpenAI::stored(), kSheetKey) << c.what;
        EXPECT_EQ(run(e, {{"cmd", "aix.openai.status"}}), (Dict{{"ok", true}, {"key", true}, {"tail", "1234"}}));
        std::string title;
        // An empty field succeeds here, unlike in the test above, because there is already a key
        // to keep.
        EXPECT_EQ(sheet(0, "", &title), (Dict{{"ok", true}, {"key", true}, {"tail", "1234"}})) << c.what;
        EXPECT_EQ(title, "Change your OpenAI key for GPT Image");
        EXPECT_EQ(placeholder, "Paste a new key - or leave empty to keep …1234");
        EXPECT_FALSE(std::filesystem::exists(OpenAI::keyFile()));
        ASSERT_EQ(secrets.entries.size(), 1u);
        EXPECT_EQ(secrets.entries.begin()->second, kSheetKey);
        OpenAI::forget();
        EXPECT_TRUE(secrets.entries.empty());
    }
    // A file of nothing but white space counts as no key.
    writeFile(OpenAI::keyFile(), " \n\t");
    EXPECT_FALSE(OpenAI::stored());
}

TEST_F(OpenAIKey, PastedTextMustLookLikeASecretKey) {
    const std::string idMsg = "This is the key's ID (key_…)";
    const std::string badMsg = "This does not look like an OpenAI API key";
    struct Case {
        std::string text;
        std::string msgStart;  // empty: saved
    };
    // The accepted length runs from 20 to 400 characters with the prefix: 3 + 17 = 20 and 3 + 397
    // = 400 pass, 19 and 401 are refused. The ID prefix is recognised in either case and gets its
    // own message. The literal after \xA9 is split because the following d, e and f are hex digits
    // and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"  " + kSheetKey + "\n", ""},
        {"sk-" + std::string(17, 'a'), ""},
        {"sk-" + std::string(397, 'a'), ""},
        {"sk-" + std::string(16, 'a'), badMsg},
        {"sk-" + std::string(398, 'a'), badMsg},
        {"KEY_abcdefghijklmnopqrstu", idMsg},
        {"key_abcdefghijklmnopqrstu", idMsg},
        {"sk-abc defghijklmnopqrstu", badMsg},
        {"sk-abc\"defghijklmnopqrstu", badMsg},
        {"sk-abc\xC3\xA9" "defghijklmnopqrstu", badMsg},
        {"pk-abcdefghijklmnopqrstuvw", badMsg},
    };
    for (const auto& c : cases) {
        // An entry left by an earlier case would spoil the emptiness check of a refused one.
        secrets.entries.clear();
        const Dict r = sheet(0, c.text);
        if (c.msgStart.empty()) {
            EXPECT_EQ(r["ok"], true) << c.text;
            // The key is expected without its outer blanks. In the first case the 28 characters
            // start at 2 and end at 29, so the length is 29 - 2 + 1 = 28.
            const size_t a = c.text.find_first_not_of(" \n"), b = c.text.find_last_not_of(" \n");
            EXPECT_EQ(OpenAI::stored().value_or(""), c.text.substr(a, b - a + 1));
        } else {
            EXPECT_EQ(r["ok"], false) << c.text;
            // A search that may only start at 0 tests for a prefix, so the rest of the message is
            // free to change.
            EXPECT_EQ(r["msg"].get<std::string>().rfind(c.msgStart, 0), 0u) << c.text << " " << r["msg"];
            EXPECT_TRUE(secrets.entries.empty());
        }
    }
    secrets.entries.clear();
    secrets.refuse_writes = true;
    EXPECT_EQ(sheet(0, kSheetKey), fail(OpenAI::kNotSaved));
    const std::string log = logText();
    // The second search covers the generated keys, which begin with sk-aaaa. The saved line below
    // shows that the log was really written, so the missing keys mean something.
    EXPECT_EQ(log.find(kSheetKey), std::string::npos);
    EXPECT_EQ(log.find("sk-aaaa"), std::string::npos);
    EXPECT_NE(log.find("GPT Image: OpenAI key saved (…1234)"), std::string::npos);
}

TEST_F(OpenAIKey, ForgetRemovesStoreAndFileButNotTheTestKey) {
    ASSERT_TRUE(OpenAI::save(kSheetKey));
    writeFile(OpenAI::keyFile(), kSheetKey);
    EXPECT_EQ(run(e, {{"cmd", "aix.openai.forget"}}), (Dict{{"ok", true}, {"key", false}}));
    EXPECT_TRUE(secrets.entries.empty());
    EXPECT_FALSE(std::filesystem::exists(OpenAI::keyFile()));
    // The developer key is neither in the store nor in the file, so forget leaves it and the reply
    // still reports a key.
    OpenAI::devKey() = "sk-dev-0000000000000000wxyz";
    EXPECT_EQ(run(e, {{"cmd", "aix.openai.forget"}}), (Dict{{"ok", true}, {"key", true}, {"tail", "wxyz"}}));
    EXPECT_NE(logText().find("GPT Image: the OpenAI key was removed"), std::string::npos);
}

TEST_F(OpenAIKey, KeyFilesThatAreNoPlainFilesOrTooLongCountAsNoKey) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // Reading the device to its end would never finish, and opening the pipe for reading would
    // wait for a writer, so a reader without these checks hangs instead of failing. The ASSERT in
    // the pipe case leaves only its own lambda.
    const std::vector<Case> cases = {
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a pipe nobody writes to", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a file one byte over the limit",
         [](const fs::path& p) { std::ofstream(p) << std::string(CloudText::kKeyFileLimit + 1, 'k'); }},
    };
    const std::vector<std::pair<const char*, std::function<bool()>>> readers = {
        {"OpenAI", [] { return OpenAI::stored().has_value(); }},
        {"FLUX", [] { return BFL::stored().has_value(); }},
        {"Google", [] { return Gemini::stored().has_value(); }},
    };
    // The order must match readers, because one index picks both the file and its reader.
    const fs::path files[] = {OpenAI::keyFile(), BFL::keyFile(), Gemini::keyFile()};
    fs::create_directories(files[0].parent_path());
    for (const Case& c : cases) {
        for (size_t i = 0; i < readers.size(); ++i) {
            // Neither a link nor a pipe can be created over an existing path; removing a missing
            // file is no error.
            fs::remove(files[i]);
            c.make(files[i]);
            EXPECT_FALSE(readers[i].second()) << readers[i].first << ": " << c.what;
            fs::remove(files[i]);
        }
    }
    // At the limit a plain-text key file still counts.
    std::ofstream(Gemini::keyFile()) << std::string(CloudText::kKeyFileLimit, 'k');
    EXPECT_EQ(Gemini::stored()->key.size(), CloudText::kKeyFileLimit);
    fs::remove(Gemini::keyFile());

    // The sibling's spend record in place of a plain file adds nothing.
    Gemini::devKey() = "AIzaSyDeviceKey0123456789abcd";
    fs::create_directories(Gemini::siblingDir());
    // The sibling holds the same key as this program, which leaves the spend record as the odd
    // part.
    std::ofstream(Gemini::siblingDir() / "google-key") << *Gemini::devKey();
    fs::create_symlink("/dev/zero", Gemini::siblingDir() / "spend.json");
    EXPECT_EQ(Gemini::others(0), 0);
    // TearDown of this class resets only the OpenAI key.
    Gemini::devKey().reset();
}

}  // namespace
