/*
 * Produces simulated tag values in place, without any device. SimulateTags turns the tick count
 * into one time value for the whole list, then updates each record and reports it through the
 * callback. Some values follow that time, while integer ramps continue from the value stored in
 * the tag.
 */
#include "server/io/simulation.h"

#include <cmath>

#include "platform/types/sync.h"

namespace {
// Each thread has its own sequence and needs no lock; SimSeed affects only the calling thread.
thread_local unsigned g_randState = 1;
constexpr double kPi = 3.1415926535;
}  // namespace

double SimulationTime(DWORD tickCount) {
    // One unit is 6000 ms, so a full sine period of 20 units lasts two minutes.
    return static_cast<double>(tickCount) * 0.00016666666666666666;
}

int SimRand() {
    g_randState = g_randState * 214013u + 2531011u;
    // Bits 16 to 30 give 0 to 32767; state 1 yields 41 first.
    return static_cast<int>((g_randState >> 16) & 0x7FFF);
}

void SimSeed(unsigned seed) {
    g_randState = seed;
}

void SimulateValue(TagRecord& tag, double t) {
    VARIANT& v = tag.Value;
    // An untyped tag becomes a double at zero and starts simulating on the next pass.
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) {
        v.vt = VT_R8;
        v.dblVal = 0.0;
        return;
    }
    const DWORD sim = tag.SimType;
    if (sim > kSimRandom)
        return;
    const double s = std::sin(kPi * t * 0.1);
    const long long whole = static_cast<long long>(t);  // toward zero; t is never negative
    switch (v.vt) {
        case VT_I2:
            // Sine is shifted to 0 to 100, so s = 0.5 gives 75. The ramp advances once per pass
            // and goes from 99 to 0.
            if (sim == kSimSine)
                v.iVal = static_cast<SHORT>(static_cast<int>((s + 1.0) * 50.0));
            else if (sim == kSimRamp)
                v.iVal = static_cast<SHORT>((static_cast<int>(v.iVal) + 1) % 100);
            else
                v.iVal = static_cast<SHORT>(SimRand() % 100);
            break;
        case VT_I4:
            if (sim == kSimSine)
                v.lVal = static_cast<int>((s + 1.0) * 50.0);
            else if (sim == kSimRamp)
                v.lVal = static_cast<LONG>((static_cast<long long>(v.lVal) + 1) % 100);
            else
                v.lVal = SimRand() % 100;
            break;
        case VT_UI1:
            if (sim == kSimSine)
                v.bVal = static_cast<BYTE>(static_cast<int>((s + 1.0) * 50.0));
            else if (sim == kSimRamp)
                v.bVal = static_cast<BYTE>((static_cast<unsigned>(v.bVal) + 1) % 100);
            else
                v.bVal = static_cast<BYTE>(SimRand() % 100);
            break;
        case VT_R4:
            // Real ramps follow the clock instead of the stored value: t = 250.7 gives 50. Random
            // values run from 0 to about 99.67 in thirds.
            if (sim == kSimSine)
                v.fltVal = static_cast<float>(s);
            else if (sim == kSimRamp)
                v.fltVal = static_cast<float>(whole % 100);
            else
                v.fltVal = static_cast<float>((SimRand() % 300) * 0.3333333333333333);
            break;
        case VT_R8:
            if (sim == kSimSine)
                v.dblVal = s;
            else if (sim == kSimRamp)
                v.dblVal = static_cast<double>(whole % 100);
            else
                v.dblVal = (SimRand() % 300) * 0.3333333333333333;
            break;
        case VT_BOOL:
            // Sine and ramp both toggle whenever the whole part of t changes, every six seconds.
            if (sim == kSimRandom)
                v.boolVal = (SimRand() & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            else
                v.boolVal = (whole & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            break;
    }
}

void SimulateTags(TagList& tags, TagUpdateCallback callback, DWORD tickCount) {
    const double t = SimulationTime(tickCount);
    for (TagListNode* node = tags.Head; node; node = node->Next) {
        TagRecord& tag = *node->Tag;
        tag.Quality = 0xC0;
        SimulateValue(tag, t);
        CoFileTimeNow(&tag.Timestamp);
        // A tag with handle 0 is still updated, but not reported. The callback receives pointers
        // into the record, so value and time stamp must be set before it.
        if (tag.TagHandle != 0 && callback)
            callback(tag.TagHandle, &tag.Value, 0xC0, &tag.Timestamp);
    }
}

void SimulateTags(TagList& tags, TagUpdateCallback callback) {
    SimulateTags(tags, callback, GetTickCount());
}
