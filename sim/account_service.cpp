// The ZARN account service and the brand site's sign-in API: accounts with wallets and
// families, member chart data by version, the team's jobs, places, usage metering, log upload,
// language preference, and the AI gateway's status and refusals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/regex.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {

// Parsed in the Accounts constructor, which reads "user" and "password" with at() and so requires
// them, while places, wallet, prefs, members and couples have defaults.
extern const char* const DEMO_ACCOUNT;  // the sample data, built in (demo_data.cpp)

namespace {

using core::Json;

// What one chat through the gateway costs the wallet, in rupees.
constexpr double CHAT_CHARGE_INR = 0.35;

// Leaves the content type at Scripted's default; the PDF route builds its Scripted by hand because
// it has to name another type.
Scripted json(int status, const Json& body) {
    return {status, core::dump(body)};
}

// The error shape of the account service, {"detail": text}. The sign-in routes answer with
// brand_failure and the gateway with openai_error, so pick the helper by the group a route belongs
// to.
Scripted detail(int status, std::string_view text) {
    return json(status, {{"detail", text}});
}

// The brand site answers failures as {success: false, error}.
Scripted brand_failure(int status, std::string_view text) {
    return json(status, {{"success", false}, {"error", text}});
}

// UTC time with six digits of fraction: 0.25 gives "1970-01-01T00:00:00.250000Z". The fixed width
// and the year-first order matter, because the jobs route compares these stamps as plain strings.
std::string iso(double t) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    const auto micros = static_cast<long>(std::lround((t - std::floor(t)) * 1e6)) % 1'000'000;
    const std::tm tm = core::utc_tm(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf;
}

// Reads the first capture group, so it is only for routes whose pattern has one. Those patterns
// capture \d+, which keeps signs and letters out.
long long path_id(const httplib::Request& req) {
    return std::stoll(req.matches[1].str());
}

// A small but real PDF: one page that names the report, with a correct cross-reference table.
std::string report_pdf(const std::string& title) {
    // The title goes inside a PDF string in parentheses, where a bracket or backslash would end or
    // escape it. Only the other printable ASCII characters are kept, so a name in another script
    // leaves nothing behind.
    std::string safe;
    for (char c : title)
        if (c >= ' ' && c <= '~' && c != '(' && c != ')' && c != '\\') safe += c;
    const std::string text = "BT /F1 18 Tf 72 720 Td (" + safe + ") Tj ET";
    // Object numbers are the positions in this list plus one, and the "2 0 R" style references
    // rely on that. Moving an entry means renumbering each reference to it, and the trailer's
    // /Root as well.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    // Byte position of each object, noted just before it is written. The header takes 9 bytes, so
    // object 1 starts at 9; it is 49 bytes long with its wrapping, so object 2 starts at 58.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table holds one entry more than there are objects, since entry 0 is the head of the free
    // list: five objects give "0 6" here and /Size 6 in the trailer.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t at : offsets) {
        // A table entry must be exactly 20 bytes, and the space before the newline is part of that
        // count. With the closing zero it takes 21 of these 24.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Born before the other member ("DD/MM/YYYY").
bool older(const Json& a, const Json& b) {
    // Turns "DD/MM/YYYY" into "YYYYMMDD" so that comparing text compares dates: "05/11/1960"
    // becomes "19601105", which sorts before "19610102". Text of another length is compared as it
    // stands.
    const auto key = [](const Json& m) {
        const std::string dob = core::str_or(m, "dob");
        return dob.size() == 10 ? dob.substr(6) + dob.substr(3, 2) + dob.substr(0, 2) : dob;
    };
    return key(a) < key(b);
}

// A finished build: the model member's chart data, told of this member (his name, birth and
// words for him or her).
Json built_like(const Json& model, const Json& member) {
    // Works on the dumped text rather than on the tree, so names are replaced at each depth,
    // whatever the part's layout. The result is parsed again below, and text that no longer parses
    // yields an empty object.
    std::string text = core::dump(model.value("parts", Json::object()));
    const std::string from = core::str_or(model, "name"), to = core::str_or(member, "name");
    // The full name has to go before the first name. With "Old Name" becoming "New Person", the
    // other order would first turn it into "New Name", and the full name would then find no match.
    text = core::replace_all(text, from, to);
    text = core::replace_all(text, from.substr(0, from.find(' ')), to.substr(0, to.find(' ')));
    // Relations taken to mean a man, in English and Hindi. The lookup lowercases the member's
    // relation first, so entries here must be lowercase.
    static const std::set<std::string, std::less<>> MEN = {
        "sasur", "father", "papa", "pita",    "pitaji", "husband", "pati",
        "son",   "beta",   "bhai", "brother", "dada",   "nana",    "damad"};
    const bool man = MEN.contains(core::lower(core::str_or(member, "relation")));
    // The words change only when the member's relation is in MEN and the model's profile does not
    // say "male"; otherwise the model's wording stays. Because the whole text is edited, a gender
    // value of "female" turns into "male" too.
    if (man && core::str_or(core::get_obj(model["parts"], "profile"), "gender") != "male") {
        // The \b marks keep whole words only, so "her" inside "there" is left alone. Upper and
        // lower case need their own pairs, as a replacement is inserted exactly as written.
        const std::pair<const char*, const char*> words[] = {
            {R"(\bher\b)", "his"},      {R"(\bHer\b)", "His"},   {R"(\bshe\b)", "he"},
            {R"(\bShe\b)", "He"},       {R"(\bwoman\b)", "man"}, {R"(\bfemale\b)", "male"},
            {R"(\bmother\b)", "father"}};
        for (const auto& [word, instead] : words) text = core::Regex(word).replace(text, instead);
    }
    Json parts = core::parse_json(text).value_or(Json::object());
    const char* const birth[] = {"dob", "birth_time", "birth_place", "tz"};
    // The name and birth details are held twice, in the profile and in the card, and both must
    // agree. Birth keys the member does not carry keep the model's value.
    for (Json* record : {&parts["profile"], &parts["card"]["card"]}) {
        if (!record->is_object()) continue;
        (*record)["name"] = to;
        for (const char* key : birth)
            if (member.contains(key)) (*record)[key] = member[key];
    }
    if (parts["profile"].is_object()) {
        // These three are set even when the member lacks them, as null, so the model's own
        // relation and coordinates never show through. The member's birth_lat and birth_lon are
        // called lat and lon in the profile.
        parts["profile"]["relation"] = member.value("relation", Json());
        parts["profile"]["lat"] = member.value("birth_lat", Json());
        parts["profile"]["lon"] = member.value("birth_lon", Json());
    }
    return parts;
}

// The address this request reached the simulator at, for links it hands out.
std::string base_of(const httplib::Request& req) {
    return "http://" + req.get_header_value("Host");
}

}  // namespace

// Loads the sample account as the first user, picks the chart that later builds copy, and sets the
// gateway to on, unblocked and with nothing spent.
Accounts::Accounts() {
    const Json demo = Json::parse(DEMO_ACCOUNT);
    places_ = demo.value("places", Json::array());
    Json account = Json::object();
    account["user"] = demo.at("user");
    account["password"] = demo.at("password");
    account["wallet"] = demo.value("wallet", Json{{"real", 0}, {"bonus", 0}});
    account["prefs"] = demo.value("prefs", Json{{"lang", ""}});
    account["members"] = demo.value("members", Json::array());
    account["couples"] = demo.value("couples", Json::array());
    // Accounts are keyed by email. The sign-in routes lowercase what they receive before looking
    // it up, so a key with capitals in it would not be found by them.
    users_ = Json{{core::str_or(demo["user"], "email"), account}};
    for (const Json& m : account["members"]) {
        // Keeps next_id_ above each member id: a highest id of 12 makes the next one at least 13.
        // Jobs, reports, new users and gaps draw from the same counter.
        next_id_ = std::max(next_id_, m.value("id", 0LL) + 1);
        // The eldest ready chart: the model of those the simulator builds.
        if (core::str_or(m, "data_status") == "ready" &&
            (built_model_.is_null() || older(m, built_model_)))
            built_model_ = m;
    }
    gateway_ = Json{{"proxy", true},    {"block", ""}, {"today_inr", 0.0},
                    {"month_inr", 0.0}, {"model", ""}, {"voice", "live"}};
}

// Each stamp is later than the one before, even if the clock stands still or steps back: with the
// clock stuck at 100, the calls give 100, 100.000001 and 100.000002. Two versions made in a row
// can therefore be told apart. It takes no lock, so the caller must hold mutex_.
std::string Accounts::stamp() {
    last_stamp_ = std::max(core::now(), last_stamp_ + 1e-6);
    return iso(last_stamp_);
}

// Gives an empty string for an unknown email, and otherwise a new token next to any earlier ones,
// so several devices can be signed in at once. It locks mutex_ itself; callers must have released
// it.
std::string Accounts::sign_in(std::string_view email) {
    std::lock_guard lock(mutex_);
    if (!users_.contains(email)) return {};
    std::string token = "zt_" + core::token_hex(16);
    tokens_[token] = std::string(email);
    return token;
}

// Signs out each session at once: the next call with an old token finds no holder and gets a 401.
// Accounts and pending codes stay.
void Accounts::revoke_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

// Merges into the current state: keys not given keep their value, so {"block": "low_balance"}
// leaves the proxy switch and the charges alone.
void Accounts::set_gateway(const Json& fields) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : fields.items()) gateway_[key] = value;
}

Json Accounts::gateway() const {
    std::lock_guard lock(mutex_);
    return gateway_;
}

// Replaces both amounts together. The email must belong to an existing account, since at() throws
// for one that does not.
void Accounts::set_wallet(double real, double bonus, std::string_view email) {
    std::lock_guard lock(mutex_);
    users_.at(std::string(email))["wallet"] = Json{{"real", real}, {"bonus", bonus}};
}

void Accounts::set_code_lifetime(double seconds) {
    std::lock_guard lock(mutex_);
    code_lifetime_ = seconds;
}

// Puts a job straight into the list with its final status. The email decides whose job list shows
// it, and the note is left out entirely when empty.
void Accounts::finish_job(std::string_view agent, std::string_view status, std::string_view note,
                          std::string_view email) {
    std::lock_guard lock(mutex_);
    Json job{{"id", next_id_++}, {"agent", agent}, {"status", status}, {"updated_at", stamp()}};
    if (!note.empty()) job["note"] = note;
    job["email"] = email;
    jobs_.push_back(std::move(job));
}

// A negative value stops chart building, so queued members stay queued. With zero a chart still
// needs two passes of build_due_locked, as the first only starts its clock.
void Accounts::set_chart_build_seconds(double seconds) {
    std::lock_guard lock(mutex_);
    build_s_ = seconds;
}

// Charts are built without a timer or thread: requests for an account call this first, and
// whatever has waited long enough is finished then. With 10 seconds set, a first pass at time 100
// starts the clock, one at 105 does nothing and one at 110 builds. The caller must hold mutex_.
void Accounts::build_due_locked(const std::string& email) {
    if (build_s_ < 0 || !users_.contains(email)) return;
    const double now = core::now();
    for (Json& m : users_[email]["members"]) {
        const std::string status = core::str_or(m, "data_status");
        // These three statuses are final. A status outside them, or none at all, counts as waiting
        // to be built.
        if (status == "ready" || status == "error" || status == "failed") continue;
        const long long id = m.value("id", 0LL);
        const auto since = building_since_.find(id);
        if (since == building_since_.end()) {
            building_since_[id] = now;
            continue;
        }
        // Without a ready chart in the sample data there is nothing to copy, so members go on
        // waiting however much time passes.
        if (now - since->second < build_s_ || built_model_.is_null()) continue;
        building_since_.erase(since);
        m["parts"] = built_like(built_model_, m);
        m["data_status"] = "ready";
        // Stamped before the job below, so the job's updated_at is later than the version it
        // announces.
        m["data_version"] = stamp();
        const std::string name = core::str_or(m, "name");
        jobs_.push_back(Json{{"id", next_id_++},
                             {"agent", "atlas"},
                             {"status", "done"},
                             {"updated_at", stamp()},
                             {"note", name + "'s chart is ready."},
                             {"email", email}});
    }
}

// Only the version changes; the chart data stays as it was. A client that compares versions sees a
// new one and has a reason to fetch again. An id that no account has changes nothing.
void Accounts::rebuild(long long member_id) {
    std::lock_guard lock(mutex_);
    for (auto& [email, account] : users_.items())
        for (Json& m : account["members"])
            if (m.value("id", 0LL) == member_id) m["data_version"] = stamp();
}

// Sets the given fields as they are, in whichever account holds the member. It does not touch
// data_version or check values, so a test can put a member in any state, such as a data_status of
// "error".
void Accounts::update_member(long long member_id, const Json& fields) {
    std::lock_guard lock(mutex_);
    for (auto& [email, account] : users_.items())
        for (Json& m : account["members"])
            if (m.value("id", 0LL) == member_id)
                for (const auto& [key, value] : fields.items()) m[key] = value;
}

// Like the getters below, hands back its own copy made under the lock, so the caller can read it
// while requests go on changing the original.
Json Accounts::gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
}

Json Accounts::prefs(std::string_view email) const {
    std::lock_guard lock(mutex_);
    return users_.at(std::string(email)).value("prefs", Json::object());
}

Json Accounts::metered() const {
    std::lock_guard lock(mutex_);
    return metered_;
}

std::string Accounts::uploaded_logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

// Maps an Authorization header to the email it was issued for, or to nothing. "Bearer " is matched
// with exact case, and its 7 characters are cut off before the lookup. It takes mutex_ itself,
// which is why the routes call it before they lock.
std::optional<std::string> Accounts::holder(const std::string& authorization) const {
    if (!authorization.starts_with("Bearer ")) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(authorization.substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

// Registers the routes on the host. The handlers keep a reference to the Accounts object, so it
// must live as long as the host serves requests. The small helpers are captured by value because
// they go out of scope when this function returns.
void add_account_service(Host& host, Accounts& a) {
    // ---- the brand site: sign-in ----

    const auto body_of = [](const httplib::Request& req) {
        return core::parse_object(req.body).value_or(Json::object());
    };
    // The two sign-in routes name the token differently, hence token_key. The account must already
    // exist, and the caller must not hold mutex_, as sign_in takes it before this does.
    const auto sign_in_answer = [&a](const std::string& email, std::string_view token_key) {
        const std::string token = a.sign_in(email);
        std::lock_guard lock(a.mutex_);
        return Json{{"success", true}, {token_key, token}, {"user", a.users_[email]["user"]}};
    };

    host.route("POST", "/api/auth/login",
               {"auth_login", {}, [&a, body_of, sign_in_answer](const httplib::Request& req) {
                    const Json b = body_of(req);
                    const std::string email = core::lower(core::str_or(b, "email"));
                    {
                        // The inner block releases the lock before sign_in_answer needs it.
                        std::lock_guard lock(a.mutex_);
                        // The test for an empty password matters: accounts made through a code
                        // have "" as their password, and an empty one sent here would match it.
                        const bool ok = a.users_.contains(email) &&
                                        core::str_or(a.users_[email], "password") ==
                                            core::str_or(b, "password") &&
                                        !core::str_or(b, "password").empty();
                        if (!ok) return brand_failure(401, "Invalid email or password");
                    }
                    return json(200, sign_in_answer(email, "token"));
                }});

    // Serves both the first request and the resend. A resend needs an entry in codes_, which stays
    // until it is used, even past its time, so an expired code can be renewed this way.
    const auto send_code = [&a, body_of](const httplib::Request& req, bool first) {
        const std::string email = core::lower(core::str_or(body_of(req), "email"));
        if (email.find('@') == std::string::npos)
            return brand_failure(422, "Please enter a valid email address.");
        std::lock_guard lock(a.mutex_);
        if (!first && !a.codes_.contains(email))
            return brand_failure(400, "Please request a code first.");
        // Stores when the code runs out, not the code, which is the constant Accounts::CODE. With
        // a lifetime of 300, asking at time 1000 makes it valid until 1300, and asking again
        // starts the period anew.
        a.codes_[email] = core::now() + a.code_lifetime_;
        Json answer{{"success", true}, {"expires_in", static_cast<long long>(a.code_lifetime_)}};
        if (first) answer["is_new_user"] = !a.users_.contains(email);
        return json(200, answer);
    };
    host.route("POST", "/api/auth/send-login-otp",
               {"auth_send_code", {}, [send_code](const httplib::Request& req) {
                    return send_code(req, true);
                }});
    host.route("POST", "/api/auth/resend-login-otp",
               {"auth_resend_code", {}, [send_code](const httplib::Request& req) {
                    return send_code(req, false);
                }});

    host.route(
        "POST", "/api/auth/verify-login-otp",
        {"auth_verify_code", {}, [&a, body_of, sign_in_answer](const httplib::Request& req) {
             const Json b = body_of(req);
             const std::string email = core::lower(core::str_or(b, "email"));
             bool is_new = false;
             {
                 std::lock_guard lock(a.mutex_);
                 const auto code = a.codes_.find(email);
                 // Never requested and run out get the same answer. This comes before the
                 // comparison, so a right code that is too late is refused too.
                 if (code == a.codes_.end() || code->second < core::now())
                     return brand_failure(400, "This code has expired. Please request a new one.");
                 if (core::str_or(b, "otp_code") != Accounts::CODE)
                     return brand_failure(400, "Invalid code. Please check and try again.");
                 // A code is good for one sign-in. A wrong attempt returns above and leaves the
                 // entry in place, so the user can try again until the time is up.
                 a.codes_.erase(code);
                 is_new = !a.users_.contains(email);
                 // The first verified code creates the account, with the part of the email before
                 // the @ as its name and a bonus of 25. It has no couples or reports key, so
                 // readers of those must cope with their absence.
                 if (is_new) {
                     const std::string name = email.substr(0, email.find('@'));
                     a.users_[email] =
                         Json{{"user", {{"id", a.next_id_++}, {"name", name}, {"email", email}}},
                              {"password", ""},
                              {"wallet", {{"real", 0}, {"bonus", 25}}},
                              {"prefs", {{"lang", ""}}},
                              {"members", Json::array()}};
                 }
             }
             Json answer = sign_in_answer(email, "session_token");
             answer["is_new_user"] = is_new;
             return json(200, answer);
         }});

    // ---- the account service: every call wants a valid token ----

    const auto authed = [&a](const httplib::Request& req) -> std::optional<Scripted> {
        if (a.holder(req.get_header_value("Authorization"))) return std::nullopt;
        return detail(401, "Invalid or expired token.");
    };
    // Runs fn on the caller's account under the lock.
    const auto with_account = [&a](const httplib::Request& req, auto fn) {
        const std::string email = a.holder(req.get_header_value("Authorization")).value_or("");
        std::lock_guard lock(a.mutex_);
        a.build_due_locked(email);
        return fn(a.users_[email]);
    };
    // Adds authed to each route registered through it; the sign-in routes above go to the host
    // directly with an empty check, because their callers have no token yet.
    const auto route = [&host, authed](std::string_view method, const std::string& path,
                                       std::string key, auto answer) {
        host.route(method, path, {std::move(key), authed, std::move(answer)});
    };

    route("GET", "/api/me", "me", [with_account](const httplib::Request& req) {
        return with_account(req, [](Json& account) {
            Json user = account["user"];
            const Json& w = account["wallet"];
            user["wallet"] = Json{{"real", w.value("real", 0.0)},
                                  {"bonus", w.value("bonus", 0.0)},
                                  {"total", w.value("real", 0.0) + w.value("bonus", 0.0)}};
            return json(200, user);
        });
    });

    // The member record as the family list shows it: everything but the chart data.
    const auto listed = [](const Json& m) {
        Json out = m;
        out.erase("parts");
        return out;
    };
    route("GET", "/api/family", "family", [with_account, listed](const httplib::Request& req) {
        return with_account(req, [&](Json& account) {
            Json members = Json::array();
            for (const Json& m : account["members"]) members.push_back(listed(m));
            return json(200, {{"members", members}});
        });
    });
    route("POST", "/api/family", "family_add",
          [&a, body_of, with_account, listed](const httplib::Request& req) {
              const Json b = body_of(req);
              // Both fields must hold more than spaces. The other fields are optional and are
              // stored as null when absent.
              if (core::trim(core::str_or(b, "name")).empty() ||
                  core::trim(core::str_or(b, "dob")).empty())
                  return detail(400, "Name and date of birth are required.");
              return with_account(req, [&](Json& account) {
                  Json m = Json::object();
                  m["id"] = a.next_id_++;
                  for (const char* key : {"name", "relation", "dob", "birth_time", "birth_place",
                                          "birth_lat", "birth_lon", "tz"})
                      m[key] = b.value(key, Json());
                  // build_due_locked has already run for this request, so the build clock of the
                  // new member starts with the next call that runs it.
                  m["data_status"] = "queued";
                  m["data_version"] = nullptr;
                  account["members"].push_back(m);
                  return json(200, listed(m));
              });
          });
    route("DELETE", R"(/api/family/(\d+))", "family_delete",
          [with_account](const httplib::Request& req) {
              const long long id = path_id(req);
              return with_account(req, [&](Json& account) {
                  Json& members = account["members"];
                  for (auto it = members.begin(); it != members.end(); ++it) {
                      if (it->value("id", 0LL) != id) continue;
                      // Erasing makes the iterator unusable, so the loop has to be left right
                      // here.
                      members.erase(it);
                      return json(200, {{"ok", true}, {"deleted", id}});
                  }
                  return detail(404, "Family member not found.");
              });
          });
    route("GET", R"(/api/family/(\d+)/data)", "member_data",
          [with_account](const httplib::Request& req) {
              const long long id = path_id(req);
              const std::string part = req.get_param_value("part");
              return with_account(req, [&](Json& account) {
                  for (const Json& m : account["members"]) {
                      if (m.value("id", 0LL) != id) continue;
                      // Checked before the part name, so a client gets 409, meaning try later,
                      // while the chart is unfinished, and 404 only for a part that a ready chart
                      // does not have.
                      if (core::str_or(m, "data_status") != "ready")
                          return detail(409, "The chart data is still being prepared.");
                      const Json& parts = core::get_obj(m, "parts");
                      if (!parts.is_object() || !parts.contains(part))
                          return detail(404, "No chart data part '" + part + "'.");
                      // The version travels with the data, so what a client stores is tied to the
                      // exact version it was read from.
                      return json(200, {{"version", m.value("data_version", Json())},
                                        {"data", parts[part]}});
                  }
                  return detail(404, "Family member not found.");
              });
          });
    // The couple reading the team built for two members, in either order.
    route("GET", "/api/family/pair", "pair", [with_account](const httplib::Request& req) {
        const std::string a_id = req.get_param_value("a"), b_id = req.get_param_value("b");
        return with_account(req, [&](Json& account) {
            size_t found = 0;
            for (const Json& m : account["members"]) {
                const std::string id = std::to_string(m.value("id", 0LL));
                if (id == a_id || id == b_id) ++found;
            }
            // Both members must be in this account. Ids are compared as text, so "07" does not
            // match member 7.
            if (found != 2 || a_id == b_id) return detail(404, "Family member not found.");
            for (const Json& couple : core::get_arr(account, "couples")) {
                const std::string a = std::to_string(couple.value("a", 0LL)),
                                  b = std::to_string(couple.value("b", 0LL));
                if ((a == a_id && b == b_id) || (a == b_id && b == a_id))
                    return json(200, {{"pair", couple.value("pair", Json::object())},
                                      {"evidence", couple.value("evidence", Json::array())}});
            }
            return detail(409, "The couple reading is still being prepared.");
        });
    });

    route("GET", "/api/jobs", "jobs", [&a](const httplib::Request& req) {
        const std::string since = req.get_param_value("since");
        const std::string email = a.holder(req.get_header_value("Authorization")).value_or("");
        std::lock_guard lock(a.mutex_);
        a.build_due_locked(email);
        Json jobs = Json::array();
        for (const Json& job : a.jobs_) {
            if (core::str_or(job, "email") != email) continue;
            // Strictly later than since, so a job with that very stamp is not sent twice.
            if (!since.empty() && core::str_or(job, "updated_at") <= since) continue;
            Json shown = job;
            shown.erase("email");
            jobs.push_back(std::move(shown));
        }
        // "now" is a fresh stamp, later than each job in the answer and earlier than the next one
        // to be stamped. A client that sends it back as since neither misses nor repeats a job.
        return json(200, {{"jobs", jobs}, {"now", a.stamp()}});
    });

    route("GET", "/api/places", "places", [&a](const httplib::Request& req) {
        const std::string q = core::lower(core::trim(req.get_param_value("q")));
        Json results = Json::array();
        for (const Json& p : a.places_)
            if (!q.empty() && results.size() < 8 &&
                core::contains(core::lower(core::str_or(p, "name")), q))
                results.push_back(p);
        return json(200, {{"results", results}});
    });
    route("GET", "/api/place-tz", "place_tz", [&a](const httplib::Request& req) {
        double lat = 0, lon = 0;
        try {
            lat = std::stod(req.get_param_value("lat"));
            lon = std::stod(req.get_param_value("lon"));
        } catch (const std::exception&) {
            return detail(400, "lat and lon must be numbers.");
        }
        // The nearest known place decides; far from all of them, India's zone.
        std::string tz = "Asia/Kolkata";
        // Distance is measured in plain degrees, and 25 is the reach. With places 5 and then 3
        // degrees away, the second wins; if the nearest is 30 away, none beats the limit and the
        // default stays.
        double best = 25;
        for (const Json& p : a.places_) {
            const double d = std::hypot(p.value("lat", 0.0) - lat, p.value("lon", 0.0) - lon);
            if (d < best) {
                best = d;
                tz = core::str_or(p, "tz", tz);
            }
        }
        return json(200, {{"lat", lat}, {"lon", lon}, {"tz", tz}});
    });

    route("POST", "/api/gaps", "gaps", [&a, body_of](const httplib::Request& req) {
        const Json b = body_of(req);
        if (core::str_or(b, "question").empty()) return detail(400, "The question is empty.");
        std::lock_guard lock(a.mutex_);
        a.gaps_.push_back(b);
        return json(200, {{"ok", true}, {"id", a.next_id_++}});
    });

    route("POST", "/api/logs", "logs", [&a](const httplib::Request& req) {
        if (req.get_param_value("device_id").empty()) return detail(400, "device_id is required.");
        std::lock_guard lock(a.mutex_);
        a.logs_ += req.body;
        // Reports the number of newlines, so a last line without one is stored but not counted.
        return json(200, {{"saved", std::count(req.body.begin(), req.body.end(), '\n')}});
    });

    // The AI status every account gets, from the gateway's switch and charges.
    const auto ai_status = [&a] {
        const std::string block = core::str_or(a.gateway_, "block");
        return Json{{"enabled", block.empty()},
                    {"reason", block},
                    {"desktop_block", block},
                    {"today_inr", a.gateway_.value("today_inr", 0.0)},
                    {"month_inr", a.gateway_.value("month_inr", 0.0)}};
    };
    route("POST", "/api/usage", "usage", [&a, body_of, ai_status](const httplib::Request& req) {
        const Json b = body_of(req);
        const Json& items = core::get_arr(b, "items");
        if (!items.is_array()) return detail(400, "items must be a list.");
        std::lock_guard lock(a.mutex_);
        for (const Json& item : items) a.metered_.push_back(item);
        return json(200, {{"ok", true}, {"saved", items.size()}, {"ai", ai_status()}});
    });
    route("GET", "/api/ai-status", "ai_status", [&a, ai_status](const httplib::Request&) {
        std::lock_guard lock(a.mutex_);
        return json(200, ai_status());
    });
    route("GET", "/api/oai/status", "oai_status", [&a](const httplib::Request&) {
        std::lock_guard lock(a.mutex_);
        return json(200, a.gateway_);
    });

    route("GET", "/api/prefs", "prefs", [with_account](const httplib::Request& req) {
        return with_account(req, [](Json& account) { return json(200, account["prefs"]); });
    });
    route("PUT", "/api/prefs", "prefs_put", [with_account, body_of](const httplib::Request& req) {
        const Json b = body_of(req);
        return with_account(req, [&](Json& account) {
            // Only the keys sent are changed, and the answer is the full set after the merge.
            for (const auto& [key, value] : b.items()) account["prefs"][key] = value;
            return json(200, account["prefs"]);
        });
    });

    route("GET", "/api/reports", "reports", [with_account](const httplib::Request& req) {
        return with_account(req, [](Json& account) {
            // The list is first created by a purchase, hence the empty default.
            return json(200, {{"reports", account.value("reports", Json::array())}});
        });
    });

    // ---- premium reports: a price, a purchase charged once per idempotency key, the PDF ----

    const auto wallet_of = [](const Json& account) {
        const Json& w = account["wallet"];
        const double real = w.value("real", 0.0), bonus = w.value("bonus", 0.0);
        return Json{{"real", real}, {"bonus", bonus}, {"total", real + bonus}};
    };
    // The pointer leads into the account, so it is good only until the account or its member list
    // changes. Null means no such member.
    const auto member_of = [](const Json& account, long long id) -> const Json* {
        for (const Json& m : account["members"])
            if (m.value("id", 0LL) == id) return &m;
        return nullptr;
    };
    route("GET", R"(/api/family/(\d+)/report/quote)", "report_quote",
          [with_account, wallet_of, member_of](const httplib::Request& req) {
              const long long id = path_id(req);
              return with_account(req, [&](Json& account) {
                  if (!member_of(account, id)) return detail(404, "Member not found.");
                  const Json wallet = wallet_of(account);
                  return json(
                      200, {{"price", Accounts::REPORT_PRICE},
                            {"wallet", wallet},
                            {"enough", wallet["total"].get<double>() >= Accounts::REPORT_PRICE}});
              });
          });
    // Order matters here: the member is checked, then a repeated key, then the balance, and only
    // then is money taken. A refused purchase therefore leaves the wallet and the report list as
    // they were.
    route("POST", R"(/api/family/(\d+)/report)", "report_buy",
          [&a, body_of, with_account, wallet_of, member_of](const httplib::Request& req) {
              const long long id = path_id(req);
              const Json b = body_of(req);
              const std::string lang = core::str_or(b, "lang") == "hi" ? "hi" : "en";
              const std::string idem = core::str_or(b, "idem");
              const std::string base = base_of(req);
              return with_account(req, [&](Json& account) {
                  // Every key is in place before any reference is taken: adding a key to the
                  // account moves its values.
                  if (!account["bought"].is_object()) account["bought"] = Json::object();
                  if (!account["reports"].is_array()) account["reports"] = Json::array();
                  const Json* member = member_of(account, id);
                  if (!member) return detail(404, "Member not found.");
                  const std::string name = member->value("name", std::string());
                  Json& bought = account["bought"];
                  // A repeat gets the stored first answer, including the wallet as it was then. It
                  // comes before the balance check, so a retry succeeds even if the first purchase
                  // emptied the wallet. Without a key, each call is a new purchase.
                  if (!idem.empty() && bought.contains(idem)) return json(200, bought[idem]);
                  Json& w = account["wallet"];
                  double bonus = w.value("bonus", 0.0), real = w.value("real", 0.0);
                  if (bonus + real < Accounts::REPORT_PRICE)
                      return detail(402, "Your ZARN wallet balance is too low for this report.");
                  // The bonus is spent first and the real money covers the rest. Were the price
                  // 100, a bonus of 25 and 200 real would become 0 and 125. The check above
                  // ensures real cannot go below zero.
                  const double from_bonus = std::min(bonus, Accounts::REPORT_PRICE);
                  w["bonus"] = bonus - from_bonus;
                  w["real"] = real - (Accounts::REPORT_PRICE - from_bonus);
                  const long long report = a.next_id_++;
                  const std::string pdf = base + "/report/" + std::to_string(report) + "/pdf?lang=";
                  account["reports"].push_back({{"id", report},
                                                {"member_id", id},
                                                {"name", name},
                                                {"lang", lang},
                                                {"price", Accounts::REPORT_PRICE},
                                                {"created", iso(core::now())}});
                  Json answer = {{"report_id", report},
                                 {"pdf_hi", pdf + "hi&dl=1"},
                                 {"pdf_en", pdf + "en&dl=1"},
                                 {"view", base + "/report/" + std::to_string(report)},
                                 {"price", Accounts::REPORT_PRICE},
                                 {"wallet", wallet_of(account)}};
                  if (!idem.empty()) bought[idem] = answer;
                  return json(200, answer);
              });
          });
    route("GET", R"(/report/(\d+)/pdf)", "report_pdf", [with_account](const httplib::Request& req) {
        const long long id = path_id(req);
        const std::string lang = req.get_param_value("lang") == "hi" ? "Hindi" : "English";
        return with_account(req, [&](Json& account) {
            // Looks only through the caller's own reports, so another account's report id gives
            // 404.
            for (const Json& r : account.value("reports", Json::array()))
                if (r.value("id", 0LL) == id)
                    return Scripted{200,
                                    report_pdf("ZARN Premium Report: " +
                                               r.value("name", std::string()) + " (" + lang + ")"),
                                    "application/pdf"};
            return detail(404, "Report not found.");
        });
    });
    // A one-time address that signs the browser in and lands on `next`.
    route("POST", "/api/sso/handoff", "sso_handoff", [body_of](const httplib::Request& req) {
        const std::string next = core::str_or(body_of(req), "next", "/dashboard");
        return json(200, {{"url", base_of(req) + "/sso/" + core::token_hex(8) +
                                      "?next=" + core::percent_encode(next)}});
    });
    // The PC registers its tunnel address; the phone's link for it stays the same.
    route("POST", "/api/device/link", "device_link", [body_of](const httplib::Request& req) {
        const std::string device = core::str_or(body_of(req), "device_id", "pc");
        // Built only from the host and the device id, with nothing stored, so the same device gets
        // the same link each time.
        return json(200, {{"link", base_of(req) + "/p/" + core::percent_encode(device)}});
    });

    // ---- the AI gateway: the account's token is the key, and the account pays ----

    host.set_gateway_check([&a](const httplib::Request& req) -> std::optional<Scripted> {
        // The gateway's errors are nested under "error" with a message and a type, unlike the
        // detail shape of the account routes.
        const auto openai_error = [](int status, std::string_view message) {
            return json(status, {{"error", {{"message", message}, {"type", "gateway_error"}}}});
        };
        // The HUD opens a live call with the short-lived key the gateway handed out for it.
        if (req.path.ends_with("/realtime/calls")) return std::nullopt;
        if (!a.holder(req.get_header_value("Authorization")))
            return openai_error(401, "Invalid or expired ZARN session.");
        std::lock_guard lock(a.mutex_);
        // The switch is tested before the balance, so a gateway that is off answers 403 even when
        // the balance is low. A missing switch counts as off.
        if (!a.gateway_.value("proxy", false))
            return openai_error(403, "The ZARN AI gateway is off for this account.");
        if (core::str_or(a.gateway_, "block") == "low_balance")
            return openai_error(402, "Your ZARN wallet balance is low.");
        // Reached only after the checks have passed, so refused calls cost nothing. Only chat
        // completions add to the totals that ai_status reports: two chats bring today_inr from 0
        // to 0.70.
        if (req.path.ends_with("/chat/completions"))
            for (const char* key : {"today_inr", "month_inr"})
                a.gateway_[key] = a.gateway_.value(key, 0.0) + CHAT_CHARGE_INR;
        return std::nullopt;
    });
}

}  // namespace sim
