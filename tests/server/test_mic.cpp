/*
 * Checks how two copies on one PC agree, through a shared mic.json, on which of them holds the
 * microphone. A call goes in under one copy's port, and the test compares both the JSON answer and
 * the file left behind, since the file is what one copy learns of the other. Claims are aged by
 * rewriting their timestamp, so expiry needs no waiting. The later tests cover damaged content, a
 * folder that does not exist yet, phone requests, a failed write and concurrent readers and
 * writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/platform.h"
#include "server/mic.h"
#include "server/server.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// The ports double as owner ids: a claim made with server::PORT at 7790 is stored and answered as
// owner 7790.
constexpr int A = 7790;
constexpr int B = 7791;

// Two copies of the assistant are played by one process switching its port; they share the
// folder under the test's own LOCALAPPDATA.
class MicArbiter : public tamvo_test::FreshWorld {
  protected:
    // server::PORT is global and keeps this value after the call, so this helper suits
    // single-threaded tests only. Passing local = false plays a request from the phone.
    Json as(int port, std::string_view action, bool local = true) {
        server::PORT = port;
        return server::mic_arbiter(action, local);
    }
    fs::path file() const { return platform::shared_root() / "mic.json"; }
    // The placeholder lets a missing file be compared like any other content, and it does not
    // parse as an object.
    std::string text() const { return core::read_file(file()).value_or("<missing>"); }
    void put(const std::string& content) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
    }
    // Moves the last claim into the past instead of waiting for it to age.
    void age(double seconds) const {
        // value() throws if no readable claim is there, so a claim must have been written first.
        Json claim = core::parse_object(text()).value();
        claim["at"] = claim["at"].get<double>() - seconds;
        put(core::dump(claim));
    }
};

// Owner 0 turns into JSON null, the arbiter's way of saying that nobody holds the microphone.
Json answer(bool ok, int owner, int me, bool busy) {
    return {{"ok", ok}, {"owner", owner ? Json(owner) : Json()}, {"me", me}, {"busy", busy}};
}

TEST_F(MicArbiter, TwoCopiesShareTheMicrophone) {
    struct Step {
        const char* what;
        double aged;  // seconds the claim in the file is moved back first
        int port;
        const char* action;
        bool ok;
        int owner;  // 0: nobody
        // True when the other copy holds a claim that is still fresh; a copy's own claim never
        // makes it busy.
        bool busy;
        bool written;
    };
    // The rows run in order on one file, so each starts from the claim the previous one left. B is
    // refused when A's claim is 3 s old but wins when it is 8 s old, so these rows place the
    // expiry between the two.
    const std::vector<Step> steps = {
        {"A peeks at a free microphone", 0, A, "peek", true, 0, false, false},
        {"A claims", 0, A, "claim", true, A, false, true},
        {"B claims 3 s later", 3, B, "claim", false, A, true, false},
        {"B's beat follows the same rule", 0, B, "beat", false, A, true, false},
        {"B cannot release A's claim", 0, B, "release", true, A, true, false},
        {"an unknown action only looks", 0, B, "grab", true, A, true, false},
        {"A renews", 0, A, "beat", true, A, false, true},
        {"B claims 8 s after the renewal", 8, B, "claim", true, B, false, true},
        {"A now sees B", 0, A, "peek", true, B, true, false},
        {"A forces while B's claim is fresh", 0, A, "force", true, A, false, true},
        {"B's next beat is refused", 0, B, "beat", false, A, true, false},
        {"B forces back", 0, B, "force", true, B, false, true},
        {"A releases after B took over", 0, A, "release", true, B, true, false},
        {"B releases", 0, B, "release", true, 0, false, true},
        {"B's beat after releasing takes it again", 0, B, "beat", true, B, false, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // The first row has no file to age, hence the guard. Ageing comes before the snapshot
        // below, or the rewrite itself would look like a change made by the arbiter.
        if (s.aged > 0) age(s.aged);
        const std::string before = text();
        const double t0 = core::now();
        EXPECT_EQ(as(s.port, s.action), answer(s.ok, s.owner, s.port, s.busy));

        if (!s.written) {
            EXPECT_EQ(text(), before);
        } else if (s.owner == 0) {
            // A release leaves an empty object instead of deleting the file.
            EXPECT_EQ(text(), "{}");
        } else {
            const Json claim = core::parse_object(text()).value_or(Json());
            EXPECT_EQ(claim["owner"], s.owner);
            EXPECT_GE(claim["at"].get<double>(), t0);
        }
    }
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(entry.path().filename(), "mic.json");  // no temporary file left behind
}

TEST_F(MicArbiter, UnreadableContentCountsAsFree) {
    // A current time keeps the claim with the quoted owner from being merely expired: only the
    // owner's type can make it count as free.
    const std::string now = std::to_string(core::now());
    struct Case {
        const char* what;
        std::string content;  // empty: no file at all
        int peeked_owner;
    };
    const std::vector<Case> cases = {
        {"no file", "", 0},
        {"broken JSON", "{\"owner\": 7791, \"at\"", 0},
        {"not an object", "[7791]", 0},
        {"an owner that is no number", R"({"owner": "7791", "at": )" + now + "}", 0},
        {"a claim without a time", R"({"owner": 7791})", B},
        {"a time that is no number", R"({"owner": 7791, "at": "now"})", B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the claim A made in the previous case.
        fs::remove(file());
        if (!c.content.empty()) put(c.content);
        // Without a usable time the owner is still reported, but busy stays false and the claim
        // that follows succeeds. For {"owner": 7791}, A sees owner 7791 and then takes over.
        EXPECT_EQ(as(A, "peek"), answer(true, c.peeked_owner, A, false));
        EXPECT_EQ(as(A, "claim"), answer(true, A, A, false));
        EXPECT_EQ(core::parse_object(text()).value_or(Json())["owner"], A);
    }
}

TEST_F(MicArbiter, TheSharedFolderIsMadeOnTheFirstWrite) {
    const fs::path folder = platform::shared_root();
    EXPECT_EQ(folder.parent_path(), fs::path(std::getenv("LOCALAPPDATA")));
    as(A, "peek");
    as(A, "release");
    // Must be checked before the claim below, which creates the folder; looking and releasing
    // nothing write nothing.
    EXPECT_FALSE(fs::exists(folder));
    as(A, "claim");
    EXPECT_TRUE(fs::exists(folder / "mic.json"));
}

TEST_F(MicArbiter, PhoneRequestsNeverTouchTheFile) {
    // With a real holder on disk, an empty owner in the phone's answers shows that the file was
    // not consulted, even under B's own port.
    as(B, "claim");
    const std::string held = text();
    for (const char* action : {"peek", "claim", "beat", "force", "release"}) {
        EXPECT_EQ(as(A, action, false), answer(true, 0, A, false)) << action;
        EXPECT_EQ(as(B, action, false), answer(true, 0, B, false)) << action;
    }
    EXPECT_EQ(text(), held);
}

TEST_F(MicArbiter, AFailedWriteIsIgnored) {
    // A's temporary name is blocked by a folder; B's is not, because each copy has its own.
    fs::create_directories(file().string() + ".7790.tmp");
    // The claim is granted although nothing reached the disk, so B later finds no claim and is
    // granted its own.
    EXPECT_EQ(as(A, "claim"), answer(true, A, A, false));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(as(B, "claim"), answer(true, B, B, false));
    EXPECT_EQ(core::parse_object(text()).value_or(Json())["owner"], B);
}

TEST_F(MicArbiter, ReadersNeverSeeAHalfWrittenFile) {
    // Set once before any thread starts, because the threads share this global and as() would
    // write it from each of them.
    server::PORT = A;
    // The file has to exist before the reader starts, otherwise early reads would count as
    // unopened.
    server::mic_arbiter("claim", true);
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<int> unopened{0};
    std::thread reader([&] {
        while (!done) {
            const auto text = core::read_file(file());
            if (!text)
                ++unopened;
            else if (!core::parse_object(*text))
                ++broken;
        }
    });
    std::vector<std::thread> hud_windows;
    std::atomic<int> refused{0};
    // Four threads make 200 calls each; odd turns beat and rewrite the file, even turns only peek,
    // giving 400 beats in all.
    for (int w = 0; w < 4; ++w)
        hud_windows.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (!server::mic_arbiter(i % 2 ? "beat" : "peek", true)["ok"].get<bool>())
                    ++refused;
        });
    // The writers are joined before done is set, so the reader keeps polling until the last
    // rewrite is over.
    for (auto& t : hud_windows) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(broken, 0);
#ifndef _WIN32
    // Windows may refuse the open while a rename replaces the file; the claim's reader tries again.
    EXPECT_EQ(unopened, 0);
#endif
    EXPECT_EQ(refused, 0);  // every window of one copy is the same owner
}

}  // namespace
