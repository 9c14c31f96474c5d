// The phone link: the tunnel's public address changes with every start, so the PC registers its
// current address with the account every couple of minutes and whenever it changes; the account
// answers a stable link for this PC, which the HUD shows for the phone.
#pragma once

#include <string>

#include "core/json.h"

namespace tamvo_cloud {

struct PhoneLink {
    std::string link;  // the account's link for this PC; empty until the first answer
    std::string url;   // the tunnel address last registered; empty for none
    double at = 0;     // the last successful registration, seconds since the epoch
};
PhoneLink phone_link();
core::Json phone_json();  // {link, url, at}

// One registration when it is needed: signed in, and a new address, no link yet, or the last
// one 110 s old or more. A failure is logged (phone_link_error) and leaves the record as it
// was. Answers the record.
PhoneLink phone_sync();

// A fresh record (a new world, or another account signed in).
void forget_phone();

}  // namespace tamvo_cloud
