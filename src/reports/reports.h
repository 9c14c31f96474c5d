// Premium reports: a PDF of a family member's full chart and report, made by the account and
// paid from his ZARN wallet. The conversation only prices it and puts a confirmation box on the
// HUD; the purchase happens when he presses Confirm there, once, and the PDF lands in his
// Downloads folder. Also: downloading an earlier report again, opening a saved one, and the
// wallet's add-money page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace reports {

namespace fs = std::filesystem;

// The premium_report tool: {member, language or lang}; answers text for the model.
std::string tool_premium_report(const core::Json& args);
// Takes the offer out (it can be confirmed once) and starts the purchase in the background:
// {ok: true, name}, or {error} when there is no such offer or it is older than 900 s.
core::Json report_confirm(std::string_view pid);
core::Json report_cancel(std::string_view pid);

// Downloads an earlier report again in the background: {started: true, name}.
core::Json report_download_async(long long report_id, std::string_view lang, std::string_view name);
struct Saved {
    fs::path path, folder;
    std::string file;
};
Saved report_download(long long report_id, std::string_view lang, std::string_view name);

// Opens a saved report, or its folder with it selected; only files inside the Downloads folder
// (resolved, links followed). {ok: true} or {error}.
core::Json open_path(std::string_view path, bool folder = false);
// Opens the brand site's page (signed in through a one-time hand-off address when the account
// gives one) in his browser and has the wallet read again. {ok: true}.
core::Json wallet_open(std::string_view next = "/dashboard/wallet");
// The address wallet_open opens.
std::string wallet_address(std::string_view next);

// `{base}_ZARN_Premium_Report_{Hindi|English}_{id}.pdf`.
std::string report_file(std::string_view name, std::string_view lang, long long report_id);

// Binds premium_report into the tool registry and forgets any offer.
void init_reports();

}  // namespace reports
