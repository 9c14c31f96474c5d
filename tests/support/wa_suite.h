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
    Browser chrome{dir.path() / "chrome"};
};

// The suite's world; set up once before the first test.
WaSuite& wa_suite();

// An empty WhatsApp (ready, no chats), one blank tab (the WhatsApp tab closed), this suite's
// browser and WhatsApp address chosen, waits at a quarter of their length.
void fresh_wa();
// Opens (or reloads) the WhatsApp page and waits until it shows the simulator's state.
browser::TabRecord show_wa();
// A page expression's value in the WhatsApp tab.
core::Json eval_wa(const std::string& expression);

// Every test starts from an empty WhatsApp (ready, no chats), one blank tab and the WhatsApp
// tab closed; waits run at a quarter of their length.
class WaTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_wa(); }
    void TearDown() override;
    sim::WhatsApp& wa() { return wa_suite().sim.whatsapp(); }
    browser::TabRecord show() { return show_wa(); }
    // Makes the open page take the simulator's latest state now.
    void refresh() { eval_wa("refresh().then(() => true)"); }
    core::Json eval(const std::string& expression) { return eval_wa(expression); }
};

}  // namespace tamvo_test
