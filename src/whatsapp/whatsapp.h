// WhatsApp Web in a tab of the assistant's own browser: whether it is linked, which chats have
// unread messages, opening and reading a chat, and typing and sending a message that is then
// confirmed in the chat. It decides nothing and keeps no state beyond the tab: callers hold the
// WhatsApp page lock around every use, and every send is of a text the user approved.
//
// Failures: core::WAError with a message for the user; BrowserError and TransportError from the
// browser pass up unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "core/errors.h"

namespace whatsapp {

// WhatsApp Web's address (DOVREL_WA_URL, through the outside-hosts table) and its host name,
// by which its tab is found.
std::string URL();
std::string HOST();

struct UnreadChat {
    std::string name;
    int unread = 1;
    bool group = false;
    std::string preview;
};

struct Message {
    std::string when;     // the metadata's time stamp; empty when it cannot be parsed
    std::string who;      // the sender's name in the metadata; empty when not parsed
    bool me = false;      // his own outgoing message
    std::string text;     // visible text, trimmed, never empty
    std::string id = {};  // the page's own id of the message (data-id); empty when it has none
};

struct Chat {
    std::string title;  // as the chat list spells it
    std::vector<Message> messages;
};

// A send whose text was (or may have been) typed into the chat but was not seen arriving there:
// it may have gone, so it must not be offered again as if nothing happened.
struct Unconfirmed : core::WAError {
    using core::WAError::WAError;
};

// The chats a name may mean: the titles equal to it (letter case and surrounding spaces aside)
// and, to offer him, other titles that contain it. Only the chats' own titles count, never the
// previews of their messages.
struct ChatMatch {
    std::vector<std::string> exact;
    std::vector<std::string> similar;
};

// The WhatsApp tab, opened in the background (and given 3 s to start) when there is none.
browser::TabRecord tab(bool open = true);
// "ready", "qr" or "loading" (a page still loading gets a second look 4 s later).
std::string status();
// One look at the page's state ("ready", "qr" or "loading", without the second look of status)
// and, while it asks to be linked, a base64 JPEG of its link code with a margin (of the whole view
// when the code is not found). A page that does not ask gets no picture: a linked one shows his
// chats, which are never pictured for this.
struct LinkLook {
    std::string state;
    std::string jpeg;  // empty unless state is "qr"
};
LinkLook link_code();
// The chats with unread messages, in list order. Throws WAError when the list is not shown.
std::vector<UnreadChat> unread();
// White-space runs made one space, trimmed, lower case.
std::string _norm(std::string_view text);
// The two spellings of one chat title are the same chat: letter case and surrounding spaces aside.
std::string title_key(std::string_view title);
// The form in which a sent text and the text WhatsApp shows for it are compared: white space,
// formatting marks (* _ ~ `) and emoji variation marks left out.
std::string _shown(std::string_view text);
// The chats of the list (else of the search box's results, the box emptied again after) whose
// title is the name; when there is none, other titles containing it.
ChatMatch find_chat(browser::Tab& link, std::string_view name);
// Opens the chat by name among the chats' titles (previews never count) and answers its title,
// once the open chat's header shows exactly that title. Exact: only a title equal to the name;
// otherwise an equal title, else one starting with it, else one containing it. Not among the
// loaded rows: through the search box, which is empty again afterwards. Two chats with the
// chosen title open neither.
std::string open_chat(browser::Tab& link, std::string_view name, bool exact = false);
// The last `count` messages of the open chat, oldest first, those without visible text dropped.
std::vector<Message> read_open_chat(browser::Tab& link, int count = 20);
Chat read_chat(std::string_view name, int count = 20, bool exact = false);
// Opens the chat with exactly that title, checks its header once more, types the text (line
// breaks kept), sends it, and answers the title once a new outgoing message with the whole text
// shows in the chat. Throws WAError when nothing was typed, Unconfirmed when it was typed but not
// seen arriving (whatever went wrong after the typing began).
std::string send(std::string_view title, std::string_view text);

}  // namespace whatsapp
