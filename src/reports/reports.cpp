/*
 * Sells a family member's report in two steps and saves the PDF in Downloads. tool_premium_report
 * gets a quote and parks an offer under a fresh pid; report_confirm takes the offer out and runs
 * buy in the background, while report_cancel drops it. The outcome of a purchase reaches the
 * screen as pushed events, not as a return value. Offers sit in one map guarded by offers_lock,
 * and the profile epoch ties a purchase to the account in use at Confirm. init_reports binds the
 * tool and the profile hook. The other functions fetch a report by its id, open saved files and
 * open the wallet page.
 */
#include "reports/reports.h"

#include <map>
#include <mutex>
#include <optional>

#include "brain/events.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/random.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "family/family.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "tamvo_cloud/integration.h"

namespace reports {

using core::Json;

namespace {

// The longest an offer may wait, as the difference of two core::now() readings. The limit itself
// still counts: an offer made at 1000 is accepted at 1900 and refused just after.
constexpr double OFFER_S = 900;

// The one offer waiting for his Confirm: a new offer replaces it, and taking it out is one step
// under the lock, so an offer is bought at most once.
struct Offer {
    long long member_id = 0;
    std::string name;
    std::string lang;  // "hi" or "en"
    double price = 0;
    double at = 0;
};
// Guards PENDING, which the tool, the confirm and cancel calls and the profile hook all change. It
// is held only for the map work, never during a network call or a push.
std::mutex offers_lock;
// Keyed by pid. std::less<> lets take look up a string_view without building a string first.
std::map<std::string, Offer, std::less<>> PENDING;

// Returns a copy and erases the entry under the same lock, so of two calls with one pid only the
// first gets the offer. An unknown or replaced pid gives nullopt.
std::optional<Offer> take(std::string_view pid) {
    std::lock_guard lock(offers_lock);
    const auto it = PENDING.find(pid);
    if (it == PENDING.end()) return std::nullopt;
    Offer offer = it->second;
    PENDING.erase(it);
    return offer;
}

std::string language_name(std::string_view lang) {
    return lang == "hi" ? "Hindi" : "English";
}

// A number of rupees as a person reads it: 299, 412.5.
std::string rupees(const Json& value) {
    // A value that is missing or not a number is shown as 0 instead of throwing.
    const double v = value.is_number() ? value.get<double>() : 0;
    std::string text = core::decimal_text(v);
    // Only an exact ending of .0 is dropped, so 299.0 becomes 299 while 412.5 stays as it is.
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// Shortens an error text for the screen; the fallback stands in when nothing is left, so the
// message is never blank.
std::string first(std::string_view error, size_t n, std::string_view fallback) {
    const std::string text = core::cut(error, n);
    return text.empty() ? std::string(fallback) : text;
}

// Shared by a purchase and a repeated download. Nothing is caught here, so a failed download
// reaches the caller's own handler, and a Saved comes back only once download has returned.
Saved save(const std::string& url, long long report_id, std::string_view lang,
           std::string_view name) {
    const fs::path folder = platform::downloads_dir();
    const std::string file = report_file(name, lang, report_id);
    tamvo_cloud::client()->download(url, folder / file);
    return {folder / file, folder, file};
}

// Bought for the profile in use at Confirm (epoch): after a switch nothing is bought or shown.
void buy(const std::string& pid, const Offer& offer, unsigned long long epoch) {
    // Checked when the job runs, not when it was queued: the account may have changed in between.
    // Nothing has been bought yet, so this ends with a log entry and no message on the screen.
    if (brain::profile_epoch() != epoch) {
        brain::log("report_error", Json{{"member", offer.member_id},
                                        {"error", "the account changed before the purchase"}});
        return;
    }
    try {
        const Json bought = tamvo_cloud::client()->report_buy(offer.member_id, offer.lang, pid);
        // The answer carries one link for each language; the one chosen in the offer decides which
        // file is fetched.
        const std::string url = core::str_or(bought, offer.lang == "hi" ? "pdf_hi" : "pdf_en");
        const long long id = core::get_int(bought, "report_id").value_or(0);
        const Saved saved = save(url, id, offer.lang, offer.name);
        // The purchase and the download take time, so the epoch is compared again. By now the
        // report is bought and the file saved; only the log entry, the message and the wallet
        // refresh are left out.
        if (brain::profile_epoch() != epoch) return;
        brain::log("report", Json{{"member", offer.member_id},
                                  {"report_id", id},
                                  {"lang", offer.lang},
                                  {"price", bought.value("price", Json())},
                                  {"file", core::utf8_of_path(saved.path)}});
        brain::push("report_ready", offer.name + "'s Premium Report is saved in Downloads",
                    Json{{"path", core::utf8_of_path(saved.path)},
                         {"folder", core::utf8_of_path(saved.folder)},
                         {"file", saved.file},
                         {"url", url},
                         {"view", bought.value("view", Json())},
                         {"name", offer.name},
                         {"lang", offer.lang},
                         {"price", bought.value("price", Json())},
                         {"wallet", bought.value("wallet", Json())}});
        tamvo_cloud::refresh_wallet();
    } catch (const std::exception& e) {
        // The log entry and the message cover a failed purchase and a failed download alike, so
        // report_error does not prove that nothing was bought.
        brain::log("report_error",
                   Json{{"member", offer.member_id}, {"error", core::cut(e.what(), 300)}});
        brain::push("report_error", first(e.what(), 300, "The report could not be made."),
                    Json{{"name", offer.name}});
    }
}

}  // namespace

// Builds an ASCII file name: each run of other characters between two kept ones becomes a single
// underscore, and runs at either end vanish, so " A.  B! " gives A_B. The report id at the end
// keeps two reports for the same name apart.
std::string report_file(std::string_view name, std::string_view lang, long long report_id) {
    std::string base;
    bool gap = false;
    for (char c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            // The underscore is written only when another kept character follows, which is why
            // none is left at the start or the end.
            if (gap && !base.empty()) base += '_';
            base += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    // Cutting by bytes cannot split a letter, as only ASCII is left.
    base = base.substr(0, 40);
    // A name written wholly in another script, such as Devanagari, has no kept characters and ends
    // up here.
    if (base.empty()) base = "Report";
    return base + "_ZARN_Premium_Report_" + language_name(lang) + "_" + std::to_string(report_id) +
           ".pdf";
}

// Makes an offer but buys nothing. Each early return is a sentence for the assistant to act on:
// sign in, choose a member, ask for the language, or add money.
std::string tool_premium_report(const Json& args) {
    const auto c = tamvo_cloud::client();
    if (!c->logged_in())
        return "Not logged in to the ZARN account yet. Ask him to open Account and sign in.";
    std::string asked = core::lower(core::trim(core::str_or(args, "language")));
    if (asked.empty()) asked = core::lower(core::trim(core::str_or(args, "lang")));
    // Only the start counts, after trimming and lowering: "Hindi" and "hi" both give hi. Anything
    // else leaves lang empty, which leads to the question below.
    const std::string lang = asked.starts_with("hi") ? "hi" : asked.starts_with("en") ? "en" : "";

    const std::string wanted = core::str_or(args, "member");
    const auto [member, members] = family::_pick(wanted, wanted);
    if (!member) {
        std::vector<std::string> names;
        for (const family::Member& m : members) names.push_back(m.name);
        return names.empty() ? "No family member saved yet."
                             : "No saved family member matches. Saved: " + core::join(names, ", ");
    }
    const std::string name = member->name;
    // Asked only after the member is found, so the question can name the person, and before the
    // quote, so no request is made for an unfinished order.
    if (lang.empty())
        return "Before making " + name +
               "'s Premium Report, ask him ONE short question: does he want it in Hindi or in "
               "English? Then call premium_report again with language.";
    const long long member_id = member->id;
    Json quote;
    try {
        quote = c->report_quote(member_id);
    } catch (const core::CloudError& e) {
        return "The report could not be prepared right now: " + std::string(e.what());
    }
    const Json price = quote.value("price", Json(0));
    const Json wallet = quote.value("wallet", Json::object());
    // A wallet that is not an object counts as a balance of 0.
    const Json total = wallet.is_object() ? wallet.value("total", Json(0)) : Json(0);
    // The service decides whether the money is enough; the two amounts are not compared here. A
    // missing answer counts as no, so no offer is made on it.
    if (quote.value("enough", false) != true)
        return name + "'s Premium Report costs Rs " + rupees(price) +
               ", but his ZARN wallet has Rs " + rupees(total) +
               ". Tell him kindly that he can add money to the ZARN wallet on " +
               brain::business_site() + " (or the ZARN app), and then you will make the report.";

    const std::string pid = core::token_hex(8);
    {
        // Clearing first leaves one offer at most, so the pid of an earlier confirmation box stops
        // working. The offer is stored before the push below, so a quick Confirm already finds it.
        std::lock_guard lock(offers_lock);
        PENDING.clear();
        PENDING[pid] =
            Offer{member_id, name, lang, price.is_number() ? price.get<double>() : 0, core::now()};
    }
    brain::push(
        "report_confirm", "Premium Report for " + name + " \u2014 please confirm",
        Json{{"pid", pid}, {"member", name}, {"lang", lang}, {"price", price}, {"wallet", wallet}});
    return "A confirmation box is now on his screen: ZARN Premium Report for " + name + " in " +
           language_name(lang) + ", Rs " + rupees(price) + " from his ZARN wallet (balance Rs " +
           rupees(total) +
           "). Tell him in one or two short lines, in his language: this Premium "
           "Report costs Rs " +
           rupees(price) +
           " extra from his wallet; if he presses Confirm on the screen, you will make it and "
           "save the PDF in his Downloads folder in about twenty seconds. Do not call any tool "
           "now; wait for the screen.";
}

// Uses up the offer and returns at once; ok means that the purchase was queued, not that it
// succeeded. An offer that is too old is removed as well, so trying again gives the same error.
Json report_confirm(std::string_view pid) {
    const auto offer = take(pid);
    if (!offer || core::now() - offer->at > OFFER_S)
        return Json{{"error", "This confirmation has expired. Please ask Tamvo again."}};
    // The epoch is read here, while the job is being built, and not when it runs; buy compares it
    // with the later value. The job owns copies of the pid and the offer, since the view may not
    // outlive this call.
    core::background().job(
        "premium report", [pid = std::string(pid), offer = *offer, epoch = brain::profile_epoch()] {
            buy(pid, offer, epoch);
        });
    return Json{{"ok", true}, {"name", offer->name}};
}

// Answers ok even when no such offer is left, so a repeated cancel does no harm; the message is
// pushed only when something was really taken out.
Json report_cancel(std::string_view pid) {
    if (const auto offer = take(pid))
        brain::push("report_cancel", "Premium Report for " + offer->name + " was cancelled",
                    Json{{"name", offer->name}});
    return Json{{"ok", true}};
}

Saved report_download(long long report_id, std::string_view lang, std::string_view name) {
    // Any value other than hi means English, so the link and the file name always agree on the
    // language.
    const std::string code = lang == "hi" ? "hi" : "en";
    const std::string url = tamvo_cloud::client()->brand_base() + "/report/" +
                            std::to_string(report_id) + "/pdf?lang=" + code + "&dl=1";
    return save(url, report_id, code, name);
}

Json report_download_async(long long report_id, std::string_view lang, std::string_view name) {
    // The views are copied into strings because the job may run after the caller's text is gone.
    core::background().job("report download", [report_id, lang = std::string(lang),
                                               name = std::string(name)] {
        try {
            const Saved saved = report_download(report_id, lang, name);
            brain::push("report_ready", name + "'s Premium Report is saved in Downloads",
                        Json{{"path", core::utf8_of_path(saved.path)},
                             {"folder", core::utf8_of_path(saved.folder)},
                             {"file", saved.file},
                             {"name", name},
                             {"lang", lang},
                             {"again", true}});
        } catch (const std::exception& e) {
            // The caller already has its started answer by now, so a failure can only be told
            // through a pushed event.
            brain::push("report_error", first(e.what(), 300, "The PDF could not be downloaded."),
                        Json{{"name", name}});
        }
    });
    return Json{{"started", true}, {"name", name}};
}

Json open_path(std::string_view path, bool folder) {
    constexpr std::string_view NOT_FOUND = "File not found in Downloads.";
    std::error_code ec;
    // Both sides resolved with links followed: a link inside Downloads to a file elsewhere is
    // where it points, not where it sits.
    if (path.empty()) return Json{{"error", NOT_FOUND}};
    // canonical also fails for a path that does not exist, so a deleted file ends with the same
    // message as one outside the folder.
    const fs::path downloads = fs::canonical(platform::downloads_dir(), ec);
    if (ec) return Json{{"error", NOT_FOUND}};
    const fs::path target = fs::canonical(fs::absolute(core::path_from_utf8(path), ec), ec);
    if (ec) return Json{{"error", NOT_FOUND}};
    // Compared part by part, not as text: /home/u/Downloads2/x begins with the letters of
    // /home/u/Downloads, but its third part differs. The folder itself passes, as all its parts
    // match.
    auto inside = target.begin();
    for (auto part = downloads.begin(); part != downloads.end(); ++part, ++inside)
        if (inside == target.end() || *inside != *part) return Json{{"error", NOT_FOUND}};
    try {
        if (folder)
            platform::show_in_folder(target);
        else
            platform::shell_open(core::utf8_of_path(target));
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}};
    }
    return Json{{"ok", true}};
}

// Asks the service for a link that leads on to next. When the request fails or the answer has no
// url, the plain page address is used. next is appended as it is, so it has to begin with a slash.
std::string wallet_address(std::string_view next) {
    const auto c = tamvo_cloud::client();
    try {
        const Json answer =
            c->api("POST", "/api/sso/handoff", Json{{"next", next}}, std::nullopt, 20);
        if (const std::string url = core::str_or(answer, "url"); !url.empty()) return url;
    } catch (const std::exception&) {
        // He signs in on the site himself.
    }
    return c->brand_base() + std::string(next);
}

Json wallet_open(std::string_view next) {
    std::string error;
    platform::open_in_browser(wallet_address(next), &error);
    tamvo_cloud::refresh_wallet();
    return Json{{"ok", true}};
}

// Binds the tool to its name and starts without offers. The lock is released at the end of the
// inner block, before any call into other modules.
void init_reports() {
    {
        std::lock_guard lock(offers_lock);
        PENDING.clear();
    }
    brain::bind_tool("premium_report", tool_premium_report);
    // An offer made to the account before is never bought for the next one.
    brain::on_profile_change([](const fs::path&) {
        // This clears an offer still waiting; one already taken out by report_confirm is no longer
        // in the map and is stopped by the epoch check in buy.
        std::lock_guard lock(offers_lock);
        PENDING.clear();
    });
}

}  // namespace reports
