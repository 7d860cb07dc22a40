// Simulated devices: new values for the listed tags from a time base of the tick counter
// (t grows by 1 every 6 s), by each tag's value type and SimType (0 sine, 1 ramp, 2 random).
// No port, no scaling; every listed tag is republished with good quality and a new time stamp.
#pragma once

#include "server/plugin/plugin_api.h"

constexpr DWORD kSimSine = 0;
constexpr DWORD kSimRamp = 1;
constexpr DWORD kSimRandom = 2;

// The time base for a tick count (ms since system start).
double SimulationTime(DWORD tickCount);

// The runtime's pseudo-random generator, 0 to 32767: one sequence per thread, never seeded,
// so every thread starts from the default seed 1.
int SimRand();
// Restarts the calling thread's sequence at `seed` (tests only).
void SimSeed(unsigned seed);

// Computes one tag's new value (quality and time stamp untouched).
void SimulateValue(TagRecord& tag, double t);
// One simulation call over a tag list at the given tick count.
void SimulateTags(TagList& tags, TagUpdateCallback callback, DWORD tickCount);
// The same at the current tick count.
void SimulateTags(TagList& tags, TagUpdateCallback callback);
