#include "wa_suite.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/http.h"
#include "whatsapp/whatsapp.h"

namespace tamvo_test {

namespace {

std::unique_ptr<WaSuite> SUITE;

class WaEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { SUITE.reset(); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new WaEnvironment);

}  // namespace

WaSuite& wa_suite() {
    if (!SUITE) {
        SUITE = std::make_unique<WaSuite>();
    }
    return *SUITE;
}

void fresh_wa() {
    WaSuite& suite = wa_suite();
    // A host name of its own, so that no other page of the simulator passes for WhatsApp.
    setenv("DOVREL_WA_URL",
           ("http://wa.localhost:" + std::to_string(suite.sim.port()) + "/wa/").c_str(), 1);
    setenv("TAMVO_HOST_GOOGLE", suite.sim.url().c_str(), 1);
    suite.chrome.select();
    core::set_time_scale(1);  // a browser start takes seconds on a busy machine
    browser::ensure();
    core::set_time_scale(0.25);
    suite.sim.whatsapp().clear();
    const browser::TabRecord blank = browser::new_tab();
    for (const browser::TabRecord& t : browser::tabs())
        if (t.id != blank.id) close_tab(t.id);
}

void WaTest::TearDown() {
    core::set_time_scale(1);
}

browser::TabRecord show_wa() {
    const browser::TabRecord tab = whatsapp::tab();
    browser::Tab link(tab);
    link.call("Page.navigate", {{"url", whatsapp::URL()}});
    for (int i = 0; i < 500; ++i) {
        try {
            if (link.js("typeof S !== 'undefined' && S !== null") == true) break;
        } catch (const std::exception&) {
            // between two documents
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return tab;
}

core::Json eval_wa(const std::string& expression) {
    browser::Tab link(whatsapp::tab());
    return link.js(expression);
}

}  // namespace tamvo_test
