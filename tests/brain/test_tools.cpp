/*
 * Checks the tool registry and the dispatcher that stands between a caller and the functions bound
 * to tool names. A call arrives as a name with arguments, given as JSON text or as a parsed value;
 * run_tool reads them, fills in defaults, calls the bound function and hands back its text, or a
 * text that describes the failure. init_tools writes settings into the descriptions and resets the
 * bindings, so a test changes such settings before calling it and binds its own functions
 * afterwards. Several tests also follow a call through to the memory store, the cost tables or the
 * event list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brain/config.h"
#include "brain/events.h"
#include "brain/memory.h"
#include "brain/profile.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "tamvo_lang/lang.h"
#include "world.h"

namespace {

using core::Json;

// Starts each test with a fresh world and freshly initialised tools, so a function bound by one
// test does not answer in the next.
class Tools : public tamvo_test::FreshWorld {
  protected:
    void SetUp() override {
        // The base class goes first because init_tools reads settings, which have to belong to
        // this test's world by then.
        FreshWorld::SetUp();
        brain::init_tools();
    }

    // Finds a tool by a linear search and returns a reference into the registry, not a copy. The
    // callers here use it at once and do not hold it across another init_tools. An unknown name
    // throws, so a misspelt name in a test fails at the lookup and not in a later comparison.
    static const Json& def(std::string_view name) {
        for (const Json& d : brain::TOOL_DEFS())
            if (d["function"]["name"] == name) return d["function"];
        throw std::out_of_range(std::string(name));
    }

    // Binds a tool that answers "ok" and keeps the arguments it was given.
    static std::shared_ptr<Json> capture(std::string_view name) {
        // Shared between the test and the bound function, because the function stays bound after
        // capture has returned. It holds null until the tool is called, and each call overwrites
        // the arguments of the one before.
        auto seen = std::make_shared<Json>();
        brain::bind_tool(name, [seen](const Json& args) {
            *seen = args;
            return std::string("ok");
        });
        return seen;
    }
};

// An environment variable set for one scope and put back afterwards.
class EnvGuard {
  public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the guard; a string
    // literal does. Passing no value removes the variable for the scope, which is different from
    // setting it to an empty string.
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once setenv or unsetenv has run.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(Tools, RegistryOrder) {
    // The whole list is compared in order, so adding, removing or moving a tool means changing
    // this list too.
    const std::vector<std::string> expected = {
        "open_app",        "open_website",   "play_youtube",    "system_status", "volume",
        "media",           "screenshot",     "lock_pc",         "find_files",    "open_path",
        "read_text_file",  "web_search",     "fetch_page",      "search_book",   "news",
        "weather",         "remember",       "forget",          "recall",        "add_note",
        "list_notes",      "reminder",       "delegate",        "team_status",   "agent_result",
        "cost_today",      "look_at_screen", "browse",          "read_page",     "click_on_page",
        "type_on_page",    "type_on_pc",     "whatsapp_unread", "whatsapp_read", "whatsapp_prepare",
        "whatsapp_drafts", "whatsapp_send",  "whatsapp_watch",  "family_list",   "family_add",
        "family_ask",      "my_day",         "family_couple",   "family_card",   "premium_report",
        "set_language"};
    std::vector<std::string> names;
    for (const Json& d : brain::TOOL_DEFS()) {
        EXPECT_EQ(d["type"], "function");
        names.push_back(d["function"]["name"]);
    }
    EXPECT_EQ(names, expected);
}

TEST_F(Tools, DescriptionsAreSentByteForByte) {
    // Set before init_tools runs again, because the host name is written into the descriptions at
    // that point. The browse and premium_report texts below both carry it.
    brain::CFG.set("business_site", "shop.example.in");
    brain::init_tools();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"find_files",
         "Find files by name in Desktop, Documents, Downloads, Pictures, Videos, Music, "
         "C:\\Claude Cowork and C:\\ZarnApp."},
        {"search_book",
         "Search his own book \"Zarnvid\" (five elements, numbers 1-9, Moolank, Bhagyank, birth "
         "grid, remedies, rudraksha, case studies). Returns the best passages with page and "
         "chapter. Search with ENGLISH key words even when he asks in Hindi."},
        {"family_couple",
         "ONLY when he asks about BOTH of them together, him and his spouse: their compatibility, "
         "harmony, friction between them, what each should take care of (ZARN Milan engine). "
         "\"How is MY married life / marriage in MY chart\" is about his own chart: use "
         "family_ask. For anyone else's marriage use family_ask with that member."},
        {"browse",
         "Open a website in Tamvo's own Chrome and READ its text (titles, numbers, tables, "
         "status). Use this to check any page or its status, e.g. shop.example.in/admin. Returns "
         "the page text."},
        {"premium_report",
         "Make the ZARN Premium Report (full kundli + ZARN report as a PDF, the same report as on "
         "shop.example.in) for him or a family member, when he asks for a PDF, full chart, kundli "
         "report, report download or similar. First ask Hindi or English; then call with "
         "language. It shows a price confirmation on his screen; the PDF goes to his Downloads "
         "folder after he confirms there."},
        {"set_language", tamvo_lang::tool_desc()},
    };
    for (const auto& [name, description] : cases) EXPECT_EQ(def(name)["description"], description);
}

TEST_F(Tools, BusinessSiteIsAHostName) {
    struct Case {
        std::string setting;
        std::optional<std::string> brand;  // the brand site's address override
        std::string site;
    };
    const std::vector<Case> cases = {
        {"shop.example.in", "http://127.0.0.1:9/", "shop.example.in"},
        {"  https://my.site.in/home?x=1  ", std::nullopt, "my.site.in"},
        {"", std::nullopt, "zarnvid.com"},
        {"", "http://127.0.0.1:8123/base/", "127.0.0.1:8123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // Must come before init_tools, which reads the variable. It also clears any value from the
        // surrounding shell in the cases without an override, and restores it at the end of each
        // round.
        EnvGuard brand("TAMVO_ZARN", c.brand);
        brain::CFG.set("business_site", c.setting);
        brain::init_tools();
        EXPECT_TRUE(core::contains(def("browse")["description"].get<std::string>(),
                                   "e.g. " + c.site + "/admin. Returns"));
        EXPECT_TRUE(core::contains(def("premium_report")["description"].get<std::string>(),
                                   "as on " + c.site + ") for him"));
    }
}

TEST_F(Tools, ParameterSchemas) {
    // The schemas are compared as dumped text, so the order of the keys counts as well as their
    // values. A tool without mandatory arguments still has an empty "required" list, as
    // system_status and news show.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"system_status", R"~({"type":"object","properties":{},"required":[]})~"},
        {"volume",
         R"~({"type":"object","properties":{"action":{"type":"string","enum":["up","down","mute"]},)~"
         R"~("steps":{"type":"number","description":"1-50, default 5"}},"required":["action"]})~"},
        {"news",
         R"~({"type":"object","properties":{"topic":{"type":"string","description":"optional topic"}},)~"
         R"~("required":[]})~"},
        {"reminder",
         R"~({"type":"object","properties":{"text":{"type":"string","description":"what to remind"},)~"
         R"~("minutes":{"type":"number","description":"minutes from now"}},)~"
         R"~("required":["text","minutes"]})~"},
        {"delegate",
         R"~({"type":"object","properties":{"agent":{"type":"string","enum":["atlas","nova","orion","echo"]},)~"
         R"~("task":{"type":"string","description":"the full task, with every detail the agent needs"}},)~"
         R"~("required":["agent","task"]})~"},
        {"type_on_page",
         R"~({"type":"object","properties":{"text":{"type":"string","description":"what to type"},)~"
         R"~("field":{"type":"string","description":"label or placeholder of the box (optional)"},)~"
         R"~("press_enter":{"type":"boolean","description":"press Enter afterwards"}},)~"
         R"~("required":["text"]})~"},
        {"family_add",
         R"~({"type":"object","properties":{"name":{"type":"string"},)~"
         R"~("relation":{"type":"string","description":"self, wife, husband, son, daughter, mother, father, other"},)~"
         R"~("dob":{"type":"string","description":"DD/MM/YYYY"},"birth_time":{"type":"string"},)~"
         R"~("birth_place":{"type":"string"}},"required":["name","dob"]})~"},
        {"premium_report",
         R"~({"type":"object","properties":{"member":{"type":"string","description":"name or relation; empty = himself"},)~"
         R"~("language":{"type":"string","enum":["hindi","english"]}},"required":[]})~"},
        {"set_language",
         R"~({"type":"object","properties":{"language":{"type":"string","description":"language name, e.g. Tamil"}},)~"
         R"~("required":["language"]})~"},
    };
    for (const auto& [name, schema] : cases) EXPECT_EQ(core::dump(def(name)["parameters"]), schema);

    // Every required name is a property of its own tool.
    for (const Json& d : brain::TOOL_DEFS()) {
        // This covers the tools that have no written-out schema above: a misspelt required name
        // would otherwise demand an argument that the schema never describes.
        const Json& params = d["function"]["parameters"];
        for (const Json& r : params["required"])
            EXPECT_TRUE(params["properties"].contains(r)) << d["function"]["name"] << " " << r;
    }
}

TEST_F(Tools, ArgumentsThatAreNoObjectReadAsEmpty) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string answer;
    };
    // Text that does not parse, a JSON array, blank text and null all end up as an empty object,
    // so the tool gives its own answer for a missing argument. A value of the wrong type counts as
    // missing too: the number 42 is not taken as a fact, nor [5] as minutes. The last two cases
    // show that JSON text and an already parsed object work alike.
    const std::vector<Case> cases = {
        {"remember", "{not json", "Nothing to remember."},
        {"remember", "[\"likes tea\"]", "Nothing to remember."},
        {"remember", "   ", "Nothing to remember."},
        {"remember", Json(), "Nothing to remember."},
        {"remember", Json::array({"likes tea"}), "Nothing to remember."},
        {"remember", R"({"fact": 42})", "Nothing to remember."},
        {"forget", R"({"words": "tea"})", "Tell me what to forget."},
        {"reminder", R"({"text": "tea"})", "Tell me in how many minutes."},
        {"reminder", R"({"text": "tea", "minutes": [5]})", "Tell me in how many minutes."},
        {"remember", R"({"fact": "likes tea"})", "Noted. I will remember that."},
        {"remember", Json{{"fact", "likes chai"}}, "Noted. I will remember that."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brain::run_tool(c.tool, c.arguments), c.answer) << c.tool << " " << c.arguments;
    // Only the two accepted facts may be stored, newest first; a refused call must leave nothing
    // behind.
    EXPECT_EQ(brain::memories(), (std::vector<std::string>{"likes chai", "likes tea"}));
}

TEST_F(Tools, FailuresBecomeTexts) {
    brain::bind_tool("open_app",
                     [](const Json&) -> std::string { throw std::runtime_error("no such app"); });
    brain::bind_tool("browse", [](const Json&) -> std::string {
        throw core::BrowserError("Chrome did not start");
    });
    // The thrown value is no std::exception and has no message to show, so the dispatcher needs a
    // catch-all. Without one, the exception would pass through run_tool to the caller.
    brain::bind_tool("media", [](const Json&) -> std::string { throw 42; });
    brain::bind_tool("family_ask", [](const Json&) -> std::string {
        // The answer carries the message alone; the status 401 does not appear in it.
        throw core::CloudError("Session expired", 401);
    });
    // The prefix depends on the tool and not on the type thrown: my_day is an account tool, so
    // even this bare string is reported as a cloud error, while media above gets the ordinary
    // form.
    brain::bind_tool("my_day", [](const Json&) -> std::string { throw "offline"; });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"open_app", "open_app failed: no such app"},
        {"browse", "browse failed: Chrome did not start"},
        {"media", "media failed: unknown error"},
        {"family_ask", "ZARN cloud error: Session expired"},
        {"my_day", "ZARN cloud error: unknown error"},
        {"fly_to_moon", "Unknown tool fly_to_moon."},
        {"", "Unknown tool ."},
    };
    // The last two names are not in the registry, and they too come back as a text and not as an
    // exception.
    for (const auto& [name, answer] : cases) EXPECT_EQ(brain::run_tool(name, "{}"), answer);
}

TEST_F(Tools, InitClearsBindingsAndOnlyRegisteredNamesBind) {
    capture("open_app");
    EXPECT_EQ(brain::run_tool("open_app", "{}"), "ok");
    // Drops the function bound above, while the tools that init_tools binds itself, such as
    // recall, work again straight away.
    brain::init_tools();
    EXPECT_EQ(brain::run_tool("open_app", "{}"), "open_app failed: not available yet");
    EXPECT_EQ(brain::run_tool("recall", "{}"), "Memory is empty.");  // own tools come back
    // A name outside the registry is a programming error and throws at binding; if it were
    // accepted, the real tool would go on answering "not available yet".
    EXPECT_THROW(brain::bind_tool("open_ap", [](const Json&) { return std::string(); }),
                 std::logic_error);
}

TEST_F(Tools, UnboundToolsAreNotAvailableYet) {
    // These have an implementation as soon as init_tools has run, so the loop skips them. A new
    // tool that init_tools binds itself belongs in this list, or the loop will expect it to be
    // unavailable.
    const std::vector<std::string> own = {"remember",   "forget",     "recall",   "add_note",
                                          "list_notes", "cost_today", "reminder", "search_book"};
    // These names select the "ZARN cloud error" wording. Since is_account_tool is checked for each
    // tool outside the first list, one missing here or wrongly added fails the test.
    const std::vector<std::string> account = {"family_list",    "family_add",    "family_ask",
                                              "my_day",         "family_couple", "family_card",
                                              "premium_report", "set_language"};
    for (const Json& d : brain::TOOL_DEFS()) {
        const std::string name = d["function"]["name"];
        if (std::ranges::count(own, name)) continue;
        const bool is_account = std::ranges::count(account, name) > 0;
        EXPECT_EQ(brain::is_account_tool(name), is_account) << name;
        EXPECT_EQ(brain::run_tool(name, "{}"), is_account ? "ZARN cloud error: not available yet"
                                                          : name + " failed: not available yet");
    }
}

TEST_F(Tools, DispatcherFillsDefaults) {
    struct Case {
        std::string tool;
        std::string arguments;
        Json expected;  // what the owner's function receives
    };
    // Steps are cut toward zero, so 7.9 becomes 7 and -3.5 becomes -3, not -4. Both zero and the
    // text "9" give the default of 5. An empty or non-text city gives the configured one. The wait
    // argument is treated differently: it is filled in when absent, but "soon" is passed on
    // unchanged.
    const std::vector<Case> cases = {
        {"volume", R"({"action": "up", "steps": 7.9})", {{"action", "up"}, {"steps", 7}}},
        {"volume", R"({"action": "down", "steps": -3.5})", {{"action", "down"}, {"steps", -3}}},
        {"volume", R"({"action": "up"})", {{"action", "up"}, {"steps", 5}}},
        {"volume", R"({"action": "up", "steps": 0})", {{"action", "up"}, {"steps", 5}}},
        {"volume", R"({"action": "up", "steps": "9"})", {{"action", "up"}, {"steps", 5}}},
        {"weather", "{}", {{"city", "Pune"}}},
        {"weather", R"({"city": ""})", {{"city", "Pune"}}},
        {"weather", R"({"city": 7})", {{"city", "Pune"}}},
        {"weather", R"({"city": "Delhi"})", {{"city", "Delhi"}}},
        {"search_book", R"({"query": "moolank"})", {{"query", "moolank"}, {"k", 5}}},
        {"search_book", R"({"query": "moolank", "k": 3})", {{"query", "moolank"}, {"k", 3}}},
        {"agent_result", R"({"agent": "nova"})", {{"agent", "nova"}, {"part", 1}}},
        {"agent_result", R"({"agent": "nova", "part": 2})", {{"agent", "nova"}, {"part", 2}}},
        {"look_at_screen", R"({"question": "q"})", {{"question", "q"}, {"wait", 3}}},
        // a value of another type stays for the owner, whose own rules read it
        {"look_at_screen",
         R"({"question": "q", "wait": "soon"})",
         {{"question", "q"}, {"wait", "soon"}}},
        {"open_app", "[1, 2]", Json::object()},
    };
    // init_tools has already run in SetUp, so the default city has to be read from the settings at
    // the time of the call.
    brain::CFG.set("city", "Pune");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        // Binding again replaces the earlier function, including the one that init_tools gave
        // search_book, so each case records into its own object.
        const auto seen = capture(c.tool);
        EXPECT_EQ(brain::run_tool(c.tool, c.arguments), "ok");
        EXPECT_EQ(*seen, c.expected);
        if (c.tool == "volume") {
            // JSON equality treats 7 and 7.0 as the same number, so the comparison above would not
            // notice steps arriving as a floating-point value.
            EXPECT_TRUE((*seen)["steps"].is_number_integer());
        }
    }
}

TEST_F(Tools, RecallAndNotes) {
    EXPECT_EQ(brain::run_tool("recall", "{}"), "Memory is empty.");
    EXPECT_EQ(brain::run_tool("list_notes", "{}"), "No notes yet.");
    // One more than recall shows, so "fact 1" must drop out and "fact 2" close the list. The 11
    // notes do the same for the limit of 10 in list_notes.
    for (int i = 1; i <= 41; ++i) brain::remember("fact " + std::to_string(i));
    for (int i = 1; i <= 11; ++i) brain::add_note("note " + std::to_string(i));
    const auto facts = core::split(brain::run_tool("recall", "{}"), "\n");
    ASSERT_EQ(facts.size(), 40u);  // the newest 40
    EXPECT_EQ(facts.front(), "- fact 41");
    EXPECT_EQ(facts.back(), "- fact 2");
    const auto notes = core::split(brain::run_tool("list_notes", "{}"), "\n");
    ASSERT_EQ(notes.size(), 10u);
    EXPECT_TRUE(notes.front().ends_with("] note 11"));
    EXPECT_TRUE(notes.back().ends_with("] note 2"));
}

TEST_F(Tools, CostTodayShowsRupeesInShortestForm) {
    struct Case {
        std::vector<double> usd;  // live-voice costs of today, at one rupee per dollar
        std::string rupees;
    };
    const std::vector<Case> cases = {
        {{}, "0.0"},         {{3}, "3.0"},           {{12.5}, "12.5"},
        {{0.1, 0.2}, "0.3"}, {{1234.56}, "1234.56"}, {{100000}, "100000.0"},
    };
    // A direct connection to the store's file, used to clear the live-voice rows between cases;
    // otherwise the amounts added for today would pile up from one case to the next.
    core::Database db(brain::profile() / brain::DB_FILE);
    // At this rate the rupee text shows the dollar sum itself. Whole amounts keep one decimal, 0.1
    // + 0.2 reads "0.3" without its binary rounding tail, and 100000 is written out without an
    // exponent.
    brain::CFG.set("usd_inr", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rupees);
        db.exec("DELETE FROM rt");
        for (const double usd : c.usd) brain::add_rt_usd(usd);
        EXPECT_EQ(brain::run_tool("cost_today", "{}"),
                  "Today ₹" + c.rupees + " (0 calls), this month ₹" + c.rupees + ".");
    }

    db.exec("DELETE FROM rt");
    brain::CFG.set("usd_inr", 88.0);
    // Zero tokens cost nothing but still count as a call, which gives the two calls in the answer
    // without changing the amounts.
    brain::add_usage(Json{{"prompt_tokens", 0}, {"completion_tokens", 0}});
    brain::add_usage(Json{{"prompt_tokens", 0}, {"completion_tokens", 0}});
    brain::add_rt_usd(0.5);
    // a day of this month that is never today
    db.prepare("INSERT INTO rt(day, usd) VALUES(?, 1.0)")
        .bind(1, core::today().substr(0, 8) + "00")
        .run();
    // Today is 0.5 × 88 = 44. The month adds the row dated "00", a day no calendar has, so it is
    // (0.5 + 1.0) × 88 = 132 on whatever date the test runs.
    EXPECT_EQ(brain::run_tool("cost_today", "{}"), "Today ₹44.0 (2 calls), this month ₹132.0.");
}

TEST_F(Tools, ReminderThroughTheDispatcher) {
    // Shrinks the two minutes, 120 seconds, to about 12 milliseconds. The minutes are given as the
    // text "2", which the reminder accepts as a number.
    core::set_time_scale(0.0001);
    const std::string answer = brain::run_tool("reminder", R"({"text": "tea", "minutes": "2"})");
    EXPECT_TRUE(answer.starts_with("Reminder set for ") && answer.ends_with(": tea")) << answer;
    // Waits until the event appears, for at most about two seconds (400 × 5 ms), so a reminder
    // that never fires fails the test and does not hang it.
    for (int i = 0; i < 400 && brain::events_since(0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Put back before the checks, because a failing ASSERT_EQ leaves the function at once and
    // later tests would run on the shortened time.
    core::set_time_scale(1);
    const auto fired = brain::events_since(0);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0]["kind"], "reminder");
    EXPECT_EQ(fired[0]["text"], "tea");
}

TEST_F(Tools, ManyCallsAtOnce) {
    // Atomic because the bound function runs on four threads at once; a plain int would lose
    // increments.
    std::atomic<int> calls = 0;
    brain::bind_tool("open_app", [&calls](const Json& args) {
        ++calls;
        return core::str_or(args, "name");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                const std::string name = "app" + std::to_string(t);
                // Each thread sends its own name and expects it back, so arguments that got mixed
                // up between simultaneous calls would show here. The recall call that follows puts
                // the same load on the memory store.
                EXPECT_EQ(brain::run_tool("open_app", Json{{"name", name}}), name);
                EXPECT_EQ(brain::run_tool("recall", "{}"), "Memory is empty.");
            }
        });
    // All threads must finish before the count is read and before it goes out of scope. Four
    // threads with 50 calls each make 200; recall does not add to it.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 200);
}

}  // namespace
