// The account's memory vault: staged pushes committed whole as numbered versions, a manifest
// with each file's SHA-256, file downloads, and the memory mode. A push from a base that is no
// longer the newest version is refused with 409, at its start and again at its commit.
#include <algorithm>

#include "core/crypto.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "sim/host.h"

namespace sim {
namespace {

using core::Json;

// Sets status and body only; the other Scripted fields keep their defaults.
Scripted json(int status, const Json& body) {
    return {status, core::dump(body)};
}

Scripted detail(int status, std::string_view text) {
    return json(status, {{"detail", text}});
}

constexpr std::string_view STALE = "The vault has a newer version; pull it first.";

}  // namespace

// The caller must hold mutex_. An unknown account and one without versions both give 0, so a first
// push names 0 as its base. The lookup uses find, so asking never creates an account.
long long Vaults::newest_locked(std::string_view email) const {
    const auto it = accounts_.find(email);
    if (it == accounts_.end() || it->second.versions.empty()) return 0;
    return it->second.versions.back().number;
}

// The caller must hold mutex_. Numbers start at 1 and grow by one from the last version, and older
// versions stay in the list for the file route to serve.
long long Vaults::commit_locked(Account& account, Files files) {
    Version v;
    v.number = (account.versions.empty() ? 0 : account.versions.back().number) + 1;
    // Digests are computed before the files are moved away, one for each name; the manifest relies
    // on finding them all.
    for (const auto& [name, bytes] : files) v.digests[name] = core::sha256_hex(bytes);
    v.files = std::move(files);
    account.versions.push_back(std::move(v));
    return account.versions.back().number;
}

long long Vaults::version(std::string_view email) const {
    std::lock_guard lock(mutex_);
    return newest_locked(email);
}

// Looks in the newest version only. An unknown account, an empty vault and a missing name all give
// nullopt.
std::optional<std::string> Vaults::file(std::string_view name, std::string_view email) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(email);
    if (it == accounts_.end() || it->second.versions.empty()) return std::nullopt;
    for (const auto& [n, bytes] : it->second.versions.back().files)
        if (n == name) return bytes;
    return std::nullopt;
}

std::string Vaults::mode(std::string_view email) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(email);
    return it == accounts_.end() ? "local" : it->second.mode;
}

// Builds on the newest files and commits at once, with no staging: names already there get new
// bytes, others are added. With a and b stored, pushing b and c gives a, the new b, and c. A
// client's push staged before this is then refused at its commit.
long long Vaults::push_from_other_device(const Files& files, std::string_view email) {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[std::string(email)];
    Files next = account.versions.empty() ? Files{} : account.versions.back().files;
    for (const auto& file : files) {
        const auto same = std::find_if(next.begin(), next.end(),
                                       [&](const auto& f) { return f.first == file.first; });
        if (same == next.end())
            next.push_back(file);
        else
            same->second = file.second;
    }
    return commit_locked(account, std::move(next));
}

// Flips bits in the middle byte of the newest version's file and leaves the digest recorded at
// commit, so the manifest and the download disagree. A second call on the same file restores it,
// as the same XOR undoes itself.
void Vaults::damage(std::string_view name, std::string_view email) {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(email);
    if (it == accounts_.end() || it->second.versions.empty()) return;
    for (auto& [n, bytes] : it->second.versions.back().files)
        if (n == name && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x5a;
}

// The handlers keep references to the accounts and vaults, so both must outlive the host's routes.
void add_vault_service(Host& host, Accounts& a, Vaults& v) {
    // An empty string stands for no valid holder; the check below turns it into a 401.
    const auto email_of = [&a](const httplib::Request& req) {
        return a.holder(req.get_header_value("Authorization")).value_or("");
    };
    // Returning nullopt lets the request through. Handlers read the email without testing it
    // again, so each vault route has to be registered through the route helper, which attaches
    // this check.
    const auto authed = [email_of](const httplib::Request& req) -> std::optional<Scripted> {
        if (!email_of(req).empty()) return std::nullopt;
        return detail(401, "Invalid or expired token.");
    };
    const auto route = [&host, authed](std::string_view method, const std::string& path,
                                       std::string key, auto answer) {
        host.route(method, path, {std::move(key), authed, std::move(answer)});
    };
    // A body that isn't a JSON object counts as an empty one, so it fails the handlers' own field
    // checks instead of needing a separate error.
    const auto body_of = [](const httplib::Request& req) {
        return core::parse_object(req.body).value_or(Json::object());
    };

    route("POST", "/api/vault/begin", "vault_begin",
          [&v, email_of, body_of](const httplib::Request& req) {
              const Json b = body_of(req);
              // The test below is for presence, not value, since 0 is the right base for an empty
              // vault.
              const auto base = core::get_int(b, "base_version");
              if (!base || core::str_or(b, "device_id").empty())
                  return detail(400, "device_id and base_version are required.");
              const std::string email = email_of(req);
              std::lock_guard lock(v.mutex_);
              if (*base != v.newest_locked(email)) return detail(409, STALE);
              const std::string id = "sync-" + core::token_hex(8);
              // The stage remembers its owner and base for the later steps. Nothing is reserved:
              // two devices may both begin at version 3, and the first commit makes 4, so the
              // second is refused.
              v.staged_[id] = Vaults::Staged{email, *base, {}};
              return json(200, {{"sync_id", id}});
          });

    route("PUT", R"(/api/vault/upload/([^/]+)/([^/]+))", "vault_upload",
          [&v, email_of](const httplib::Request& req) {
              const std::string id = req.matches[1].str(), name = req.matches[2].str();
              std::lock_guard lock(v.mutex_);
              const auto staged = v.staged_.find(id);
              // Someone else's sync gets the same answer as an unknown one, so the reply doesn't
              // reveal that the id exists.
              if (staged == v.staged_.end() || staged->second.email != email_of(req))
                  return detail(404, "Unknown sync.");
              auto& files = staged->second.files;
              // Uploading a name again replaces its bytes. That keeps names unique within a sync,
              // which the count comparison at commit depends on.
              const auto same = std::find_if(files.begin(), files.end(),
                                             [&](const auto& f) { return f.first == name; });
              if (same == files.end())
                  files.emplace_back(name, req.body);
              else
                  same->second = req.body;
              return json(200, {{"ok", true}, {"bytes", req.body.size()}});
          });

    route("POST", "/api/vault/commit", "vault_commit",
          [&v, email_of, body_of](const httplib::Request& req) {
              const Json b = body_of(req);
              const std::string id = core::str_or(b, "sync_id");
              const Json& digests = core::get_obj(b, "files");
              std::lock_guard lock(v.mutex_);
              const auto staged = v.staged_.find(id);
              if (staged == v.staged_.end() || staged->second.email != email_of(req))
                  return detail(404, "Unknown sync.");
              // The stage is taken out before the remaining checks, so a commit refused with 409
              // or 400 uses up its sync id and the client must begin again.
              Vaults::Staged s = std::move(staged->second);
              v.staged_.erase(staged);
              // Another push may have landed since begin. The lock is held from here through
              // commit_locked, so the newest version can't change between this check and the new
              // number.
              if (s.base != v.newest_locked(s.email)) return detail(409, STALE);
              // Equal counts here, and a matching digest for each uploaded name below, together
              // prove that both sides list the same files: an extra or missing name fails one of
              // the two.
              if (!digests.is_object() || digests.size() != s.files.size())
                  return detail(400, "The files listed do not match the files uploaded.");
              for (const auto& [name, bytes] : s.files)
                  if (core::str_or(digests, name) != core::sha256_hex(bytes))
                      return detail(400, name + " does not match its digest.");
              // The new version holds just the files uploaded in this sync; unlike
              // push_from_other_device, nothing is carried over from the previous one. Indexing
              // creates the account on its first push.
              const long long version = v.commit_locked(v.accounts_[s.email], std::move(s.files));
              return json(200, {{"ok", true}, {"version", version}});
          });

    route("GET", "/api/vault/manifest", "vault_manifest",
          [&v, email_of](const httplib::Request& req) {
              const std::string email = email_of(req);
              std::lock_guard lock(v.mutex_);
              const auto it = v.accounts_.find(email);
              // An account can exist without versions, for instance after only its mode was set,
              // so both cases are tested. The 0 is the base that begin then expects.
              if (it == v.accounts_.end() || it->second.versions.empty())
                  return json(200, {{"version", 0}, {"files", Json::object()}});
              const auto& newest = it->second.versions.back();
              Json files = Json::object();
              // Digests come from the commit and aren't recomputed, so bytes damaged later still
              // show the original digest.
              for (const auto& [name, bytes] : newest.files) files[name] = newest.digests.at(name);
              return json(200, {{"version", newest.number}, {"files", files}});
          });

    route("GET", R"(/api/vault/file/(\d+)/([^/]+))", "vault_file",
          [&v, email_of](const httplib::Request& req) {
              const long long number = std::stoll(req.matches[1].str());
              const std::string name = req.matches[2].str();
              std::lock_guard lock(v.mutex_);
              const auto it = v.accounts_.find(email_of(req));
              // Searches all the versions kept, so a client can finish downloading an older
              // manifest after a newer push. An unknown account, number or name falls through to
              // the same 404.
              if (it != v.accounts_.end())
                  for (const auto& version : it->second.versions) {
                      if (version.number != number) continue;
                      for (const auto& [n, bytes] : version.files)
                          if (n == name) return Scripted{200, bytes, "application/octet-stream"};
                  }
              return detail(404, "No such vault file.");
          });

    route("POST", "/api/mode", "mode", [&v, email_of, body_of](const httplib::Request& req) {
        const Json b = body_of(req);
        const std::string mode = core::str_or(b, "mode");
        if (mode != "local" && mode != "server")
            return detail(400, "mode must be local or server.");
        const std::string email = email_of(req);
        std::lock_guard lock(v.mutex_);
        // A missing vault_version becomes -1, which no vault can have, so it is refused as stale.
        // With nothing pushed yet the client must send 0.
        if (core::get_int(b, "vault_version").value_or(-1) != v.newest_locked(email))
            return detail(409, STALE);
        // Creates the account if needed, with a mode but no versions.
        v.accounts_[email].mode = mode;
        return json(200, {{"ok", true}, {"mode", mode}});
    });
}

}  // namespace sim
