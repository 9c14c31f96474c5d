#include "sim_world.h"

#include "brain/ai.h"
#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/tools.h"
#include "core/clock.h"
#include "core/hosts.h"

namespace tamvo_test {

void SimWorld::SetUp() {
    for (const auto& h : core::outside_hosts())
        if (h.key != "tunnel_domain") setenv(std::string(h.env).c_str(), sim_.url().c_str(), 1);
    FreshWorld::SetUp();
    brain::reset_ai();
    brain::init_tools();
    brain::init_conversation();
    brain::set_ai_key("test-token");
}

void SimWorld::TearDown() {
    core::set_time_scale(1);
}

core::Json SimWorld::chat_request(size_t n) {
    const auto requests = sim_.requests("chat");
    if (n >= requests.size()) return core::Json();
    return core::parse_json(requests[n].body).value_or(core::Json());
}

}  // namespace tamvo_test
