// The account service's calls besides sign-in: family members and their cached chart data,
// team jobs, places, usage, reports, log upload and PDF download.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "cloud/client.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/platform.h"

namespace cloud {
namespace {

// Counted in bytes, 4194304 of them. One upload_logs call sends at most one such piece, so a
// longer backlog goes out over several calls.
constexpr long long UPLOAD_PIECE = 4 * 1024 * 1024;

// A field that is not an array becomes an empty one, so callers can loop over the result without
// checking its type first.
Json field_or_empty_list(const Json& answer, std::string_view key) {
    const Json& list = core::get_arr(answer, key);
    return list.is_array() ? list : Json::array();
}

// The part becomes a file name in cache_file. Letting through just a-z, 0-9 and the underscore
// keeps separators and dots out, so a part cannot lead out of the member's folder.
bool part_name_ok(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Where the log upload stands: the file the offset counts in, by its identity, so an upload
// follows the log through its rotation to log.jsonl.old.
struct UploadMark {
    // Bytes of the file already accepted by the service, which is also where the next piece
    // starts.
    long long offset = 0;
    // Empty when the mark holds an offset alone. upload_logs then cannot recognise a rotated file
    // and goes by size.
    std::optional<unsigned long long> id;
};

// The suffix is added to the whole file name, so log.jsonl gets log.jsonl.cloud_offset beside it.
fs::path offset_path(const fs::path& log) {
    return fs::path(log) += ".cloud_offset";
}

// "offset" or "offset file-id" as decimal text; anything unreadable counts as 0.
UploadMark read_mark(const fs::path& log) {
    // The text "1200 77" gives offset 1200 in the file whose identity is 77, while "1200" alone
    // leaves the identity empty.
    UploadMark mark;
    const auto text = core::read_file(offset_path(log));
    if (!text) return mark;
    const auto words = core::split(core::trim(*text), " ");
    try {
        if (!words.empty() && !words[0].empty()) mark.offset = std::stoll(words[0]);
        if (words.size() > 1) mark.id = std::stoull(words[1]);
    } catch (const std::exception&) {
        // A fresh mark also drops an offset that was read before the second word failed: "120 x"
        // gives 0 and no identity, not 120.
        return {};
    }
    if (mark.offset < 0) mark.offset = 0;
    return mark;
}

// Up to UPLOAD_PIECE bytes of the file from offset, cut after the last newline.
std::string whole_lines(const fs::path& file, long long offset) {
    // Binary mode keeps the byte count equal to what is on disk. With newline translation the
    // stored offset would drift away from the file.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(offset);
    std::string piece(static_cast<size_t>(UPLOAD_PIECE), '\0');
    in.read(piece.data(), UPLOAD_PIECE);
    piece.resize(static_cast<size_t>(in.gcount()));
    // A line still being written has no newline yet, so it is held back for a later call. From
    // "a\nb\nc" the piece is "a\nb\n", 4 bytes, and the next offset points at "c".
    const size_t last = piece.rfind('\n');
    if (last == std::string::npos) return {};
    piece.resize(last + 1);
    return piece;
}

}  // namespace

fs::path Client::cache_file(long long mid, std::string_view part) const {
    if (!part_name_ok(part)) throw std::invalid_argument("not a member data part");
    return account_folder() / std::to_string(mid) / (std::string(part) + ".json");
}

fs::path Client::account_folder() const {
    if (!logged_in()) throw CloudError("Please log in with your ZARN account.", 401);
    // The account's id as the service gave it, else its e-mail, as letters safe in a file name.
    const Json u = user();
    // A whole-number id of 42 gives the folder account-42, and the text id "ab/9" gives
    // account-ab_9. An id of another type falls through to the e-mail in lower case.
    const Json& id = u.value("id", Json());
    std::string key = id.is_number_integer() ? std::to_string(id.get<long long>())
                      : id.is_string()       ? id.get<std::string>()
                                             : core::lower(core::str_or(u, "email"));
    // The cast matters because isalnum is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (char& c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return folder_ / "family" / ("account-" + key);
}

Json Client::family() {
    return field_or_empty_list(api("GET", "/api/family"), "members");
}

Json Client::add_member(const NewMember& m) {
    return api("POST", "/api/family",
               Json{{"name", m.name},
                    {"dob", m.dob},
                    {"relation", m.relation},
                    {"birth_time", m.birth_time},
                    {"birth_place", m.birth_place},
                    {"birth_lat", m.birth_lat},
                    {"birth_lon", m.birth_lon},
                    {"tz", m.tz}});
}

Json Client::remove_member(long long mid) {
    // The service is asked first. If it refuses, api throws and the cached data stays as it was.
    Json answer = api("DELETE", "/api/family/" + std::to_string(mid));
    std::error_code ec;
    // The error code overload turns a member without a cache folder into an empty loop. Only the
    // folder's contents are removed, not the folder itself.
    for (const auto& entry : fs::directory_iterator(account_folder() / std::to_string(mid), ec))
        fs::remove_all(entry.path(), ec);
    return answer;
}

Json Client::member_data(long long mid, std::string_view part, const Json& version) {
    // Working out the path first also checks the part name and the sign-in, so a bad part or a
    // signed-out user fails before anything is read or requested.
    const fs::path file = cache_file(mid, part);
    // A cache file that cannot be parsed is treated as missing and fetched again.
    if (const auto text = core::read_file(file)) {
        if (const auto cached = core::parse_object(*text)) {
            const auto v = cached->find("version");
            const Json cached_version = v == cached->end() ? Json() : *v;
            // With version 7 asked for, a cached 6 is passed over and later overwritten by the
            // answer. A null version takes whatever is cached.
            if (version.is_null() || cached_version == version)
                return cached->value("data", Json());
        }
    }
    const Json answer = api(
        "GET", "/api/family/" + std::to_string(mid) + "/data?part=" + core::percent_encode(part),
        nullptr, std::nullopt, 120);
    const Json version_given = answer.is_object() ? answer.value("version", Json()) : Json();
    const Json data = answer.is_object() ? answer.value("data", Json()) : Json();
    fs::create_directories(file.parent_path());
    // The version is stored next to the data for the comparison above. An answer without one is
    // stored with null, which does not match a specific version asked for later, so that request
    // goes to the service again.
    platform::write_atomic(file, core::dump(Json{{"version", version_given}, {"data", data}}),
                           true);
    return data;
}

Json Client::pair(long long a, long long b) {
    return api("GET", "/api/family/pair?a=" + std::to_string(a) + "&b=" + std::to_string(b),
               nullptr, std::nullopt, 180);
}

Json Client::places(std::string_view q) {
    return field_or_empty_list(api("GET", "/api/places?q=" + core::percent_encode(q)), "results");
}

Json Client::place_tz(double lat, double lon) {
    return api("GET",
               "/api/place-tz?lat=" + core::decimal_text(lat) + "&lon=" + core::decimal_text(lon));
}

Json Client::report_gap(std::string_view question, const Json& mid) {
    return api("POST", "/api/gaps", Json{{"member_id", mid}, {"question", question}});
}

Json Client::poll_jobs() {
    std::optional<std::string> cursor;
    {
        // The lock covers the copy alone. Holding it through the request would make other threads
        // wait on the network for the account state.
        std::lock_guard lock(mutex_);
        cursor = job_cursor_;
    }
    const Json answer = api("GET", cursor ? "/api/jobs?since=" + core::percent_encode(*cursor)
                                          : std::string("/api/jobs"));
    const Json& jobs = field_or_empty_list(answer, "jobs");

    // The cursor becomes the latest of the service's own time and the jobs' update times. They are
    // compared as text, which gives time order only while the stamps share one format with the
    // largest unit first.
    std::string next = core::str_or(answer, "now");
    for (const Json& job : jobs) next = std::max(next, core::str_or(job, "updated_at"));
    {
        std::lock_guard lock(mutex_);
        job_cursor_ = next;
    }
    // The first answer of a run is old news.
    if (!cursor) return Json::array();

    Json finished = Json::array();
    bool orion_done = false;
    for (const Json& job : jobs) {
        const std::string status = core::str_or(job, "status");
        if (status != "done" && status != "error") continue;
        // Failed jobs are reported too, but only an orion job that ended as done leads to the
        // cache refresh.
        orion_done = orion_done || (status == "done" && core::str_or(job, "agent") == "orion");
        finished.push_back(job);
    }
    if (orion_done) {
        for (const Json& m : family()) {
            const auto mid = core::get_int(m, "id");
            if (!mid || core::str_or(m, "data_status") != "ready") continue;
            // Passing the listed version means that parts already cached at that version cost no
            // request. A member without one passes null, which accepts any cached copy.
            const Json version = m.value("data_version", Json());
            for (const char* part : {"brief", "profile", "evidence"})
                member_data(*mid, part, version);
        }
    }
    return finished;
}

// Sends one piece per call and stores the new mark afterwards. Say the mark is "500 7" and the log
// now has identity 9: if the .old file is 7 with 800 bytes of whole lines, bytes 500 to 800 go out
// and the mark becomes "800 7". The next call finds nothing left there and starts the new log at
// 0.
long long Client::upload_logs(const fs::path& log_path) {
    UploadMark mark = read_mark(log_path);
    fs::path source = log_path;
    const auto log_id = platform::file_id(log_path);
    // An offset written without the file's identity cannot follow a rotation: start over.
    if (!mark.id && core::file_size(log_path) < mark.offset) mark.offset = 0;
    if (mark.id && mark.id != log_id) {
        // The log was rotated since the last upload: finish the old file's lines first.
        fs::path old = fs::path(log_path) += ".old";
        // The identity must match, since a second rotation can put a different file under the .old
        // name, where the offset would mean nothing.
        const bool unsent_old =
            platform::file_id(old) == mark.id && core::file_size(old) > mark.offset;
        // An old file may end in a line without a newline. Without this test it would stay the
        // source and yield an empty piece on every call, and the new log would not be reached.
        if (unsent_old && !whole_lines(old, mark.offset).empty())
            source = std::move(old);
        else
            mark.offset = 0;
    }
    if (!fs::exists(source) || core::file_size(source) <= mark.offset) return 0;
    const std::string piece = whole_lines(source, mark.offset);
    if (piece.empty()) return 0;

    // The mark is written only after this returns. If the call throws, the old mark stands and the
    // same lines are sent again next time.
    const Json answer = api("POST", "/api/logs?device_id=" + core::percent_encode(device_id()),
                            nullptr, std::string_view(piece));
    const auto id = platform::file_id(source);
    // An offset of 1000 and a piece of 250 bytes in file 77 are stored as "1250 77", the form
    // read_mark takes apart.
    const std::string text = std::to_string(mark.offset + static_cast<long long>(piece.size())) +
                             (id ? " " + std::to_string(*id) : std::string());
    platform::write_atomic(offset_path(log_path), text);
    return core::get_int(answer, "saved").value_or(0);
}

Json Client::usage(const Json& items, std::string_view mode, bool proxy) {
    std::string id = device_id();
    if (id.empty()) id = "pc";
    return api("POST", "/api/usage",
               Json{{"device_id", id}, {"mode", mode}, {"items", items}, {"proxy", proxy}},
               std::nullopt, 30);
}

Json Client::ai_status() {
    return api("GET", "/api/ai-status", nullptr, std::nullopt, 20);
}

Json Client::reports() {
    return field_or_empty_list(api("GET", "/api/reports"), "reports");
}

Json Client::report_quote(long long mid) {
    return api("GET", "/api/family/" + std::to_string(mid) + "/report/quote");
}

Json Client::report_buy(long long mid, std::string_view lang, std::string_view idem) {
    return api("POST", "/api/family/" + std::to_string(mid) + "/report",
               Json{{"lang", lang}, {"idem", idem}}, std::nullopt, 240);
}

// Fetches the whole body into memory, checks it, and only then touches the disk, so a failed
// download leaves a file already at path unchanged.
long long Client::download(const std::string& url, const fs::path& path) {
    core::HttpRequest req;
    req.url = url;
    req.timeout = core::scaled(180);
    req.connect_timeout = std::min(req.timeout, core::scaled(10));
    req.headers = {{"User-Agent", USER_AGENT}, {"Authorization", "Bearer " + token()}};
    const core::HttpResponse res = send(req);
    if (res.status >= 400)
        throw CloudError("The report PDF could not be downloaded (" + std::to_string(res.status) +
                             "). Please try again from Account.",
                         res.status);
    // A web page sent with a success status would pass the status check, so the body's first four
    // bytes decide whether it is a PDF.
    if (!res.body.starts_with("%PDF"))
        throw CloudError("The website did not return a PDF. Please try again from Account.", 502);
    // The data goes to a neighbour in the same folder and is then renamed, so path does not show a
    // half-written PDF.
    const fs::path part = fs::path(path) += ".part";
    platform::write_atomic(part, res.body);
    fs::rename(part, path);
    return static_cast<long long>(res.body.size());
}

}  // namespace cloud
