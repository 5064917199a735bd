// The sibling application's spending on the same Google key (its "google-key" and "spend.json", read
// only) and the billing pages of the key's service.
#include <cctype>
#include <ctime>

#include "cloud/cloud_text.h"
#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"

namespace talvora::Gemini {

namespace {

// Seconds since 1970 of an internet date and time without fractional seconds
// ("2025-01-02T03:04:05Z", "2025-01-02T04:04:05+01:00"); nothing for any other text.
std::optional<double> internetMoment(const std::string& text) {
    // Positions of the digits of YYYY-MM-DDTHH:MM:SS.
    static const char* shape = "dddd-dd-ddTdd:dd:dd";
    // The shortest text accepted is 19 characters of date and time plus "Z", so 20. The check also
    // keeps the loop below, which reads 19 positions, inside the text.
    if (text.size() < 20) return std::nullopt;
    for (size_t i = 0; shape[i]; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (shape[i] == 'd' ? !std::isdigit(ch) : ch != static_cast<unsigned char>(shape[i])) return std::nullopt;
    }
    // std::stoi throws on text that holds no number; the loop above has already proved that these
    // positions are digits.
    const auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
              second = num(17, 2);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February has 28 in the table and gains 1 in a leap year: 2024-02-29 passes, 2023-02-29 gives
    // nothing. Without this check timegm would quietly turn the latter into 1 March.
    if (day < 1 || day > days[month - 1] + (month == 2 && leap)) return std::nullopt;
    long offset = 0;
    const std::string zone = text.substr(19);
    // What follows the seconds is either "Z" or exactly six characters such as "+01:00"; a
    // fraction like ".5Z" has neither form and is refused here.
    if (zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !std::isdigit(zone[1]) ||
            !std::isdigit(zone[2]) || !std::isdigit(zone[4]) || !std::isdigit(zone[5]))
            return std::nullopt;
        const int zh = std::stoi(zone.substr(1, 2)), zm = std::stoi(zone.substr(4, 2));
        if (zh > 23 || zm > 59) return std::nullopt;
        // Positive east of Greenwich, and subtracted at the end: 04:04:05+01:00 has an offset of
        // 3600 and so gives the same moment as 03:04:05Z.
        offset = (zh * 3600L + zm * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm takes the fields as UTC; mktime would shift the result by the computer's own time
    // zone.
    return double(timegm(&tm) - offset);
}

}  // namespace

std::filesystem::path siblingDir() { return globals().dataHome / "ZANDREL"; }

// Adds up the "usd" of the sibling's items later than `since`, which is in milliseconds since
// 1970, provided both applications hold the same key. A missing or unusable file gives 0 as well,
// so a caller cannot tell "nothing spent" from "not known".
double others(double since) {
    const auto key = stored();
    if (!key) return 0;
    const auto keyBytes = CloudText::readKeyFile(siblingDir() / "google-key");
    if (!keyBytes) return 0;
    std::string theirs;
    // Two forms of key file are understood: a JSON object with a text "key", or else the whole
    // file as the key, with the surrounding blanks removed.
    const Dict keyJson = parse_json(*keyBytes);
    if (keyJson.is_object() && keyJson.contains("key") && keyJson["key"].is_string())
        theirs = keyJson["key"].get<std::string>();
    else
        theirs = CloudText::trimmed(CloudText::replaceInvalidUtf8(*keyBytes));
    // Spending under another key does not belong to this one's total.
    if (theirs != key->key) return 0;

    const auto spendBytes = CloudText::readKeyFile(siblingDir() / "spend.json", CloudText::kSpendFileLimit);
    if (!spendBytes) return 0;
    const Dict spend = parse_json(*spendBytes);
    if (!spend.is_object() || !spend.contains("items") || !spend["items"].is_array()) return 0;
    // An entry that is not an object makes the whole list count as 0 before anything is added, so
    // no partial sum comes out of a damaged file. An object without a usable "when" is merely
    // skipped below.
    for (const auto& item : spend["items"])
        if (!item.is_object()) return 0;
    // Milliseconds become seconds to match internetMoment: 1735787045000 becomes 1735787045, which
    // is 2025-01-02T03:04:05Z. An item at exactly that moment is left out, since the comparison is
    // strict.
    const double threshold = since / 1000.0;
    double total = 0;
    for (const auto& item : spend["items"]) {
        auto when = item.find("when");
        if (when == item.end() || !when->is_string()) continue;
        const auto moment = internetMoment(when->get<std::string>());
        if (!moment || !(*moment > threshold)) continue;
        auto usd = item.find("usd");
        if (usd != item.end() && usd->is_number()) total += usd->get<double>();
    }
    return total;
}

const std::map<std::string, std::string>& billingPages() {
    static const std::map<std::string, std::string> pages = {
        {"gemini:billing", "https://aistudio.google.com/billing"},
        {"gemini:spend", "https://aistudio.google.com/usage"},
        {"express:billing", "https://console.cloud.google.com/billing"},
        {"express:spend", "https://console.cloud.google.com/billing"},
    };
    return pages;
}

Dict openBilling(const std::optional<std::string>& page, const std::optional<std::string>& service) {
    const std::string name = page.value_or("billing");
    std::string chosen;
    // The stored key's own service wins over the argument, which counts only while there is no
    // key. Anything other than "express" means "gemini".
    if (const auto key = stored())
        chosen = key->service == "express" ? "express" : "gemini";
    else
        chosen = service && *service == "express" ? "express" : "gemini";
    // The two parts form the table's key, for example "express:spend"; a page name the table lacks
    // finds no row and ends in the failure reply.
    auto row = billingPages().find(chosen + ":" + name);
    if (row == billingPages().end() || row->second.rfind("https://", 0) != 0 || !CloudText::formsUrl(row->second))
        return fail("Bad address");
    return OpenAI::openInBrowser(row->second, std::string("Nano Banana: ") +
                                                  (chosen == "express" ? "Google Cloud" : "Google AI Studio") + " " +
                                                  name + " page");
}

}  // namespace talvora::Gemini
