#include "brain/tool_context.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace brain {

namespace {
// A pointer to marks kept by a ToolMarks: a thread_local with a destructor crashes at thread exit
// with MinGW's threads.
thread_local const ToolContext* MARKS = nullptr;

std::atomic<unsigned long long> TURNS{0};

std::mutex live_lock;
std::string live_heard;
unsigned long long live_number = 0;
}  // namespace

unsigned long long begin_turn() {
    return ++TURNS;
}

unsigned long long turns_begun() {
    return TURNS.load();
}

unsigned long long live_turn(const std::string& heard) {
    std::lock_guard lock(live_lock);
    if (live_number == 0 || heard != live_heard) {
        live_heard = heard;
        live_number = begin_turn();
    }
    return live_number;
}

const ToolContext& TL() {
    static const ToolContext none;
    return MARKS ? *MARKS : none;
}

ToolMarks::ToolMarks(ToolContext marks) : marks_(std::move(marks)), before_(MARKS) {
    MARKS = &marks_;
}

ToolMarks::~ToolMarks() {
    MARKS = before_;
}

std::optional<Checked>& checked() {
    thread_local std::optional<Checked> mark;
    return mark;
}

}  // namespace brain
