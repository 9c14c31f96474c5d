// One headless Chromium and one simulator for a whole suite that drives the simulator's
// WhatsApp Web page: starting the browser is the slow part.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "browser/browser.h"
#include "child.h"
#include "chromium.h"
#include "sim/sim.h"
#include "world.h"

namespace tamvo_test {

struct WaSuite {
    TempDir dir;
    sim::Simulator sim;
    Browser chrome{dir.path() / "chrome", free_port()};
};

// The suite's world; set up once before the first test.
WaSuite& wa_suite();

// Every test starts from an empty WhatsApp (ready, no chats), one blank tab and the WhatsApp
// tab closed; waits run at a quarter of their length.
class WaTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    sim::WhatsApp& wa() { return wa_suite().sim.whatsapp(); }
    // Opens (or reloads) the WhatsApp page and waits until it shows the simulator's state.
    browser::TabRecord show();
    // Makes the open page take the simulator's latest state now.
    void refresh();
    // A page expression's value in the WhatsApp tab.
    core::Json eval(const std::string& expression);
};

}  // namespace tamvo_test
