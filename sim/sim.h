// The outside world in one local HTTP server: tests script its answers and read back what the
// assistant sent; with nothing scripted it answers like the real services would, so the demo
// runs without the internet.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the simulator.
struct Recorded {
    std::string method, path;  // path without the query string
    Headers headers;           // as the client sent them, sorted by name
    std::string body;          // raw bytes, multipart bodies included

    // The first header of that name, any case; empty when absent.
    std::string header(std::string_view name) const;
};

// One answer of an endpoint, served as given: any status, any body (broken JSON too).
struct Scripted {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    double delay_s = 0;   // wall-clock seconds before the answer goes out
    double spread_s = 0;  // the body goes out in twenty parts spread over these seconds
};

class Host;
class Vaults;

// One message of a simulated chat. A message without text stands for a photo or a sticker: its
// element is there, with no visible text.
struct WaMessage {
    std::string text;
    std::string who;   // the sender as the message's metadata names it
    std::string when;  // "HH:MM, DD/MM/YYYY"
    bool me = false;
    std::string id;  // the page's data-id, unique in the simulator
};

// WhatsApp Web as its look-alike page (/wa/) shows it: the chats in list order, the page's
// state, and what the composer sent. The page reads it through /wa/state and changes it through
// /wa/open and /wa/send; tests change it directly. Thread-safe.
class WhatsApp {
  public:
    // How a chat row labels its unread count: English ("3 unread messages"), the two Hindi
    // forms, or a row marked unread without a number.
    enum class Label { english, hindi, hindi_unread, marked };

    // The demo chats (a few contacts and a family group with something new).
    WhatsApp();
    // No chats, the page ready, sends going through, nothing sent.
    void clear();
    // listed false: not among the rows the list shows until it is searched for. opens false: a
    // click on its row opens nothing.
    void add_chat(std::string_view name, bool group = false, bool listed = true, bool opens = true);
    // A message from the other side raises the chat's unread count. An empty text is a message
    // without visible text. Adds the chat when it is missing.
    void add_incoming(std::string_view chat, std::string_view text, std::string_view who = {});
    void add_outgoing(std::string_view chat, std::string_view text);
    void set_label(std::string_view chat, Label label);
    // The open chat's header shows this title instead of the chat's own (a page that changed
    // under the driver); empty: its own again.
    void set_header(std::string_view chat, std::string_view shown);
    // "ready", "qr" or "loading"; a loading page turns ready after ready_after_s when that is
    // not negative.
    void set_state(std::string_view state, double ready_after_s = -1);
    // While dropping, an Enter in the composer empties it and nothing is sent or shown.
    void drop_sends(bool drop);
    // Runs on the simulator's thread when the composer sends, before the message shows.
    void on_send(std::function<void()> hook);
    // What the composer sent, in order: {chat, text}.
    std::vector<std::pair<std::string, std::string>> sent() const;
    std::vector<WaMessage> messages(std::string_view chat) const;

  private:
    friend void add_whatsapp(Host& host, WhatsApp& wa);
    struct Chat {
        std::string name;
        bool group = false, listed = true, opens = true;
        int unread = 0;
        std::string header;
        Label label = Label::english;
        std::vector<WaMessage> messages;
    };
    Chat& chat(std::string_view name);  // under mutex_; added when missing
    std::string next_id();              // under mutex_
    std::string state() const;          // under mutex_
    core::Json view(long long seen) const;
    void open(std::string_view name);
    bool send(std::string_view name, std::string_view text);

    mutable std::mutex mutex_;
    std::vector<Chat> chats_;
    std::string state_ = "ready";
    double ready_at_ = -1;
    bool drop_ = false;
    std::function<void()> on_send_;
    std::vector<std::pair<std::string, std::string>> sent_;
    long long version_ = 1;
    long long next_message_ = 0;
};

// The account service's world: the demo account and the accounts made by code sign-in, the
// tokens handed out, the AI gateway's switch and charges, the team's jobs, what was metered and
// uploaded. The endpoints read and change it; tests change it directly. Thread-safe.
class Accounts {
  public:
    static constexpr std::string_view DEMO_EMAIL = "demo@zarn.test";
    static constexpr std::string_view DEMO_PASSWORD = "demo-pass-2026";
    // What a premium report costs, in rupees.
    static constexpr double REPORT_PRICE = 299;
    // The e-mail code the brand site "sends" to every address.
    static constexpr std::string_view CODE = "246810";

    // The demo account, from the sample data built into the simulator.
    Accounts();

    // A fresh token for an existing account, as a sign-in gives; empty for an unknown e-mail.
    std::string sign_in(std::string_view email = DEMO_EMAIL);
    // Every token handed out so far answers 401 from now on.
    void revoke_tokens();
    // Fields laid over the gateway status: proxy, block, today_inr, month_inr, model, voice.
    void set_gateway(const core::Json& fields);
    core::Json gateway() const;
    void set_wallet(double real, double bonus, std::string_view email = DEMO_EMAIL);
    // How long a sent code stays good (600 s unless changed).
    void set_code_lifetime(double seconds);
    // A job of the server-side team that finished (or failed) just now, for that account.
    void finish_job(std::string_view agent, std::string_view status, std::string_view note = {},
                    std::string_view email = DEMO_EMAIL);
    // Charts still building finish this many seconds after the account's first request that
    // found them building, each with a team notice; never when not set.
    void set_chart_build_seconds(double seconds);
    // The member's chart data is rebuilt: its data_version changes.
    void rebuild(long long member_id);
    // Fields laid over a member as they stand (data_status, data_version, parts...).
    void update_member(long long member_id, const core::Json& fields);

    core::Json prefs(std::string_view email = DEMO_EMAIL) const;
    core::Json metered() const;         // every usage item received, in order
    std::string uploaded_logs() const;  // every log byte received, in order
    core::Json gaps() const;            // every open question reported, in order

  private:
    friend void add_account_service(Host& host, Accounts& accounts);
    friend void add_vault_service(Host& host, Accounts& accounts, Vaults& vaults);
    // The account a request's bearer token belongs to (its e-mail); nullopt when none.
    std::optional<std::string> holder(const std::string& authorization) const;
    std::string stamp();  // a strictly increasing ISO time stamp
    // Under mutex_: the members of that account found building start their clock, and those
    // whose time has come are built.
    void build_due_locked(const std::string& email);

    mutable std::mutex mutex_;
    core::Json users_;                       // e-mail → {user, password, wallet, prefs, members}
    core::Json places_;                      // [{name, lat, lon, tz}]
    core::Json gateway_;                     // the gateway status every account gets
    core::Json jobs_ = core::Json::array();  // each with the e-mail of its account
    double build_s_ = -1;
    std::map<long long, double> building_since_;  // member id → when first found building
    core::Json built_model_;  // the chart data every finished build is made from
    core::Json metered_ = core::Json::array();
    core::Json gaps_ = core::Json::array();
    std::string logs_;
    std::map<std::string, std::string, std::less<>> tokens_;  // token → e-mail
    std::map<std::string, double, std::less<>> codes_;        // e-mail → code expiry
    double code_lifetime_ = 600;
    double last_stamp_ = 0;
    long long next_id_ = 1;
};

// The account's memory vault: numbered versions of stored files with their SHA-256, pushes
// staged under a sync id and committed whole, and the memory mode, per account. Tests read it
// and play the other devices of the account through it. Thread-safe.
class Vaults {
  public:
    using Files = std::vector<std::pair<std::string, std::string>>;  // name → stored bytes

    // The newest version (0: nothing pushed yet) and its files, in upload order.
    long long version(std::string_view email = Accounts::DEMO_EMAIL) const;
    std::optional<std::string> file(std::string_view name,
                                    std::string_view email = Accounts::DEMO_EMAIL) const;
    std::string mode(std::string_view email = Accounts::DEMO_EMAIL) const;
    // Another device of the account pushes: a new version with these files, the newest
    // version's other files carried over. Answers the new version.
    long long push_from_other_device(const Files& files,
                                     std::string_view email = Accounts::DEMO_EMAIL);
    // One byte of the newest version's stored file changes; its recorded digest does not.
    void damage(std::string_view name, std::string_view email = Accounts::DEMO_EMAIL);

  private:
    friend void add_vault_service(Host& host, Accounts& accounts, Vaults& vaults);
    struct Version {
        long long number = 0;
        Files files;
        std::map<std::string, std::string, std::less<>> digests;
    };
    struct Account {
        std::vector<Version> versions;
        std::string mode = "local";
    };
    struct Staged {
        std::string email;
        long long base = 0;
        Files files;
    };
    long long commit_locked(Account& account, Files files);
    long long newest_locked(std::string_view email) const;

    mutable std::mutex mutex_;
    std::map<std::string, Account, std::less<>> accounts_;
    std::map<std::string, Staged, std::less<>> staged_;
};

// The Telegram Bot API's world: two bots by token, the updates tests script (as the users of
// those bots would send them), and everything the assistant did with them. Thread-safe.
class TelegramBots {
  public:
    static constexpr std::string_view TOKEN = "123456789:AAsimulatedBotToken_for-tamvo-tests";
    static constexpr std::string_view BOT = "tamvo_sim_bot";
    static constexpr std::string_view OTHER_TOKEN = "987654321:AAsecondSimulatedBot_for-tamvo-x";
    static constexpr std::string_view OTHER_BOT = "tamvo_other_bot";

    TelegramBots();

    // A text from a chat (chat_type "private", "group", "supergroup"); its update_id.
    long long send_text(long long chat_id, std::string_view text,
                        std::string_view chat_type = "private", std::string_view token = TOKEN);
    // A voice note; an empty mime leaves mime_type out, as some clients do.
    long long send_voice(long long chat_id, std::string audio, std::string_view mime,
                         std::string_view token = TOKEN);
    // A press on a button of message_id in the chat.
    long long press(long long chat_id, long long message_id, std::string_view data,
                    std::string_view token = TOKEN);

    // What the bot sent: each sendMessage's parameters with the message_id it got, in order.
    std::vector<core::Json> sent(std::string_view token = TOKEN) const;
    // Waits up to seconds (real time) until at least n were sent; then the list as it is.
    std::vector<core::Json> wait_sent(size_t n, double seconds,
                                      std::string_view token = TOKEN) const;
    // The editMessageReplyMarkup and answerCallbackQuery parameters, in order.
    std::vector<core::Json> edits(std::string_view token = TOKEN) const;
    std::vector<core::Json> answered(std::string_view token = TOKEN) const;
    // The offsets of every getUpdates, in order (null when none was given).
    std::vector<core::Json> poll_offsets(std::string_view token = TOKEN) const;

    // Ends every open long poll and takes none any more (the simulator is going).
    void stop();

  private:
    friend void add_telegram_service(Host& host, TelegramBots& bots);
    struct Bot {
        std::string username;
        std::vector<core::Json> updates;  // all scripted, in order
        std::vector<core::Json> sent, edits, answered, offsets;
        // Every text in and out, in order, as {chat, from: "me" or "bot", text, buttons}.
        std::vector<core::Json> transcript;
        std::map<std::string, std::string, std::less<>> files;  // file_id → bytes
        long long next_message = 100;
        // Each bot numbers its own updates, as the service does: a new bot starts low again.
        long long next_update = 1;
    };
    long long push(std::string_view token, core::Json update);
    Bot& bot(std::string_view token);
    const Bot& bot(std::string_view token) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Bot, std::less<>> bots_;
    long long next_file_ = 1;
    bool stopped_ = false;
};

// The maker's update document (/download/version.json) and the installer it offers. By default
// a newer version (DEMO_VERSION) with short notes and a small installer whose digest and size
// the document gives. Thread-safe.
class Updates {
  public:
    static constexpr std::string_view DEMO_VERSION = "0.6.0";

    Updates();
    // The installer served from now on; the document's sha256 and size follow it.
    void set_installer(std::string bytes);
    // Fields laid over the document (version, notes, url, sha256, size); a null value leaves
    // that field out. A url of "" is the simulator's own installer address again.
    void set_document(const core::Json& fields);
    // While damaged, the installer's bytes arrive with one byte changed; the digest stays.
    void damage(bool on);
    // The installer's bytes spread over this many seconds (0: at once), for a moving progress.
    // A document asked for with ?slow=S offers an installer address that is slow the same way.
    void slow(double seconds);
    // What each document request carried, in order: {t (the query's value, null when absent),
    // user_agent}.
    std::vector<core::Json> seen() const;

  private:
    friend void add_update_service(Host& host, Updates& updates);
    core::Json document(const std::string& base) const;

    mutable std::mutex mutex_;
    core::Json overrides_ = core::Json::object();
    std::shared_ptr<const std::string> installer_;
    std::string sha256_;
    bool damaged_ = false;
    double slow_s_ = 0;
    std::vector<core::Json> seen_;
};

class Simulator {
  public:
    // Binds 127.0.0.1 on that port (0: an ephemeral one) and serves each request on a thread
    // of its own. Throws std::runtime_error when the port cannot be bound.
    explicit Simulator(int port = 0);
    // Stops, cuts every pending delay short and joins every thread.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Scripted answers, first in first out per endpoint. Endpoints of the AI service: "chat",
    // "transcriptions", "speech", "client_secrets", "realtime_calls" and its CORS "preflight"; of
    // the brand site: "auth_login", "auth_send_code", "auth_resend_code", "auth_verify_code"; of
    // the account service: "me", "family", "family_add", "family_delete", "member_data", "pair",
    // "jobs", "places", "place_tz", "gaps", "logs", "usage", "ai_status", "oai_status", "prefs",
    // "prefs_put", "reports", "vault_begin", "vault_upload", "vault_commit", "vault_manifest",
    // "vault_file", "mode"; of the public web services: "web_search" (RSS search, and without
    // format=rss the search page a browser shows), "html_search" (HTML search page), "news" (news
    // feeds, topic and front page), "geocoding", "forecast", "web_page" (any page under /pages/),
    // "site" (the pages under /site/ that a real browser runs: article, growing, form, hidden,
    // buttons); "whatsapp" (the WhatsApp Web page /wa/, its state, open and send calls); of the
    // Telegram Bot API: "tg_getMe", "tg_getUpdates", "tg_sendMessage",
    // "tg_editMessageReplyMarkup", "tg_answerCallbackQuery", "tg_getFile", "tg_file" (a file's
    // download) and "tg_phone" (the demo's phone page, /telegram/); of the tunnel tool's release
    // host: "tunnel_release"; of the maker's download site: "update_document" and
    // "update_installer"; and "health", and "unknown" for every path no service serves. A
    // request the real service would refuse (no bearer key, a body that is no JSON...) is refused
    // before a scripted answer is taken. Throws std::invalid_argument for an endpoint that does
    // not exist.
    void queue(std::string_view endpoint, Scripted answer);
    // A 200 chat completion whose first choice's message is `message`; finish_reason
    // "tool_calls" when it has tool calls, else "stop"; `usage` included when not null.
    void queue_chat_message(core::Json message, core::Json usage = nullptr);

    // Every request of that endpoint (all of them when empty), in order of arrival.
    std::vector<Recorded> requests(std::string_view endpoint = {}) const;
    // Drops queued answers and recorded requests.
    void clear();

    Accounts& accounts() { return *accounts_; }
    WhatsApp& whatsapp() { return *whatsapp_; }
    Vaults& vaults() { return *vaults_; }
    TelegramBots& telegram() { return *telegram_; }
    Updates& updates() { return *updates_; }

  private:
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<WhatsApp> whatsapp_;
    std::unique_ptr<Vaults> vaults_;
    std::unique_ptr<TelegramBots> telegram_;
    std::unique_ptr<Updates> updates_;
    std::unique_ptr<Host> host_;
};

// How long the demo model takes over each step of an agent of the team (0 unless set), so that
// a HUD watching the team sees every step arrive. The tamvo-sim program sets it for the demo.
void pace_agents(double seconds);

// One part of a multipart/form-data body.
struct FormPart {
    std::string name, filename, content_type;  // from the part's headers; empty when absent
    Headers headers;                           // every header of the part, in order
    std::string data;
};

// The parts of a multipart/form-data body in order, with the boundary taken from the request's
// Content-Type. nullopt when the type is not multipart/form-data with a boundary, or the body
// is malformed (no closing delimiter, a part without a form-data name...).
std::optional<std::vector<FormPart>> form_parts(std::string_view content_type,
                                                std::string_view body);

}  // namespace sim
