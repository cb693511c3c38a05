// The overall progress of an install as one fraction from 0 to 1, over a stack of nested ranges:
// the run gives each phase a share, a phase gives each operation a share of its own, and each piece
// reports how far it is within its own range. One object per process; the install thread pushes
// and pops ranges while write jobs advance on worker threads, so every operation takes one mutex.
#pragma once

#include <cstddef>

namespace InstallerProgress {

// An absolute piece of the overall scale.
struct ProgressRange {
    float start = 0.0f;
    float size = 0.0f;
};

// Where reported fractions go; its answer is the reporting call's answer. The shared progress record
// (ReportToProgressStatus) unless another is set; none set: nothing is reported and the calls answer true.
using Reporter = bool (*)(float fraction);
void SetReporter(Reporter reporter);
// Publishes the fraction in the shared progress record, which the agent's clients read; true.
bool ReportToProgressStatus(float fraction);

// Every operation below that reports hands min(value + 0.001, 1) to the reporter; the stored value
// has no such offset. Fractions are clamped to [0, 1] first, so nothing set or advanced leaves the
// current range.

// Back to the root range {0, 1} alone and the value 0; reports nothing.
void Reset();
// Pushes the part [start, start + size] of the current range (fractions of it) as the new current
// range, and moves the value to its start.
bool PushRange(float start, float size);
// Drops the current range (never the root); the value stays.
void PopRange();
// The value becomes that point of the current range.
bool SetFraction(float fraction);
// Moves the value forward by that share of the current range, never past its end.
bool AdvanceFraction(float delta);
// The jobs' and operations' name for AdvanceFraction.
inline bool Advance(float delta) { return AdvanceFraction(delta); }
// Stores an overall value as given; reports nothing.
void SetValue(float value);
// The value's position within the current range; 0 for a range of size 0.
float GetFraction();
float GetValue();
ProgressRange GetCurrentRange();
// Ranges on the stack, the root included.
size_t GetRangeCount();

}  // namespace InstallerProgress
