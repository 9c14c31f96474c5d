// The one client of the ZARN account service: this PC's account state (kept sealed in
// secret.bin), sign-in through the brand site, and every service call. One object per process,
// shared by the HUD's request threads and the background loops. Every failure of the service
// is a core::CloudError whose status the callers decide by.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"

namespace cloud {

namespace fs = std::filesystem;
using core::CloudError;
using core::Json;

extern const std::string USER_AGENT;

// A family member to add; absent optional fields are sent as null.
struct NewMember {
    std::string name, dob, relation = "self";
    Json birth_time = nullptr, birth_place = nullptr, birth_lat = nullptr, birth_lon = nullptr,
         tz = nullptr;
};

class Client {
  public:
    // Makes the folder and its family cache, loads the secret store (anything unreadable reads
    // as empty) and gives this PC an id when it has none. The service addresses are read now.
    explicit Client(fs::path folder);

    const fs::path& folder() const { return folder_; }
    const std::string& api_base() const { return api_base_; }
    const std::string& brand_base() const { return brand_base_; }

    // One authenticated call; path starts with "/" and may carry a query. body is sent as JSON
    // unless raw is given. An octet-stream answer comes back as a binary Json value.
    Json api(std::string_view method, std::string_view path, const Json& body = nullptr,
             std::optional<std::string_view> raw = std::nullopt, double timeout = 60);

    // Who is signed in, read in one step: the token goes with the user it belongs to.
    struct Session {
        std::string token;
        Json user;  // an empty object when signed out
    };
    Session session() const;
    // The same call as that session, whoever is signed in by the time it is sent (work that
    // belongs to one account never goes out with the next one's token).
    Json api_as(const Session& as, std::string_view method, std::string_view path,
                const Json& body = nullptr, std::optional<std::string_view> raw = std::nullopt,
                double timeout = 60);

    // Sign-in. Each returns the stored user {id, name, email} (verify_code: {user, new_user}).
    // An answer without the account's id (a number, or text that is not empty) is refused with
    // status 502 and changes nothing: everything of an account is kept by that id.
    Json login(std::string_view email, std::string_view password);
    Json send_code(std::string_view email);
    Json resend_code(std::string_view email);
    Json verify_code(std::string_view email, std::string_view code);
    // Forgets the token and the user; the device id and the vault fields stay.
    void logout();
    // logout(), only while token is still the one signed in: a refusal of an older sign-in
    // never signs out the one made since. True when it signed out.
    bool logout_if(std::string_view token);
    // Runs after every change of the account on this PC (a sign-out, any sign-in) with the user
    // signed in now (an empty object after a sign-out): on the thread that changed it, outside
    // the client's lock.
    void set_account_hook(std::function<void(const Json& user)> hook);
    // Runs before every call to the service or the brand site, with its method and address;
    // what it throws passes on. Lets tests play a fault inside Tamvo on the way out.
    using CallHook = std::function<void(std::string_view method, std::string_view url)>;
    void set_call_hook(CallHook hook);
    bool logged_in() const;
    Json me();

    // The secret store's fields.
    std::string device_id() const;
    std::string token() const;
    Json user() const;                        // an empty object when signed out
    Json secret(std::string_view key) const;  // null when absent
    // Sets (or with null removes) one field and saves the store.
    void set_secret(std::string_view key, Json value);

    // Service calls.
    Json family();
    Json add_member(const NewMember& m);
    Json remove_member(long long mid);
    // The part's data, from the signed-in account's cache when it holds the asked version (any
    // version when none is asked for), else from the service.
    Json member_data(long long mid, std::string_view part = "brief", const Json& version = nullptr);
    Json pair(long long a, long long b);
    Json places(std::string_view q);
    Json place_tz(double lat, double lon);
    Json report_gap(std::string_view question, const Json& mid = nullptr);
    // The jobs finished since the last poll (nothing on the first poll: old news). Refreshes
    // the member cache after a finished orion job.
    Json poll_jobs();
    // Sends the log's next whole lines (at most 4 MiB) and answers the service's saved count.
    long long upload_logs(const fs::path& log_path);
    Json usage(const Json& items, std::string_view mode = "local", bool proxy = false);
    Json ai_status();
    Json reports();
    Json report_quote(long long mid);
    Json report_buy(long long mid, std::string_view lang, std::string_view idem);
    // Saves a PDF from the brand site under path (through path.part); answers the byte count.
    long long download(const std::string& url, const fs::path& path);

    // The cache file of one member's part, in the signed-in account's own folder (readable by
    // this user only). Throws CloudError 401 while signed out: no account's data is read then.
    fs::path cache_file(long long mid, std::string_view part) const;

  private:
    // fetch, with a failed connection as CloudError status 0.
    static core::HttpResponse send(const core::HttpRequest& req);
    // token: nullptr for a call without sign-in; an empty one is refused before sending.
    Json request(std::string_view method, const std::string& url, const Json& body,
                 std::optional<std::string_view> raw, double timeout, const std::string* token);
    Json brand(std::string_view path, const Json& body);
    Json sign_in(const Json& token, const Json& user);
    void save_locked();
    // The signed-in account's member-data folder inside the private family folder.
    fs::path account_folder() const;
    // The account changed: the job cursor starts again and the hook runs.
    void changed(const Json& user);

    fs::path folder_;
    std::string api_base_, brand_base_;
    mutable std::mutex mutex_;  // the secret record, the job cursor and the hooks
    Json secret_ = Json::object();
    std::optional<std::string> job_cursor_;
    std::function<void(const Json& user)> account_hook_;
    CallHook call_hook_;
};

}  // namespace cloud
