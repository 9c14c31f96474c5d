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

class Driver : public tamvo_test::WaTest {
  protected:
    // The message of the WAError that fn throws; a failure when it throws none.
    template <typename Fn>
    std::string wa_error(Fn fn) {
        try {
            fn();
        } catch (const WAError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no WAError";
        return {};
    }
    std::string search_text() {
        return eval("document.getElementById('search').innerText.trim()").get<std::string>();
    }
};

TEST_F(Driver, PageStatesWithTheSecondLookAtALoadingPage) {
    struct Case {
        const char* state;
        double ready_after_s;
        const char* expected;
    };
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
    wa().add_outgoing("Read Chat", "done");
    wa().add_incoming("Neha", "Call me");
    wa().set_label("Neha", WhatsApp::Label::marked);
    show();

    const auto chats = whatsapp::unread();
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
    EXPECT_EQ(eval("document.querySelectorAll('#pane-side [role=listitem]').length"), 1);

    EXPECT_EQ(wa_error([&] { whatsapp::open_chat(link, "Nobody"); }),
              "No chat called \"Nobody\" on WhatsApp.");
    EXPECT_EQ(search_text(), "");
}

TEST_F(Driver, AChatWhoseHeaderNeverShowsDidNotOpen) {
    wa().add_chat("Stuck Chat", false, true, /*opens=*/false);
    show();
    browser::Tab link(whatsapp::tab());
    EXPECT_EQ(wa_error([&] { whatsapp::open_chat(link, "stuck"); }),
              "The chat \"Stuck Chat\" did not open.");
}

TEST_F(Driver, ReadingKeepsLinesTogetherAndDropsMessagesWithoutText) {
    wa().add_incoming("Rahul Sharma", "message 0", "Rahul");
    // Twenty message elements after it: fourteen incoming, one outgoing of two lines and five
    // photos without visible text.
    for (int i = 1; i <= 14; ++i) {
        if (i % 3 == 0) wa().add_incoming("Rahul Sharma", "");
        wa().add_incoming("Rahul Sharma", "message " + std::to_string(i), "Rahul");
    }
    wa().add_outgoing("Rahul Sharma", "First line\nsecond line");
    wa().add_incoming("Rahul Sharma", "");
    show();
    auto chat = whatsapp::read_chat("Rahul", 20);
    EXPECT_EQ(chat.title, "Rahul Sharma");
    ASSERT_EQ(chat.messages.size(), 15u);
    EXPECT_EQ(chat.messages.front().text, "message 1");
    const auto& own = chat.messages.back();
    EXPECT_EQ(own.text, "First line\nsecond line");
    EXPECT_TRUE(own.me);
    EXPECT_EQ(own.who, "Arjun");
    EXPECT_THAT(own.when, ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}, .*"));
    EXPECT_FALSE(chat.messages.front().me);
    EXPECT_EQ(chat.messages.front().who, "Rahul");
}

TEST_F(Driver, ASendKeepsItsLineBreaksAndIsConfirmed) {
    wa().add_chat("Rahul Sharma");
    show();
    EXPECT_EQ(whatsapp::send("rahul", "  Haan bhai, kal pakka.\nMain 10 baje aaunga  "),
              "Rahul Sharma");
    EXPECT_THAT(wa().sent(),
                ElementsAre(Pair("Rahul Sharma", "Haan bhai, kal pakka.\nMain 10 baje aaunga")));
    EXPECT_EQ(eval("document.getElementById('compose').innerText.trim()"), "");
}

TEST_F(Driver, SendFailures) {
    wa().add_chat("Rahul Sharma");
    show();
    EXPECT_EQ(wa_error([] { whatsapp::send("Rahul", " \n "); }), "Nothing to send.");

    wa().drop_sends(true);
    EXPECT_EQ(wa_error([] { whatsapp::send("Rahul", "Kal milte hain"); }),
              "I typed the message but could not confirm it was sent. Please check WhatsApp.");
    EXPECT_TRUE(wa().sent().empty());
}

TEST_F(Driver, AnEarlierOutgoingMessageWithTheSameStartConfirmsAtOnce) {
    // The check compares the first 40 characters of his last outgoing message; one already
    // there passes it even when this send goes nowhere.
    const std::string start = "Thank you for the birthday wishes, it means a lot";
    wa().add_outgoing("Rahul Sharma", start + " to me");
    wa().drop_sends(true);
    show();
    EXPECT_EQ(whatsapp::send("Rahul", start + " really"), "Rahul Sharma");
    EXPECT_TRUE(wa().sent().empty());
}

TEST(Norm, WhiteSpaceRunsOneSpaceTrimmedLowerCase) {
    EXPECT_EQ(whatsapp::_norm("  Rahul \t SHARMA\n"), "rahul sharma");
    EXPECT_EQ(whatsapp::_norm("ÉLAN Ümit"), "élan ümit");
}

}  // namespace
