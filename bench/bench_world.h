// A fresh assistant in a temporary folder, its outside world a simulator in this process,
// signed in to the simulated demo account.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "brain/config.h"
#include "brain/tools.h"
#include "core/hosts.h"
#include "core/random.h"
#include "sim/sim.h"
#include "tamvo_cloud/integration.h"

namespace bench {

struct SignedIn {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    sim::Simulator sim;
    SignedIn() {
        for (const auto& h : core::outside_hosts())
            if (h.key != "tunnel_domain") setenv(std::string(h.env).c_str(), sim.url().c_str(), 1);
        setenv("TAMVO_DATA", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        brain::init_core();
        brain::init_tools();
        tamvo_cloud::init_cloud();
        tamvo_cloud::client()->login(sim::Accounts::DEMO_EMAIL, sim::Accounts::DEMO_PASSWORD);
    }
    ~SignedIn() { std::filesystem::remove_all(root); }
};

}  // namespace bench
