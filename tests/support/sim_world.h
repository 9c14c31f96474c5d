// A fresh assistant world whose outside services are a simulator running in this process.
#pragma once

#include "sim/sim.h"
#include "world.h"

namespace tamvo_test {

class SimWorld : public FreshWorld {
  protected:
    // Points every outside host at the simulator, starts the core, and signs the AI client in
    // with a test credential.
    void SetUp() override;
    void TearDown() override;
    // The messages of the n-th recorded chat request.
    core::Json chat_request(size_t n);
    sim::Simulator sim_;
};

}  // namespace tamvo_test
