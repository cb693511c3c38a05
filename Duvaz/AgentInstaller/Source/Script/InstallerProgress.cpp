/*
 * Turns the progress of nested steps into one overall value and reports it. PushRange narrows the
 * stack of ranges to a part of the current one, SetFraction and AdvanceFraction move the value
 * within the top range, and PopRange returns to the enclosing one. All of them reach the shared
 * state through Locked, so calls from several threads are serialized. Each push needs a matching
 * pop, or later fractions are mapped into the wrong range.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"

#include <algorithm>
#include <vector>

#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Lock/Lock.h"

namespace InstallerProgress {
namespace {

struct State {
    State() {
        Zentrova::Lock::InitMutex(&mutex);
        ranges.push_back({0.0f, 1.0f});
    }
    Zentrova::Lock::Mutex mutex;
    std::vector<ProgressRange> ranges;  // never empty: the root range stays at the bottom
    float value = 0.0f;
    Reporter reporter = &ReportToProgressStatus;
};

// Never destroyed: worker threads of the job pools live as long as the process.
State& TheState() {
    static State* state = new State;
    return *state;
}

// Values outside 0 to 1 are pulled to the nearer end.
float Clamp(float x) { return std::max(std::min(1.0f, x), 0.0f); }

float FractionOf(const State& state) {
    const ProgressRange& current = state.ranges.back();
    // An empty range counts as fraction 0, which avoids dividing by zero. The result is not
    // clamped and can leave 0 to 1 after SetValue or a pop.
    return current.size > 0.0f ? (state.value - current.start) / current.size : 0.0f;
}

// Runs the body with the mutex held; reports made inside leave in the order the value moved.
template <class Body>
auto Locked(Body body) {
    State& state = TheState();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    return body(state);
}

// With the mutex held.
bool Report(const State& state) {
    // Reports slightly ahead of the value, 0.5 as 0.501, and stops at 1. The reporter runs under
    // the mutex, so a slow one holds up every other caller.
    const float fraction = std::min(state.value + 0.001f, 1.0f);
    return state.reporter != nullptr ? state.reporter(fraction) : true;
}

}  // namespace

bool ReportToProgressStatus(float fraction) {
    InstallerProgressStatus::SetProgress(fraction);
    return true;
}

void SetReporter(Reporter reporter) {
    Locked([&](State& state) { state.reporter = reporter; });
}

void Reset() {
    Locked([](State& state) {
        state.ranges.assign(1, ProgressRange{0.0f, 1.0f});
        state.value = 0.0f;
    });
}

bool PushRange(float start, float size) {
    return Locked([&](State& state) {
        const ProgressRange parent = state.ranges.back();
        // Not cut at the parent's end: callers keep start + size within 1.
        const ProgressRange range{parent.start + Clamp(start) * parent.size, Clamp(size) * parent.size};
        state.ranges.push_back(range);
        state.value = range.start;
        return Report(state);
    });
}

void PopRange() {
    Locked([](State& state) {
        // The root range survives surplus pops. The value stays where it is and nothing is
        // reported.
        if (state.ranges.size() > 1) {
            state.ranges.pop_back();
        }
    });
}

bool SetFraction(float fraction) {
    return Locked([&](State& state) {
        const ProgressRange& current = state.ranges.back();
        state.value = current.start + Clamp(fraction) * current.size;
        return Report(state);
    });
}

bool AdvanceFraction(float delta) {
    return Locked([&](State& state) {
        const ProgressRange& current = state.ranges.back();
        // With start 0.5, size 0.4 and value 0.6 the fraction is 0.25; a delta of 0.5 makes it
        // 0.75 and the value 0.8.
        state.value = current.start + Clamp(FractionOf(state) + delta) * current.size;
        return Report(state);
    });
}

// Takes an overall value, not a fraction of the current range; it is neither clamped nor reported.
void SetValue(float value) {
    Locked([&](State& state) { state.value = value; });
}

float GetFraction() {
    return Locked([](const State& state) { return FractionOf(state); });
}

float GetValue() {
    return Locked([](const State& state) { return state.value; });
}

ProgressRange GetCurrentRange() {
    return Locked([](const State& state) { return state.ranges.back(); });
}

size_t GetRangeCount() {
    return Locked([](const State& state) { return state.ranges.size(); });
}

}  // namespace InstallerProgress
