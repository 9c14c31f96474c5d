// What every simulated service shares: the HTTP server, the scripted answers and the record of
// requests. A service is a function that adds its endpoints to the host.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace sim {

struct Endpoint {
    std::string key;  // the name tests queue answers under
    // The refusal the real service gives whatever is scripted; nullopt lets the request through.
    // Empty: every request goes through.
    std::function<std::optional<Scripted>(const httplib::Request&)> check;
    // The answer when nothing is queued.
    std::function<Scripted(const httplib::Request&)> answer;
    // Sent with every answer, whichever of the three it is (a browser's CORS headers).
    Headers headers = {};
};

// Binds on construction; the services add their routes; start() adds the health check and the
// catch-all for unknown paths, then serves.
class Host {
  public:
    explicit Host(int port);
    ~Host();

    // method: GET, POST, PUT, DELETE or OPTIONS; path: an exact path or a regular expression
    // over it. Routes are tried in the order they were added.
    void route(std::string_view method, const std::string& path, Endpoint endpoint);
    // Starts serving; routes added later are never reached.
    void start();

    // The account gateway's own refusal, asked before any AI endpoint under /api/oai/v1/.
    void set_gateway_check(std::function<std::optional<Scripted>(const httplib::Request&)> check) {
        gateway_check_ = std::move(check);
    }

    void queue(std::string_view key, Scripted answer);
    std::vector<Recorded> requests(std::string_view key) const;
    void clear();

    int port() const { return port_; }

  private:
    void serve(const Endpoint& endpoint, const httplib::Request& req, httplib::Response& res);
    std::optional<Scripted> take(const std::string& key);
    void record(const std::string& key, const httplib::Request& req);
    void pause(double seconds);

    httplib::Server server_;
    std::function<std::optional<Scripted>(const httplib::Request&)> gateway_check_;
    int port_ = 0;
    std::thread listener_;
    std::atomic<bool> listen_returned_ = false;

    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> keys_;
    std::map<std::string, std::deque<Scripted>, std::less<>> queued_;
    std::vector<std::pair<std::string, Recorded>> recorded_;
    bool stopping_ = false;
    std::condition_variable stopped_;
};

// The demo model's message for a chat request with nothing queued (model.cpp). web: the
// simulator's own address, whose pages stand in for the web an agent reads.
core::Json model_reply(const core::Json& request, std::string_view web = {});
// True for a conversation of an agent of the team (model.cpp).
bool agent_conversation(const core::Json& request);
// The text in the script a rewrite instruction asks for, where the demo model can (script.cpp).
std::string rewrite_script(std::string_view instruction, std::string_view text);

// The services, each in its own file.
void add_ai_service(Host& host);
void add_web_services(Host& host);
void add_site_pages(Host& host);
void add_account_service(Host& host, Accounts& accounts);
void add_whatsapp(Host& host, WhatsApp& wa);
void add_vault_service(Host& host, Accounts& accounts, Vaults& vaults);
void add_telegram_service(Host& host, TelegramBots& bots);
void add_tunnel_release(Host& host);
void add_update_service(Host& host, Updates& updates);

}  // namespace sim
