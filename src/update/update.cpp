/*
 * Looks for a newer version in a JSON document, downloads and checks its installer, and hands the
 * running program over to it. update_check reads the document and fills RECORD; update_install
 * copies the offer out of RECORD and runs install as a background job, which writes a .part file,
 * compares its digest, renames it and starts a command line. The shared state sits behind one
 * non-recursive mutex, so helpers that lock it themselves, such as set_progress and set_failure,
 * must be called without it. init_update resets that state and so belongs before start, which
 * schedules the repeated checks.
 */
#include "update/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "brain/config.h"
#include "brain/events.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/hosts.h"
#include "core/http.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Both the size of one write to the .part file and the step of the progress: the percentage moves
// once per full piece and once more for the rest.
constexpr size_t PIECE = 262'144;
constexpr size_t NOTES_CHARS = 600;
constexpr size_t ERROR_CHARS = 200;
constexpr double DOCUMENT_TIMEOUT_S = 20;
constexpr double INSTALLER_TIMEOUT_S = 60;
constexpr double FIRST_CHECK_S = 40;
// Six hours between two checks.
constexpr double CHECK_PERIOD_S = 21'600;
// Shorter than the wait of about two seconds that opens installer_line's command, so this process
// has ended before the installer replaces its files.
constexpr double EXIT_AFTER_S = 1.2;
constexpr std::string_view DAMAGED = "The download was damaged. Please try again.";
constexpr std::string_view NOT_DOWNLOADED = "The update could not be downloaded.";

// The installer is named only from what the document said, so it is taken whole from the
// record at the start of an install: a check during the download changes nothing of it.
struct Target {
    std::string version, url, sha256;
    long long size = 0;
    bool from_file = false;  // the document itself was a local file
};

Handover default_handover() {
    return {platform::start_detached_command, [] {
                std::fflush(stdout);
                // std::_Exit runs no destructors or exit handlers and need not flush the streams,
                // so pending output is written out first.
                std::fflush(stderr);
                std::_Exit(0);
            }};
}

std::mutex mutex;  // RECORD, running, document_from_file, handover
Record RECORD;
// Until init_update names the real version this has the key {0}, which sorts below an offer such
// as 0.1.
std::string running = "0";
bool document_from_file = false;
Handover handover = default_handover();

// Any other status, "error" included, lets a new install begin. Callers that pass RECORD itself
// must hold the mutex.
bool busy(const Record& r) {
    return r.status == "downloading" || r.status == "installing";
}

std::string running_version() {
    std::lock_guard lock(mutex);
    return running;
}

// Only the maker's document over the network names what is installed into the packaged program;
// a local file (a developer's document or installer) only where nothing real is replaced.
bool files_allowed() {
    return !platform::packaged_app() || platform::test_build();
}

std::string user_agent() {
    return "Tamvo/" + running_version();
}

std::string without_bom(std::string text) {
    // Some editors put this three-byte UTF-8 mark before the text; it is dropped only at the very
    // start.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

struct Document {
    Json body;
    bool from_file = false;
};

Document read_document() {
    // A variable holding only blanks counts as unset, so the account host's document is read.
    std::string address = core::trim(platform::env("TAMVO_UPDATE_JSON").value_or(""));
    if (address.empty()) address = core::host("account") + "/download/version.json";
    std::string text;
    const bool from_file = address.starts_with("file:");
    if (from_file) {
        // What follows the five characters of "file:" is taken as the path as it stands, without
        // URL decoding: "file:C:\v.json" reads C:\v.json.
        const fs::path path = core::path_from_utf8(address.substr(5));
        auto content = core::read_file(path);
        if (!content)
            throw std::runtime_error("cannot read the update document " + core::utf8_of_path(path));
        text = without_bom(std::move(*content));
    } else {
        // The time in whole seconds makes the address differ from check to check, so a cache on
        // the way does not answer with an old document. An address that already has a query gets
        // "&t=", another one "?t=".
        address += address.find('?') == std::string::npos ? "?" : "&";
        address += "t=" + std::to_string(static_cast<long long>(std::floor(core::now())));
        core::HttpRequest req;
        req.url = address;
        req.headers = {{"User-Agent", user_agent()}};
        req.timeout = core::scaled(DOCUMENT_TIMEOUT_S);
        req.connect_timeout = req.timeout;
        const core::HttpResponse res = core::fetch(req);
        if (res.status != 200)
            throw std::runtime_error("the update document answered HTTP " +
                                     std::to_string(res.status));
        text = without_bom(res.body);
    }
    // Tested on the raw text, so a document nested too deeply is refused before the parser sees
    // it.
    if (core::too_deep(text)) throw std::runtime_error("the update document is nested too deeply");
    auto body = core::parse_json(text);
    if (!body || !body->is_object())
        throw std::runtime_error("the update document is not a JSON object");
    return {std::move(*body), from_file};
}

// A field that must be text when present.
std::string text_field(const Json& doc, std::string_view key) {
    // Absent and null both read as empty text; a value of another type throws, which ends the
    // whole check.
    const Json& v = doc.value(key, Json());
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    throw std::runtime_error("the update document's " + std::string(key) + " is not text");
}

// The version may be written as a number ("version": 0.6); it is kept as the text it reads as.
std::string version_field(const Json& doc) {
    const Json& v = doc.value("version", Json());
    // A number keeps no trailing zero: 0.10 is the same number as 0.1, so a version like that has
    // to be written as text.
    if (v.is_number()) return core::dump(v);
    return text_field(doc, "version");
}

long long size_field(const Json& doc) {
    const Json& v = doc.value("size", Json());
    if (v.is_null()) return 0;
    // A count too large for long long turns negative when read as one, misses this test and is
    // capped at the maximum by the next. Negative numbers and fractions pass neither and throw; an
    // absent size is 0, meaning unknown.
    if (v.is_number_integer() && v.get<long long>() >= 0) return v.get<long long>();
    if (v.is_number_unsigned()) return std::numeric_limits<long long>::max();
    throw std::runtime_error("the update document's size is not a number of bytes");
}

// Takes the mutex, so the caller must not hold it. The offer stays in RECORD, which lets a later
// update_install try again. An empty message, as from an exception of unknown type, becomes the
// general text.
void set_failure(std::string message) {
    message = core::cut(message, ERROR_CHARS);
    if (message.empty()) message = NOT_DOWNLOADED;
    // Logged first: whoever sees the error in the record finds its line in the log.
    brain::log("update_error", {{"error", message}});
    std::lock_guard lock(mutex);
    RECORD.status = "error";
    RECORD.error = std::move(message);
}

void set_progress(long long got, long long total) {
    // An unknown total of 0 keeps the progress at 0, and more bytes than announced stay at 100:
    // 300 of 200 would give 150.
    const int percent =
        total > 0 ? static_cast<int>(std::min<long long>(100, got * 100 / total)) : 0;
    std::lock_guard lock(mutex);
    RECORD.progress = percent;
}

// The downloaded bytes go to the .part file in whole pieces, each fed to the digest before the
// progress moves.
class PartFile {
  public:
    // Truncating drops what an earlier failed attempt left under the same name.
    PartFile(const fs::path& path) : path_(path), file_(path, std::ios::binary | std::ios::trunc) {
        if (!file_)
            throw fs::filesystem_error("cannot create the download file", path,
                                       std::make_error_code(std::errc::io_error));
        buffer_.reserve(PIECE);
    }
    void set_total(long long total) { total_ = total; }
    // Takes input of any length and cuts it to the buffer. With an empty buffer, 300,000 bytes
    // fill and flush one piece of 262,144 and leave 37,856 waiting for the next call or for
    // finish.
    void add(std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t n = std::min(PIECE - buffer_.size(), bytes.size());
            buffer_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (buffer_.size() == PIECE) flush();
        }
    }
    // The digest of everything written.
    std::string finish() {
        // Writes the last, shorter piece. The file is then closed before its state is tested,
        // because a write error may show only when the stream empties its own buffer. Call it
        // once, after the last add.
        flush();
        file_.close();
        if (!file_)
            throw fs::filesystem_error("cannot write the download file", path_,
                                       std::make_error_code(std::errc::io_error));
        return digest_.finish_hex();
    }

  private:
    void flush() {
        if (buffer_.empty()) return;
        if (!file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size())))
            throw fs::filesystem_error("cannot write the download file", path_,
                                       std::make_error_code(std::errc::io_error));
        // The digest takes the bytes only after the stream accepted them. With a total of
        // 1,000,000 the progress goes 26, 52, 78 and, after finish, 100.
        digest_.update(buffer_);
        got_ += static_cast<long long>(buffer_.size());
        buffer_.clear();
        set_progress(got_, total_);
    }

    fs::path path_;
    std::ofstream file_;
    core::Sha256Stream digest_;
    std::string buffer_;
    long long got_ = 0, total_ = 0;
};

// Copies the installer into part; answers its digest.
std::string fetch_installer(const Target& t, const fs::path& part) {
    PartFile out(part);
    if (t.url.starts_with("file:")) {
        const fs::path source = t.url.substr(5);
        std::ifstream in(source, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open the installer " + core::utf8_of_path(source));
        out.set_total(core::file_size(source));
        std::string piece(PIECE, '\0');
        // The last read comes up short and sets the fail state, yet its bytes still count through
        // gcount: 600,000 bytes arrive as 262,144, 262,144 and 75,712. An exact multiple ends with
        // an empty read, which adds nothing.
        while (in) {
            in.read(piece.data(), static_cast<std::streamsize>(PIECE));
            out.add(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
        }
        // Reaching the end of the file also makes the stream false, so only the bad state tells a
        // read error from a normal end.
        if (in.bad())
            throw std::runtime_error("cannot read the installer " + core::utf8_of_path(source));
        return out.finish();
    }
    core::HttpRequest req;
    req.url = t.url;
    req.headers = {{"User-Agent", user_agent()}};
    // An installer over a slow line may take many minutes: the time-out is one without any byte.
    req.timeout = 0;
    req.connect_timeout = core::scaled(INSTALLER_TIMEOUT_S);
    req.stall_timeout = core::scaled(INSTALLER_TIMEOUT_S);
    // The length is not limited here; whether the file is right is decided by the digest in
    // install.
    req.max_body = std::numeric_limits<size_t>::max();
    bool first = true;
    const core::HttpResponse res =
        core::stream(req, [&](const core::HttpResponse& head, std::string_view piece) {
            if (first) {
                first = false;
                // Judged before the first bytes are added, so the text of an error page never
                // reaches the .part file.
                if (head.status != 200)
                    throw std::runtime_error(std::string(NOT_DOWNLOADED) + " (HTTP " +
                                             std::to_string(head.status) + ")");
                // The document's size serves until a usable Content-Length replaces it: "5000"
                // does, while "", "0" or "12abc" do not. Either number only drives the percentage.
                long long total = t.size;
                const std::string length = head.header("content-length");
                long long given = 0;
                const auto [end, ec] =
                    std::from_chars(length.data(), length.data() + length.size(), given);
                if (!length.empty() && ec == std::errc() && end == length.data() + length.size() &&
                    given > 0)
                    total = given;
                out.set_total(total);
            }
            out.add(piece);
        });
    // Catches an error answer for which the callback never ran, such as one without a body.
    if (res.status != 200)
        throw std::runtime_error(std::string(NOT_DOWNLOADED) + " (HTTP " +
                                 std::to_string(res.status) + ")");
    return out.finish();
}

void hand_over(const Target& t, const fs::path& installer) {
    // The installer is told to install into the folder of the program now running, and that same
    // program is started again afterwards.
    const fs::path program = platform::program_file();
    const std::string line =
        installer_line(installer, install_scope(program.parent_path()), program.parent_path(),
                       program, platform::env("TAMVO_UPDATE_EXTRA_ARGS").value_or(""));
    Handover h;
    {
        // Copied out so that the mutex is free while start and exit run. A bad path or switch has
        // already thrown in installer_line by then, and install turns that into an error with the
        // program still running.
        std::lock_guard lock(mutex);
        h = handover;
    }
    h.start(line);
    brain::log("update_install", {{"version", t.version}, {"file", core::utf8_of_path(installer)}});
    core::sleep_for(EXIT_AFTER_S);
    h.exit();
}

// The install thread; no failure leaves it.
void install(const Target& t) {
    try {
        // Both sources are tested, because a local document can name a network installer and a
        // network document a local one.
        if (!files_allowed() && (t.from_file || t.url.starts_with("file:")))
            throw std::runtime_error("Updates are installed only from Tamvo's own download.");
        const fs::path folder = brain::DATA / "updates";
        fs::create_directories(folder);
        // The version comes from the document, so only digits and dots enter the file name:
        // "1.2-beta/3" gives Tamvo-Setup-1.23.exe, without a path separator.
        std::string digits;
        for (const char c : t.version)
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') digits += c;
        const fs::path installer = folder / ("Tamvo-Setup-" + digits + ".exe");
        const fs::path part = fs::path(installer) += ".part";
        const std::string digest = fetch_installer(t, part);
        // A document without a digest is refused like a wrong one. update_check trimmed and
        // lower-cased the digest, so a plain comparison is enough.
        if (t.sha256.empty() || digest != t.sha256) throw std::runtime_error(std::string(DAMAGED));
        // Only after the digest matched does the file get its .exe name; a failed download stays
        // under .part and is overwritten by the next attempt for that version.
        fs::rename(part, installer);
        {
            // The status changes before the hand-over, and as "installing" counts as busy, a
            // second request still starts nothing.
            std::lock_guard lock(mutex);
            RECORD.status = "installing";
            RECORD.progress = 100;
        }
        hand_over(t, installer);
    } catch (const std::exception& e) {
        set_failure(e.what());
    } catch (...) {
        set_failure({});
    }
}

// Whether folder lies under prefix, as text and in any case ("C:\Program Files" holds
// "c:\program files\Tamvo").
bool under(const std::string& folder, std::string prefix) {
    // Every text starts with the empty text, so without this test an unset variable would match
    // each folder and install_scope would always answer /ALLUSERS.
    if (prefix.empty()) return false;
    return core::lower(folder).starts_with(core::lower(prefix));
}

// Characters the command interpreter reads as more than text even inside quotes, or that end a
// quoted part.
bool unsafe_in_quotes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast matters: bytes of non-ASCII letters in UTF-8 are negative where char is signed
        // and would otherwise pass for control characters.
        return c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20;
    });
}

}  // namespace

Record record() {
    std::lock_guard lock(mutex);
    return RECORD;
}

Json record_json() {
    // One copy taken under the lock, so all fields come from the same moment.
    const Record r = record();
    return Json{{"available", r.available},
                {"version", r.version},
                {"notes", r.notes},
                {"status", r.status},
                {"progress", r.progress},
                {"error", r.error},
                {"url", r.url},
                {"sha256", r.sha256},
                {"size", r.size}};
}

std::vector<unsigned long long> version_key(std::string_view version) {
    std::vector<unsigned long long> key;
    size_t i = 0;
    // Each run of digits is one number and everything else merely separates: "v0.10.2" gives {0,
    // 10, 2}. Reading stops after four numbers, and a text without digits gives {0}.
    while (i < version.size() && key.size() < 4) {
        if (!std::isdigit(static_cast<unsigned char>(version[i]))) {
            ++i;
            continue;
        }
        unsigned long long n = 0;
        for (; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
            const unsigned digit = static_cast<unsigned>(version[i] - '0');
            constexpr auto MAX = std::numeric_limits<unsigned long long>::max();
            // A number too large stays at the maximum instead of wrapping round to a small one,
            // which would make a huge version look old.
            n = n > (MAX - digit) / 10 ? MAX : n * 10 + digit;
        }
        key.push_back(n);
    }
    if (key.empty()) key.push_back(0);
    return key;
}

bool newer(std::string_view offered, std::string_view running_version) {
    // The keys compare number by number, not as text, so 0.10 is newer than 0.9.
    return version_key(running_version) < version_key(offered);
}

Json update_check() {
    try {
        const Document doc = read_document();
        const std::string version = version_field(doc.body);
        bool announce = false;
        std::string notes;
        if (newer(version, running_version())) {
            // All fields are read before the lock is taken and RECORD is touched, so a field of
            // the wrong type throws with the earlier offer still whole.
            notes = core::cut(text_field(doc.body, "notes"), NOTES_CHARS);
            const std::string url = text_field(doc.body, "url");
            const std::string sha = core::lower_ascii(core::trim(text_field(doc.body, "sha256")));
            const long long size = size_field(doc.body);
            std::lock_guard lock(mutex);
            // The same version found again by a later check is not announced twice, and nothing is
            // announced during an install.
            const bool news = !RECORD.available || RECORD.version != version;
            RECORD.available = true;
            RECORD.version = version;
            RECORD.notes = notes;
            RECORD.url = url;
            RECORD.sha256 = sha;
            RECORD.size = size;
            document_from_file = doc.from_file;
            announce = news && !busy(RECORD);
        } else {
            std::lock_guard lock(mutex);
            // Only the flag is cleared; status, progress and error still tell of an install that
            // may be under way.
            RECORD.available = false;
        }
        if (announce)
            brain::push("update_available", "Tamvo " + version + " is available",
                        {{"version", version}, {"notes", notes}});
    } catch (const std::exception& e) {
        // A failed check is only logged: the caller gets the record as it stood, with any earlier
        // offer intact.
        brain::log("update_check_error", {{"error", core::cut(e.what(), ERROR_CHARS)}});
    }
    return record_json();
}

Json update_install() {
    // An install asked for before any check found an offer looks for one first. This runs outside
    // the lock, since update_check takes it itself.
    if (!record().available) update_check();
    {
        std::lock_guard lock(mutex);
        if (!RECORD.available) return Json{{"error", "Tamvo is already up to date."}};
        if (busy(RECORD)) return Json{{"ok", true}, {"status", RECORD.status}};
    }
    if (!platform::packaged_app())
        return Json{{"error", "Updates work in the installed Tamvo app."}};
    Target target;
    {
        // Tested again under the same lock that starts it: two requests at once start one.
        std::lock_guard lock(mutex);
        if (busy(RECORD)) return Json{{"ok", true}, {"status", RECORD.status}};
        RECORD.status = "downloading";
        RECORD.progress = 0;
        RECORD.error.clear();
        // Copied in the same locked step as the status, so address, digest and origin belong to
        // one document even if a check follows at once.
        target = {RECORD.version, RECORD.url, RECORD.sha256, RECORD.size, document_from_file};
    }
    // The job is refused when the scheduler takes no more work; without this the status would stay
    // at "downloading" and block later requests.
    if (!core::background().job("update install", [target] { install(target); }))
        set_failure("Tamvo is stopping.");
    // Read afresh, because the job may already have moved the status on.
    return Json{{"ok", true}, {"status", record().status}};
}

std::string install_scope(const fs::path& program_folder) {
    const std::string folder = core::utf8_of_path(program_folder);
    // A 32-bit process on 64-bit Windows finds the (x86) folder under ProgramFiles and the 64-bit
    // one only under ProgramW6432, so all three are asked. A program elsewhere, as in a user's own
    // folder, gets /CURRENTUSER.
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"})
        if (under(folder, platform::env(name).value_or(""))) return "/ALLUSERS";
    return "/CURRENTUSER";
}

std::string installer_line(const fs::path& installer, std::string_view scope,
                           const fs::path& program_folder, const fs::path& program,
                           std::string_view extra) {
    // These three paths are placed inside quotes in the command below, so each is tested before
    // any of it is built.
    for (const fs::path& p : {installer, program_folder, program})
        if (unsafe_in_quotes(core::utf8_of_path(p)))
            throw std::runtime_error("The path " + core::printable(core::utf8_of_path(p)) +
                                     " cannot be handed to the installer.");
    // The extra switches stand outside quotes: plain switch characters only.
    for (const char c : extra)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view(" /-_=.:\\").find(c) == std::string_view::npos)
            throw std::runtime_error(
                "TAMVO_UPDATE_EXTRA_ARGS may hold only letters, digits, spaces and / - _ = . : \\");
    // The three pings take about two seconds, in which this process ends. The first quoted word
    // after start is a window title, so an empty one keeps the path from being read as the title.
    // /wait holds the last step back until the installer is done, and the single & then starts the
    // program whatever the installer's result was.
    return "ping -n 3 127.0.0.1 >nul & start \"\" /wait \"" + core::utf8_of_path(installer) +
           "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART " + std::string(scope) + " /DIR=\"" +
           core::utf8_of_path(program_folder) + "\" /TASKS= " + std::string(extra) +
           " & start \"\" \"" + core::utf8_of_path(program) + "\"";
}

void init_update(std::string running_version) {
    std::lock_guard lock(mutex);
    running = std::move(running_version);
    RECORD = {};
    document_from_file = false;
    handover = default_handover();
}

void start() {
    // The first check comes 40 seconds after the start. update_check handles its own errors, and
    // its answer is not needed here because the result stays in RECORD.
    core::background().every("update check", FIRST_CHECK_S, CHECK_PERIOD_S, [] { update_check(); });
}

void set_handover(Handover h) {
    // hand_over copies the pair only once the installer is ready, so a replacement works for a
    // running download too, until that moment.
    std::lock_guard lock(mutex);
    handover = std::move(h);
}

}  // namespace update
