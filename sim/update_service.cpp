// The maker's download site: the version document and the installer it offers.
#include "core/crypto.h"
#include "core/encoding.h"
#include "sim/host.h"

namespace sim {

namespace {

// Bytes that look like nothing in particular, the same every run.
std::string demo_installer(size_t size) {
    // The two signature bytes count toward size, so the loop adds size - 2 more; a size below 2
    // still gives these two.
    std::string bytes = "MZ";
    bytes.reserve(size);
    unsigned state = 2026;
    while (bytes.size() < size) {
        // Unsigned arithmetic wraps by definition, so the sequence repeats exactly. The byte comes
        // from bits 16 to 23 because the low bits of such a generator cycle quickly.
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

}  // namespace

Updates::Updates() {
    overrides_ = {{"notes", "Faster replies, a clearer morning brief and smaller fixes."}};
    set_installer(demo_installer(size_t{1} << 20));
}

// The digest is taken first, since the move below empties bytes, and outside the lock, so hashing
// holds nobody up. Installer and digest change under one lock, so document() can't pair one with
// the other's predecessor.
void Updates::set_installer(std::string bytes) {
    const std::string digest = core::sha256_hex(bytes);
    std::lock_guard lock(mutex_);
    installer_ = std::make_shared<const std::string>(std::move(bytes));
    sha256_ = digest;
}

// Merges into the earlier overrides: keys not named here keep their value. A null is stored too,
// and makes document() leave that key out.
void Updates::set_document(const core::Json& fields) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : fields.items()) overrides_[key] = value;
}

// Sets a flag only. The stored installer and its digest stay intact; the download route spoils its
// own copy.
void Updates::damage(bool on) {
    std::lock_guard lock(mutex_);
    damaged_ = on;
}

void Updates::slow(double seconds) {
    std::lock_guard lock(mutex_);
    slow_s_ = seconds;
}

std::vector<core::Json> Updates::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

core::Json Updates::document(const std::string& base) const {
    std::lock_guard lock(mutex_);
    // The address needs a string, so a version overridden with null or a number falls back to
    // DEMO_VERSION here, while the loop below still applies the override to the version field
    // itself.
    const std::string version = overrides_.value("version", core::Json(DEMO_VERSION)).is_string()
                                    ? overrides_.value("version", std::string(DEMO_VERSION))
                                    : std::string(DEMO_VERSION);
    core::Json doc = {{"version", version},
                      {"notes", ""},
                      {"url", base + "/download/Tamvo-Setup-" + version + ".exe"},
                      {"sha256", sha256_},
                      {"size", installer_->size()}};
    // Overrides go in last and win over the defaults. Null removes a key; an empty url keeps the
    // built address.
    for (const auto& [key, value] : overrides_.items()) {
        if (value.is_null()) {
            doc.erase(key);
        } else if (!(key == "url" && value == "")) {
            doc[key] = value;
        }
    }
    return doc;
}

void add_update_service(Host& host, Updates& updates) {
    host.route("GET", "/download/version.json",
               {"update_document", {}, [&host, &updates](const httplib::Request& req) {
                    {
                        // The inner block releases the mutex before document() is called, which
                        // locks it again.
                        std::lock_guard lock(updates.mutex_);
                        // A missing t is recorded as null, which keeps it apart from an empty one.
                        updates.seen_.push_back(
                            {{"t", req.has_param("t") ? core::Json(req.get_param_value("t"))
                                                      : core::Json()},
                             {"user_agent", req.get_header_value("User-Agent")}});
                    }
                    const std::string base = "http://127.0.0.1:" + std::to_string(host.port());
                    core::Json doc = updates.document(base);
                    // ?slow=S hands the slow download on to the installer's address, for a
                    // program started against the simulator from outside (the HUD's tests).
                    if (req.has_param("slow") && doc.contains("url") && doc["url"].is_string())
                        doc["url"] = doc["url"].get<std::string>() +
                                     "?slow=" + core::percent_encode(req.get_param_value("slow"));
                    return Scripted{200, core::dump(doc)};
                }});
    host.route("GET", R"(/download/Tamvo-Setup-[^/]*\.exe)",
               {"update_installer", {}, [&updates](const httplib::Request& req) {
                    std::lock_guard lock(updates.mutex_);
                    // The body is a copy, so the flipped byte below never reaches the shared
                    // installer. Its length stays the same, so the damage shows in the SHA-256 but
                    // not in the size.
                    Scripted answer{200, *updates.installer_, "application/octet-stream"};
                    if (updates.damaged_ && !answer.body.empty())
                        answer.body[answer.body.size() / 2] ^= 0x5a;
                    answer.spread_s = updates.slow_s_;
                    if (req.has_param("slow"))
                        answer.spread_s = std::stod(req.get_param_value("slow"));
                    return answer;
                }});
}

}  // namespace sim
