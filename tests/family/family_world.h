// A fresh world signed in to the simulator's demo family.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "brain/events.h"
#include "family/family.h"
#include "sim_world.h"
#include "tamvo_cloud/gateway.h"
#include "tamvo_cloud/integration.h"

namespace tamvo_test {

// The family's clock in tests: set FAKE_NOW, then family::set_clock(fake_now).
inline std::atomic<double> FAKE_NOW{0};
inline double fake_now() {
    return FAKE_NOW.load();
}
// Local noon of a day, as epoch seconds.
inline double local_noon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t));
}

// Demo member ids: Rohit (self), Neha (wife), Aarav (son), Myra (daughter), Sushila (mother),
// Ramesh (sasur, still building).
enum Demo : long long { ROHIT = 101, NEHA, AARAV, MYRA, SUSHILA, RAMESH };

class FamilyWorld : public SimWorld {
  protected:
    void SetUp() override {
        SimWorld::SetUp();
        tamvo_cloud::init_cloud();
        family::init_family();
        tamvo_cloud::client()->login(sim::Accounts::DEMO_EMAIL, sim::Accounts::DEMO_PASSWORD);
        tamvo_cloud::proxy_sync();
    }
    void TearDown() override {
        family::drain();
        SimWorld::TearDown();
    }
    // The member record as the account lists it now.
    static family::Member member(long long id) {
        for (const family::Member& m : family::_members())
            if (m.id == id) return m;
        ADD_FAILURE() << "no member " << id;
        return {};
    }
    static std::vector<core::Json> events(std::string_view kind) {
        std::vector<core::Json> out;
        for (core::Json& e : brain::events_since(0))
            if (e["kind"] == kind) out.push_back(std::move(e));
        return out;
    }
};

}  // namespace tamvo_test
