/*
 * Holds the account of this PC and makes the HTTP calls to the account and brand services. The
 * token, user, device id and other entries live in secret_, which is guarded by mutex_ and written
 * to a protected file on each change. Every call ends in request(): api() adds the stored token,
 * while brand() posts without one and narrows the error statuses. Password and code logins both go
 * through brand() to sign_in(), which stores the result and then calls changed(). Hooks are copied
 * under the lock and run after it is released.
 */
#include "cloud/client.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/clock.h"
#include "core/files.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/platform.h"

namespace cloud {

const std::string USER_AGENT = "TamvoDesktop/0.1 (com.zarnvid.tamvo; Windows)";

namespace {

constexpr std::string_view SIGN_IN_FIRST = "Please log in with your ZARN account.";
constexpr std::string_view PROTECT_FAILED = "Windows could not protect/unprotect the local secret.";

// Paths are appended with their own leading slash, so the base must not end in one.
std::string without_trailing_slash(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The last resort when the body of a failed answer holds no message; a status not listed, such as
// 418, gives "HTTP Error 418".
std::string reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "HTTP Error " + std::to_string(status);
    }
}

// The service's own words for a failure: the first non-empty of detail, error, message.
std::string failure_text(const core::HttpResponse& res) {
    if (const auto body = core::parse_json(res.body); body && body->is_object()) {
        for (const char* key : {"detail", "error", "message"}) {
            const auto it = body->find(key);
            if (it == body->end() || it->is_null()) continue;
            // A value that is not a string, such as a list of field errors, is shown as JSON. An
            // empty string moves on to the next key, so an empty detail beside a filled error
            // gives the error.
            std::string text = it->is_string() ? it->get<std::string>() : core::dump(*it);
            if (!text.empty()) return text;
        }
    }
    return reason_phrase(res.status);
}

// Only these three fields reach the file, whatever else the service sends; a user that is not an
// object gives an empty one.
Json stored_user(const Json& user) {
    Json kept = Json::object();
    for (const char* key : {"id", "name", "email"})
        if (user.is_object() && user.contains(key)) kept[key] = user[key];
    return kept;
}

// Readable by this user only, whatever the process's umask.
Json load_secret(const fs::path& file) {
    // A file that is missing, cannot be unprotected or does not hold a JSON object reads as empty.
    // The constructor then makes a new device id, and the user counts as logged out.
    const auto sealed = core::read_file(file);
    if (!sealed) return Json::object();
    const auto plain = platform::unprotect_secret(*sealed);
    if (!plain) return Json::object();
    return core::parse_object(*plain).value_or(Json::object());
}

}  // namespace

Client::Client(fs::path folder)
    : folder_(std::move(folder)),
      api_base_(without_trailing_slash(core::host("account"))),
      brand_base_(without_trailing_slash(core::host("brand"))) {
    platform::make_private_folder(folder_ / "family");
    // Member data cached before it was kept per account belongs to no one known: dropped.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_ / "family", ec))
        if (!core::utf8_of_path(entry.path().filename()).starts_with("account-"))
            fs::remove_all(entry, ec);
    secret_ = load_secret(folder_ / "secret.bin");
    if (core::str_or(secret_, "device_id").empty()) {
        std::lock_guard lock(mutex_);
        secret_["device_id"] = "pc-" + core::token_hex(4);
        // The store must never block the start: the id is saved again with the next change.
        try {
            save_locked();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Tamvo] This PC's id could not be saved in %s: %s\n",
                         core::printable(core::utf8_of_path(folder_ / "secret.bin")).c_str(),
                         core::printable(e.what()).c_str());
        }
    }
}

// The caller must hold mutex_, as this reads secret_ without locking. Only a failure to protect
// the data becomes a CloudError with status 0; errors from the folder or the write pass through
// unchanged. Callers change secret_ first, so after a failed write the change is still in memory
// and goes out with the next save that succeeds.
void Client::save_locked() {
    std::string sealed;
    try {
        sealed = platform::protect_secret(core::dump_ascii(secret_));
    } catch (const std::exception&) {
        throw CloudError(std::string(PROTECT_FAILED), 0);
    }
    fs::create_directories(folder_);
    platform::write_atomic(folder_ / "secret.bin", sealed, true);
}

std::string Client::device_id() const {
    std::lock_guard lock(mutex_);
    return core::str_or(secret_, "device_id");
}

std::string Client::token() const {
    std::lock_guard lock(mutex_);
    return core::str_or(secret_, "token");
}

// Tells only that a token is stored; the server is not asked whether it still accepts it.
bool Client::logged_in() const {
    return !token().empty();
}

// Returns a copy, made while the lock is still held.
Json Client::user() const {
    std::lock_guard lock(mutex_);
    const Json& u = core::get_obj(secret_, "user");
    return u.is_object() ? u : Json::object();
}

// An absent key reads as null, which matches set_secret(), where storing null removes the key.
Json Client::secret(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = secret_.find(key);
    return it == secret_.end() ? Json() : *it;
}

void Client::set_secret(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    if (value.is_null())
        secret_.erase(std::string(key));
    else
        secret_[std::string(key)] = std::move(value);
    save_locked();
}

core::HttpResponse Client::send(const core::HttpRequest& req) {
    try {
        return core::fetch(req);
    } catch (const core::TransportError& e) {
        // No connection made: status 0. A time-out while waiting for the answer stays as it is.
        if (e.kind == core::TransportError::Kind::connect)
            throw CloudError("No internet or server not reachable (" + std::string(e.what()) + ").",
                             0);
        throw;
    }
}

// raw wins over body when both are given, and a null body sends none. A null token pointer means a
// call without authorization, while a pointer to an empty token means that nobody is logged in and
// the call fails.
Json Client::request(std::string_view method, const std::string& url, const Json& body,
                     std::optional<std::string_view> raw, double timeout,
                     const std::string* token) {
    core::HttpRequest req;
    req.method = std::string(method);
    req.url = url;
    req.timeout = core::scaled(timeout);
    // Connecting gets at most 10 of the total, before scaling: a timeout of 60 leaves 10 for it, a
    // timeout of 5 leaves 5.
    req.connect_timeout = std::min(req.timeout, core::scaled(10));
    req.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
    if (raw) {
        req.body = std::string(*raw);
        req.headers.emplace_back("Content-Type", "application/octet-stream");
    } else if (!body.is_null()) {
        req.body = core::dump_ascii(body);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (token) {
        // Fails before anything is sent, with the status a server would give for a missing login.
        if (token->empty()) throw CloudError(std::string(SIGN_IN_FIRST), 401);
        req.headers.emplace_back("Authorization", "Bearer " + *token);
    }

    CallHook hook;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the hook runs without mutex_ held and may itself call methods that lock
        // it. An exception from the hook stops the request before it is sent.
        hook = call_hook_;
    }
    if (hook) hook(req.method, req.url);
    const core::HttpResponse res = send(req);
    if (res.status >= 400) throw CloudError(failure_text(res), res.status);
    // Tested before the empty-body case, so an empty download is still a binary value and not an
    // object. The prefix match allows parameters after the type.
    if (core::lower_ascii(res.header("Content-Type")).starts_with("application/octet-stream"))
        return Json::binary(std::vector<std::uint8_t>(res.body.begin(), res.body.end()));
    // An answer without a body, such as a 204, becomes an empty object, so that callers can look
    // up keys in it.
    if (core::trim_view(res.body).empty()) return Json::object();
    auto answer = core::parse_json(res.body);
    if (!answer) throw CloudError("The ZARN server sent an answer that is not JSON.", 502);
    return std::move(*answer);
}

Json Client::api(std::string_view method, std::string_view path, const Json& body,
                 std::optional<std::string_view> raw, double timeout) {
    return api_as(session(), method, path, body, raw, timeout);
}

// Takes token and user under one lock so that they belong together; separate calls to token() and
// user() could have a sign-in or logout fall between them.
Client::Session Client::session() const {
    std::lock_guard lock(mutex_);
    const Json& u = core::get_obj(secret_, "user");
    return Session{core::str_or(secret_, "token"), u.is_object() ? u : Json::object()};
}

// Uses the token in the session given, not the one stored now, so work begun for one account goes
// on as that account after a switch.
Json Client::api_as(const Session& as, std::string_view method, std::string_view path,
                    const Json& body, std::optional<std::string_view> raw, double timeout) {
    return request(method, api_base_ + std::string(path), body, raw, timeout, &as.token);
}

Json Client::brand(std::string_view path, const Json& body) {
    Json answer;
    try {
        answer = request("POST", brand_base_ + std::string(path), body, std::nullopt, 60, nullptr);
    } catch (const CloudError& e) {
        // A 401 on the HUD's own API would make the phone show its PIN lock.
        throw CloudError(e.what(), e.status == 429 || e.status == 0 ? e.status : 400);
    }
    // A status below 400 is not enough: the answer must be an object whose success is true.
    // Otherwise its error text, or a general one, is thrown.
    if (!answer.is_object() || core::get_bool(answer, "success") != true) {
        const std::string error = core::str_or(answer, "error");
        throw CloudError(error.empty() ? "Something went wrong. Please try again." : error, 400);
    }
    return answer;
}

void Client::set_account_hook(std::function<void(const Json& user)> hook) {
    std::lock_guard lock(mutex_);
    account_hook_ = std::move(hook);
}

void Client::set_call_hook(CallHook hook) {
    std::lock_guard lock(mutex_);
    call_hook_ = std::move(hook);
}

// Must be called without mutex_ held, as it takes the lock itself. The job cursor is cleared
// before the hook hears of the new account, so the hook already finds it reset.
void Client::changed(const Json& user) {
    std::function<void(const Json&)> hook;
    {
        std::lock_guard lock(mutex_);
        job_cursor_.reset();
        hook = account_hook_;
    }
    if (hook) hook(user);
}

Json Client::sign_in(const Json& token, const Json& user) {
    const Json id = user.is_object() ? user.value("id", Json()) : Json();
    // Checked before anything is stored, so an answer without a usable id leaves the earlier login
    // untouched. The ids 42 and "a7" pass; null, an empty string and 4.2 do not.
    if (!(id.is_number_integer() || (id.is_string() && !id.get<std::string>().empty())))
        throw CloudError("The ZARN server did not say which account this is. Please try again.",
                         502);
    Json stored;
    {
        std::lock_guard lock(mutex_);
        secret_["token"] = token.is_string() ? token : Json("");
        secret_["user"] = stored_user(user);
        save_locked();
        // Copied under the lock, so the hook and the caller get exactly what was saved, even if
        // another thread changes the account right after.
        stored = secret_["user"];
    }
    changed(stored);
    return stored;
}

Json Client::login(std::string_view email, std::string_view password) {
    if (email.empty() || password.empty()) throw CloudError("Enter your email and password.", 400);
    Json answer;
    try {
        answer = brand("/api/auth/login", Json{{"email", email}, {"password", password}});
    } catch (const CloudError& e) {
        // brand() throws only 0, 429 or 400. The first two keep their own message, since a missing
        // connection or a rate limit says nothing about the password.
        if (e.status != 400) throw;
        throw CloudError(
            "Email or password is incorrect. If you sign in with a code by e-mail, choose "
            "\"E-mail code\" and then \"Send code\".",
            400);
    }
    // Stands outside the try block, so an error from sign_in() is not reworded as a wrong
    // password.
    return sign_in(answer.value("token", Json()), answer.value("user", Json()));
}

namespace {

// A missing or zero value becomes 600; 300 stays 300.
long long expires_in(const Json& answer) {
    const long long s = core::get_int(answer, "expires_in").value_or(0);
    return s == 0 ? 600 : s;
}

bool new_user(const Json& answer) {
    const auto it = answer.find("is_new_user");
    if (it == answer.end()) return false;
    // Any truthy value counts, as the service may send 1 or "true".
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    // Null, arrays and objects get this far: null counts as false, the others as true when they
    // hold something.
    return !it->is_null() && !it->empty();
}

}  // namespace

// Stores nothing; the login is completed by verify_code().
Json Client::send_code(std::string_view email) {
    const Json answer = brand("/api/auth/send-login-otp", Json{{"email", email}});
    return Json{{"sent", true}, {"new_user", new_user(answer)}, {"expires_in", expires_in(answer)}};
}

Json Client::resend_code(std::string_view email) {
    const Json answer = brand("/api/auth/resend-login-otp", Json{{"email", email}});
    return Json{{"sent", true}, {"expires_in", expires_in(answer)}};
}

Json Client::verify_code(std::string_view email, std::string_view code) {
    const Json answer =
        brand("/api/auth/verify-login-otp", Json{{"email", email}, {"otp_code", code}});
    // This endpoint names the token session_token, where the password login reads token.
    Json user = sign_in(answer.value("session_token", Json()), answer.value("user", Json()));
    return Json{{"user", std::move(user)}, {"new_user", new_user(answer)}};
}

// Works on this PC only and sends nothing to the server. The device id and other entries in
// secret_ stay. The inner block releases the lock before changed() takes it again.
void Client::logout() {
    {
        std::lock_guard lock(mutex_);
        secret_.erase("token");
        secret_.erase("user");
        save_locked();
    }
    changed(Json::object());
}

// Logs out only if the given token is still the stored one. If a call made with token A fails
// after the user has signed in again with token B, the two differ and the new login stays.
// Comparing and erasing under one lock leaves no gap for a sign-in between them.
bool Client::logout_if(std::string_view token) {
    {
        std::lock_guard lock(mutex_);
        if (token.empty() || core::str_or(secret_, "token") != token) return false;
        secret_.erase("token");
        secret_.erase("user");
        save_locked();
    }
    changed(Json::object());
    return true;
}

Json Client::me() {
    return api("GET", "/api/me");
}

}  // namespace cloud
