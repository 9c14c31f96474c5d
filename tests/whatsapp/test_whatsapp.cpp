// The WhatsApp Web driver in a real headless Chromium against the simulator's look-alike page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "wa_suite.h"
#include "whatsapp/whatsapp.h"

namespace {

using core::WAError;
using sim::WhatsApp;
using ::testing::ElementsAre;
using ::testing::Pair;

// Gives the browser tests two helpers on top of the shared suite: one turns an expected WAError
// into its text, the other reads the page's search box. Each test builds its chats through wa(),
// calls show(), and only then calls the driver. Results are checked from up to three sides: what
// the driver returns, what the page holds through eval(), and what the simulator recorded through
// wa().sent().
class Driver : public tamvo_test::WaTest {
  protected:
    // The message of the WAError that fn throws; a failure when it throws none.
    template <typename Fn>
    std::string wa_error(Fn fn) {
        // Catching by reference also takes types derived from WAError. An exception of another
        // type passes through and fails the test in GoogleTest itself.
        try {
            fn();
        } catch (const WAError& e) {
            return e.what();
        }
        // ADD_FAILURE records the failure without returning, so it works in a function with a
        // result, where FAIL would not compile. The empty string then goes on to the caller's
        // comparison.
        ADD_FAILURE() << "no WAError";
        return {};
    }
    std::string search_text() {
        // Trimmed so that a box holding only white space, such as a leftover line break, counts as
        // empty.
        return eval("document.getElementById('search').innerText.trim()").get<std::string>();
    }
};

TEST_F(Driver, PageStatesWithTheSecondLookAtALoadingPage) {
    struct Case {
        const char* state;
        double ready_after_s;
        const char* expected;
    };
    // The last two rows start from the same "loading" state: with -1 the page is still loading
    // when status() gives up, with 0.3 it becomes ready in the meantime, so reporting the first
    // look would fail that row.
    for (const Case& c : {Case{"ready", -1, "ready"}, Case{"qr", -1, "qr"},
                          Case{"loading", -1, "loading"}, Case{"loading", 0.3, "ready"}}) {
        wa().set_state(c.state, c.ready_after_s);
        show();
        EXPECT_EQ(whatsapp::status(), c.expected) << c.state << " " << c.ready_after_s;
    }
}

TEST_F(Driver, UnreadChatsInListOrderWithEnglishAndHindiLabels) {
    wa().add_incoming("Rahul Sharma", "Kal milte hain?");
    wa().add_incoming("Rahul Sharma", "Aur haan, file bhi le aana");
    wa().add_incoming("Rahul Sharma", "Theek hai?");
    wa().add_chat("Family", true);
    wa().add_incoming("Family", "Sunday ko sab aa rahe hain", "Maa");
    wa().add_incoming("Family", "Khana ghar pe", "Papa");
    wa().set_label("Family", WhatsApp::Label::hindi);
    wa().add_incoming("Office", "Meeting at 5");
    wa().set_label("Office", WhatsApp::Label::hindi_unread);
    // This chat has only an outgoing message, so nothing in it is unread: five chats are set up
    // and four are expected.
    wa().add_outgoing("Read Chat", "done");
    wa().add_incoming("Neha", "Call me");
    wa().set_label("Neha", WhatsApp::Label::marked);
    show();

    const auto chats = whatsapp::unread();
    // An ASSERT, because the lines below index up to chats[3] and a shorter list would be read out
    // of bounds.
    ASSERT_EQ(chats.size(), 4u);
    EXPECT_EQ(chats[0].name, "Rahul Sharma");
    EXPECT_EQ(chats[0].unread, 3);
    EXPECT_FALSE(chats[0].group);
    EXPECT_EQ(chats[0].preview, "Theek hai?");
    EXPECT_EQ(chats[1].name, "Family");
    EXPECT_EQ(chats[1].unread, 2);
    EXPECT_TRUE(chats[1].group);
    EXPECT_EQ(chats[2].name, "Office");
    EXPECT_EQ(chats[2].unread, 1);
    EXPECT_EQ(chats[3].name, "Neha");
    EXPECT_EQ(chats[3].unread, 1);  // only "marked as unread"
}

TEST_F(Driver, WithoutTheChatListUnreadAndReadingFail) {
    wa().set_state("qr");
    show();
    EXPECT_EQ(wa_error([] { whatsapp::unread(); }), "WhatsApp Web is not open or not logged in.");
    browser::Tab link(whatsapp::tab());
    EXPECT_EQ(wa_error([&] { whatsapp::read_open_chat(link); }), "No chat is open.");
}

TEST_F(Driver, AChatIsOpenedByTheFirstWordInOtherCase) {
    wa().add_chat("Priya Verma");
    wa().add_incoming("Rahul Sharma", "hello");
    show();
    browser::Tab link(whatsapp::tab());
    // Case and outer spaces are set aside and one word of the title is enough here, while the full
    // title comes back. send() is stricter and wants the whole title.
    EXPECT_EQ(whatsapp::open_chat(link, "  RAHUL "), "Rahul Sharma");
    EXPECT_EQ(eval("document.querySelector('#main header span').title"), "Rahul Sharma");
    refresh();
    EXPECT_TRUE(whatsapp::unread().empty());  // opening read it
}

TEST_F(Driver, AChatNotInTheListIsFoundByTheSearchBoxWhichIsEmptiedAfter) {
    wa().add_chat("Rahul Sharma");
    wa().add_chat("Zoya Khan", false, /*listed=*/false);
    wa().add_incoming("Zoya Khan", "Namaste");
    show();
    browser::Tab link(whatsapp::tab());
    EXPECT_EQ(whatsapp::open_chat(link, "zoya"), "Zoya Khan");
    EXPECT_EQ(search_text(), "");
    // Rahul Sharma is the one listed chat, so a single row is what the list holds once the search
    // no longer filters it.
    EXPECT_EQ(eval("document.querySelectorAll('#pane-side [role=listitem]').length"), 1);

    // The failing path must empty the box as well, or the leftover text would stay behind for the
    // next lookup.
    EXPECT_EQ(wa_error([&] { whatsapp::open_chat(link, "Nobody"); }),
              "No chat called \"Nobody\" on WhatsApp.");
    EXPECT_EQ(search_text(), "");
}

TEST_F(Driver, AChatWhoseHeaderNeverShowsDidNotOpen) {
    wa().add_chat("Stuck Chat", false, true, /*opens=*/false);
    show();
    browser::Tab link(whatsapp::tab());
    // The row is found and clicked, so the error differs from the one for an unknown chat, and it
    // names the full title rather than the word asked for.
    EXPECT_EQ(wa_error([&] { whatsapp::open_chat(link, "stuck"); }),
              "The chat \"Stuck Chat\" did not open.");
}

TEST_F(Driver, ReadingKeepsLinesTogetherAndDropsMessagesWithoutText) {
    wa().add_incoming("Rahul Sharma", "message 0", "Rahul");
    // Twenty message elements after it: fourteen incoming, one outgoing of two lines and five
    // photos without visible text.
    for (int i = 1; i <= 14; ++i) {
        // True for i = 3, 6, 9 and 12, which gives four of the five photos; the fifth comes after
        // the outgoing message.
        if (i % 3 == 0) wa().add_incoming("Rahul Sharma", "");
        wa().add_incoming("Rahul Sharma", "message " + std::to_string(i), "Rahul");
    }
    wa().add_outgoing("Rahul Sharma", "First line\nsecond line");
    wa().add_incoming("Rahul Sharma", "");
    show();
    // The limit counts message elements before those without text are dropped. Of 21 elements the
    // last 20 are taken, which leaves out "message 0", and 20 - 5 photos = 15 messages. Counting
    // only messages with text would return 16, starting with "message 0".
    auto chat = whatsapp::read_chat("Rahul", 20);
    EXPECT_EQ(chat.title, "Rahul Sharma");
    ASSERT_EQ(chat.messages.size(), 15u);
    EXPECT_EQ(chat.messages.front().text, "message 1");
    const auto& own = chat.messages.back();
    EXPECT_EQ(own.text, "First line\nsecond line");
    EXPECT_TRUE(own.me);
    EXPECT_EQ(own.who, "Arjun");
    // The time depends on when the test runs, so only its shape is checked.
    EXPECT_THAT(own.when, ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}, .*"));
    EXPECT_FALSE(chat.messages.front().me);
    EXPECT_EQ(chat.messages.front().who, "Rahul");
}

TEST_F(Driver, ASendKeepsItsLineBreaksAndIsConfirmed) {
    wa().add_chat("Rahul Sharma");
    show();
    // Outer white space is trimmed but the inner line break has to survive. The single pair
    // expected below also shows that the break did not split the text into two messages.
    EXPECT_EQ(whatsapp::send("rahul sharma", "  Haan bhai, kal pakka.\nMain 10 baje aaunga  "),
              "Rahul Sharma");
    EXPECT_THAT(wa().sent(),
                ElementsAre(Pair("Rahul Sharma", "Haan bhai, kal pakka.\nMain 10 baje aaunga")));
    EXPECT_EQ(eval("document.getElementById('compose').innerText.trim()"), "");
}

TEST_F(Driver, SendFailures) {
    wa().add_chat("Rahul Sharma");
    show();
    // Nothing is left of this text after trimming, so it is refused instead of sent as a blank
    // message.
    EXPECT_EQ(wa_error([] { whatsapp::send("Rahul Sharma", " \n "); }), "Nothing to send.");

    wa().drop_sends(true);
    EXPECT_EQ(wa_error([] { whatsapp::send("Rahul Sharma", "Kal milte hain"); }),
              "I typed the message but could not confirm it was sent. Please check WhatsApp.");
    EXPECT_TRUE(wa().sent().empty());
}

// A chat is named by its own title, never by a message preview, and a title that only starts
// with or contains the name is offered, not taken.
TEST_F(Driver, TheChatsANameMeansAreTheOnesWithThatTitle) {
    struct Case {
        const char* name;
        bool boss_exists, ram_exists;
        // Titles equal to the name apart from case and outer spaces go to exact; those that merely
        // begin with or contain it go to similar. Both stay empty when no title fits.
        std::vector<std::string> exact, similar;
    };
    const Case cases[] = {
        {"Boss", true, true, {"Boss"}, {"Boss Updates (not your boss)"}},
        {"Boss", false, true, {}, {"Boss Updates (not your boss)"}},
        {"Ram", true, true, {"Ram"}, {"Ramesh Uncle"}},
        {"  rAM ", true, true, {"Ram"}, {"Ramesh Uncle"}},
        {"Ram", true, false, {}, {"Ramesh Uncle"}},
        {"first", true, true, {}, {}},  // only in a preview
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.boss_exists ? " boss" : "") +
                     (c.ram_exists ? " ram" : ""));
        // The rows need a fresh start: the first adds "Boss", and the second expects it to be
        // absent.
        wa().clear();
        wa().add_chat("Boss Updates (not your boss)", true);
        wa().add_incoming("Boss Updates (not your boss)", "Standup at 10", "Manager");
        wa().add_incoming("Priya", "ask Boss first, Ram too");
        wa().add_chat("Ramesh Uncle");
        // Kept out of the list, so the exact title turns up only by searching. Stopping at the
        // visible rows would find just the longer group title.
        if (c.boss_exists) wa().add_chat("Boss", false, /*listed=*/false);
        if (c.ram_exists) wa().add_chat("Ram", false, /*listed=*/false);
        show();
        browser::Tab link(whatsapp::tab());
        const whatsapp::ChatMatch match = whatsapp::find_chat(link, c.name);
        EXPECT_EQ(match.exact, c.exact);
        EXPECT_EQ(match.similar, c.similar);
        EXPECT_EQ(search_text(), "");
    }
}

TEST_F(Driver, ASendGoesOnlyToTheChatWithExactlyThatTitle) {
    wa().add_chat("Boss Updates (not your boss)", true);
    wa().add_incoming("Priya", "Boss said hi");
    wa().add_chat("Ramesh Uncle");
    wa().add_chat("Ram", false, /*listed=*/false);
    // "Two" and "TWO " are the same name once case and outer spaces are set aside, so a send to
    // "Two" is ambiguous and must open neither.
    wa().add_chat("Two", false);
    wa().add_chat("TWO ", false);
    // The header shows another chat than the row clicked.
    wa().set_header("Ramesh Uncle", "Ramesh Uncle (old)");
    show();
    EXPECT_EQ(whatsapp::send("ram", "Kal milte hain"), "Ram");
    EXPECT_EQ(wa_error([] { whatsapp::send("Boss", "Report ready"); }),
              "No chat called \"Boss\" on WhatsApp.");
    EXPECT_EQ(wa_error([] { whatsapp::send("Two", "hi"); }),
              "There is more than one chat called \"Two\" on WhatsApp, so I opened none.");
    // The title matches a row exactly, but the header then reads "Ramesh Uncle (old)". The open
    // chat is checked before anything is typed into it.
    EXPECT_EQ(wa_error([] { whatsapp::send("Ramesh Uncle", "Namaste"); }),
              "The chat \"Ramesh Uncle\" did not open.");
    // Four sends were tried and one message went out, so the three refusals delivered nothing.
    EXPECT_THAT(wa().sent(), ElementsAre(Pair("Ram", "Kal milte hain")));
}

// The confirmation is a new outgoing message with the whole text as WhatsApp shows it: an older
// message that reads the same, or one that shares the first 40 characters, confirms nothing;
// formatting marks and emoji drawn as pictures still confirm.
TEST_F(Driver, ASendIsConfirmedByANewMessageWithTheWholeText) {
    // 49 characters long, so the two texts built from it differ only after the first 40.
    const std::string start = "Thank you for the birthday wishes, it means a lot";
    struct Case {
        const char* name;
        std::string earlier;  // already his last outgoing message
        std::string text;
        bool drop;
        bool confirmed;
    };
    const Case cases[] = {
        {"same start, nothing sent", start + " to me", start + " really", true, false},
        {"same text earlier, nothing sent", "Kal milte hain", "Kal milte hain", true, false},
        {"same text earlier, sent again", "Kal milte hain", "Kal milte hain", false, true},
        {"formatting and emoji", "", "*Happy* birthday 🎉🙏 _bhai_\nMilte hain  ~kal~", false, true},
        {"a plain send", "", "Haan", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wa().clear();
        wa().add_chat("Rahul Sharma");
        if (!c.earlier.empty()) wa().add_outgoing("Rahul Sharma", c.earlier);
        // Set on every row in both directions, since rows that drop the send are followed by rows
        // that must deliver it.
        wa().drop_sends(c.drop);
        show();
        if (c.confirmed) {
            EXPECT_EQ(whatsapp::send("Rahul Sharma", c.text), "Rahul Sharma");
            // The earlier message placed by add_outgoing is not part of sent(), so 1 is right with
            // or without it.
            EXPECT_EQ(wa().sent().size(), 1u);
        } else {
            try {
                whatsapp::send("Rahul Sharma", c.text);
                ADD_FAILURE() << "confirmed";
            } catch (const whatsapp::Unconfirmed& e) {
                EXPECT_STREQ(e.what(),
                             "I typed the message but could not confirm it was sent. Please check "
                             "WhatsApp.");
            }
            EXPECT_TRUE(wa().sent().empty());
        }
    }
}

TEST_F(Driver, MessagesCarryThePagesIdAndEmojiPicturesAsText) {
    wa().add_incoming("Rahul Sharma", "ok");
    wa().add_incoming("Rahul Sharma", "ok 👍");
    show();
    const auto chat = whatsapp::read_chat("Rahul Sharma", 5, true);
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[1].text, "ok 👍");
    EXPECT_FALSE(chat.messages[0].id.empty());
    // Both messages sit in the same chat and begin alike, so the id is what tells them apart.
    EXPECT_NE(chat.messages[0].id, chat.messages[1].id);
    // Shows that the page really drew the emoji as a picture, so the text expected above had to be
    // recovered from the image element.
    EXPECT_EQ(eval("document.querySelectorAll('#main img.emoji').length"), 1);
}

TEST(Shown, WhiteSpaceFormattingMarksAndEmojiVariationsAside) {
    // The asterisks and underscores go, each run of white space including the line break becomes
    // one space, and the heart loses its invisible variation selector.
    EXPECT_EQ(whatsapp::_shown("  *Happy*  birthday\n_bhai_ ❤️ "), "Happy birthday bhai ❤");
    EXPECT_EQ(whatsapp::_shown("a\tb"), whatsapp::_shown("a b"));
    // A text that is merely the beginning of another must stay different, or a cut-off message
    // would count as the whole one.
    EXPECT_NE(whatsapp::_shown("Kal milte hain"), whatsapp::_shown("Kal milte"));
}

TEST(Norm, WhiteSpaceRunsOneSpaceTrimmedLowerCase) {
    EXPECT_EQ(whatsapp::_norm("  Rahul \t SHARMA\n"), "rahul sharma");
    // Letters outside ASCII are lowered too, which a byte-by-byte tolower in the default C locale
    // would leave unchanged.
    EXPECT_EQ(whatsapp::_norm("ÉLAN Ümit"), "élan ümit");
}

}  // namespace
