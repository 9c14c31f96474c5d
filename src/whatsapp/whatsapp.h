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
    std::string when;  // the metadata's time stamp; empty when it cannot be parsed
    std::string who;   // the sender's name in the metadata; empty when not parsed
    bool me = false;   // his own outgoing message
    std::string text;  // visible text, trimmed, never empty
};

struct Chat {
    std::string title;  // as the chat list spells it
    std::vector<Message> messages;
};

// The WhatsApp tab, opened in the background (and given 3 s to start) when there is none.
browser::TabRecord tab(bool open = true);
// "ready", "qr" or "loading" (a page still loading gets a second look 4 s later).
std::string status();
// The chats with unread messages, in list order. Throws WAError when the list is not shown.
std::vector<UnreadChat> unread();
// White-space runs made one space, trimmed, lower case.
std::string _norm(std::string_view text);
// Opens the chat by name (exact, then prefix, then part of a title in the list; else through the
// search box, which is empty again afterwards) and answers its title.
std::string open_chat(browser::Tab& link, std::string_view name);
// The last `count` messages of the open chat, oldest first, those without visible text dropped.
std::vector<Message> read_open_chat(browser::Tab& link, int count = 20);
Chat read_chat(std::string_view name, int count = 20);
// Types the text into the chat (line breaks kept), sends it and answers the chat's title once the
// message shows as his last outgoing one.
std::string send(std::string_view name, std::string_view text);

}  // namespace whatsapp
