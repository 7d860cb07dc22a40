// The simulation formulas, ramps, random values, time stamps and callbacks.
#include "server/io/simulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/types/bstr.h"

namespace {

struct Published {
    DWORD handle;
    WORD quality;
};
// The callback takes no context argument, so its records go to a global list, which a test clears
// before it counts them.
std::vector<Published> g_published;
void Collect(DWORD handle, VARIANT*, WORD quality, FILETIME*) {
    g_published.push_back({handle, quality});
}

// The record starts zeroed: handle 0, so no callback is made for it, and a numeric value of 0 from
// which ramps start.
TagRecord SimTag(VARTYPE vt, DWORD sim) {
    TagRecord t{};
    VariantInit(&t.Value);
    t.Value.vt = vt;
    t.SimType = sim;
    return t;
}

// Runs one simulation pass over a list that holds just this tag. The node and list live only for
// the call, so what lasts between steps is in the tag itself or, for random values, in the
// thread's generator.
void Step(TagRecord& tag, DWORD tick) {
    TagListNode node{nullptr, nullptr, &tag};
    TagList list{nullptr, &node, &node, 1};
    SimulateTags(list, &Collect, tick);
}

TEST(SimulationTest, SineOverOnePeriod) {
    // t grows by 1 every 6 s; the period is 20 units (120 s).
    struct {
        DWORD tick;
        SHORT i2;
    } points[] = {{0, 50},
                  {30000, 100},
                  {29000, 99},
                  {60000, 50},
                  {90000, 0},
                  {126000, 65},
                  // With pi taken as 3.1415926535 the sine is a hair below 0 at a whole
                  // period, and truncation gives 49.
                  {120000, 49}};
    // Integer types get 50 + 50 * sin(2 * pi * t / 20), truncated, with t = tick / 6000 as a
    // fraction. At tick 29000 t is 4.83 and the sine 0.9986, so 99.93 becomes 99; at 126000 t is
    // 21, and 65.45 becomes 65.
    for (auto p : points) {
        TagRecord i2 = SimTag(VT_I2, kSimSine);
        Step(i2, p.tick);
        EXPECT_EQ(i2.Value.iVal, p.i2) << p.tick;
        TagRecord i4 = SimTag(VT_I4, kSimSine);
        Step(i4, p.tick);
        EXPECT_EQ(i4.Value.lVal, p.i2);
        TagRecord ui1 = SimTag(VT_UI1, kSimSine);
        Step(ui1, p.tick);
        EXPECT_EQ(ui1.Value.bVal, p.i2);
    }
    // Floating-point types get the bare sine from -1 to 1, without the shift and scale of the
    // integers.
    TagRecord r8 = SimTag(VT_R8, kSimSine);
    Step(r8, 30000);
    EXPECT_DOUBLE_EQ(r8.Value.dblVal, 1.0);
    TagRecord r4 = SimTag(VT_R4, kSimSine);
    Step(r4, 90000);
    EXPECT_FLOAT_EQ(r4.Value.fltVal, -1.0f);
    // Booleans toggle with the parity of t.
    for (auto [tick, expected] : {std::pair<DWORD, VARIANT_BOOL>{0, VARIANT_FALSE},
                                  {6000, VARIANT_TRUE},
                                  {11999, VARIANT_TRUE},
                                  {12000, VARIANT_FALSE}}) {
        // Only the whole part of t counts: tick 11999 still has t = 1, odd and true, while 12000
        // has t = 2, even and false. Sine and ramp agree for booleans.
        for (DWORD sim : {kSimSine, kSimRamp}) {
            TagRecord b = SimTag(VT_BOOL, sim);
            Step(b, tick);
            EXPECT_EQ(b.Value.boolVal, expected) << tick;
        }
    }
}

TEST(SimulationTest, RampsCountPerCallAndFromWrittenValues) {
    TagRecord i4 = SimTag(VT_I4, kSimRamp);
    for (int i = 1; i <= 100; ++i) {
        // The tick stays 0 throughout, so integer ramps advance by one per call and not with time.
        // The 100th step goes from 99 back to 0.
        Step(i4, 0);
        EXPECT_EQ(i4.Value.lVal, i % 100);
    }
    i4.Value.lVal = 250;  // a client's write
    Step(i4, 0);
    // The step works on whatever value it finds: (250 + 1) mod 100 = 51.
    EXPECT_EQ(i4.Value.lVal, 51);

    TagRecord i2 = SimTag(VT_I2, kSimRamp);
    // The remainder in C++ keeps the sign, so (-5 + 1) mod 100 is -4 and the ramp climbs through
    // 0.
    i2.Value.iVal = -5;
    std::vector<SHORT> seen;
    for (int i = 0; i < 7; ++i) {
        Step(i2, 0);
        seen.push_back(i2.Value.iVal);
    }
    EXPECT_EQ(seen, (std::vector<SHORT>{-4, -3, -2, -1, 0, 1, 2}));

    TagRecord ui1 = SimTag(VT_UI1, kSimRamp);
    ui1.Value.bVal = 255;
    Step(ui1, 0);
    EXPECT_EQ(ui1.Value.bVal, 56);  // (255 + 1) mod 100

    // Floating-point ramps follow the clock: one step every 6 s.
    struct {
        DWORD tick;
        double value;
    } clock[] = {{0, 0}, {5999, 0}, {6000, 1}, {11999, 1}, {12000, 2}, {606000, 1}};
    // The value is the whole part of tick / 6000, mod 100: tick 606000 gives 101 and so 1.
    for (auto c : clock) {
        TagRecord r8 = SimTag(VT_R8, kSimRamp);
        Step(r8, c.tick);
        EXPECT_DOUBLE_EQ(r8.Value.dblVal, c.value) << c.tick;
        Step(r8, c.tick);  // a second call at the same time does not step
        EXPECT_DOUBLE_EQ(r8.Value.dblVal, c.value);
        TagRecord r4 = SimTag(VT_R4, kSimRamp);
        Step(r4, c.tick);
        EXPECT_FLOAT_EQ(r4.Value.fltVal, static_cast<float>(c.value));
    }
}

TEST(SimulationTest, QualityTimestampsCallbacksAndUntouchedTypes) {
    g_published.clear();
    TagRecord text = SimTag(VT_BSTR, kSimSine);
    text.Value.bstrVal = SysAllocString(u"hello");
    text.TagHandle = 9;
    text.Quality = 0x18;
    // An empty value becomes a VT_R8 of 0 even though simulation type 7 produces nothing, whereas
    // the VT_I2 tag with the same type keeps its 33.
    TagRecord empty = SimTag(VT_EMPTY, 7);
    TagRecord unknown = SimTag(VT_I2, 7);
    unknown.Value.iVal = 33;
    TagRecord hidden = SimTag(VT_I4, kSimRamp);  // handle 0: no callback
    TagListNode nodes[4] = {{&nodes[1], nullptr, &text},
                            {&nodes[2], &nodes[0], &empty},
                            {&nodes[3], &nodes[1], &unknown},
                            {nullptr, &nodes[2], &hidden}};
    TagList list{nullptr, &nodes[0], &nodes[3], 4};
    SimulateTags(list, &Collect, 12345);
    EXPECT_EQ(std::u16string(text.Value.bstrVal), u"hello");
    EXPECT_EQ(empty.Value.vt, VT_R8);
    EXPECT_EQ(empty.Value.dblVal, 0.0);
    EXPECT_EQ(unknown.Value.iVal, 33);
    EXPECT_EQ(hidden.Value.lVal, 1);
    // Quality and time stamp are set for all four tags, also where the value was left alone.
    for (TagRecord* t : {&text, &empty, &unknown, &hidden}) {
        EXPECT_EQ(t->Quality, 0xC0);
        EXPECT_NE(FileTimeToUInt64(t->Timestamp), 0u);
    }
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(g_published[0].handle, 9u);
    EXPECT_EQ(g_published[0].quality, 0xC0);
    // A new time stamp at every call, even when the value stays.
    FILETIME before = text.Timestamp;
    // The pause lets the clock move on, so that the second time stamp can be strictly greater.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SimulateTags(list, &Collect, 12345);
    EXPECT_GT(FileTimeToUInt64(text.Timestamp), FileTimeToUInt64(before));
    EXPECT_EQ(g_published.size(), 2u);
    VariantClear(&text.Value);
}

TEST(SimulationTest, RandomSequenceStartsFromTheDefaultSeedOnEveryThread) {
    auto sequence = [] {
        std::vector<int> values;
        TagRecord i2 = SimTag(VT_I2, kSimRandom);
        TagRecord r8 = SimTag(VT_R8, kSimRandom);
        TagRecord b = SimTag(VT_BOOL, kSimRandom);
        for (int i = 0; i < 20; ++i) {
            // Each step draws one number, so the draws go to the integer, the double and the
            // boolean in turn.
            Step(i2, 0);
            Step(r8, 0);
            Step(b, 0);
            values.push_back(i2.Value.iVal);
            // The double is a whole number from 0 to 299 divided by 3; times 3 plus 0.5 recovers
            // that number despite rounding.
            values.push_back(static_cast<int>(r8.Value.dblVal * 3 + 0.5));
            values.push_back(b.Value.boolVal);
        }
        return values;
    };
    std::vector<int> a, b;
    // The generator's state belongs to the thread, so each run needs a new one. The first thread
    // ends before the second starts: with shared state the second run would continue the sequence
    // and differ.
    std::thread([&] { a = sequence(); }).join();
    std::thread([&] { b = sequence(); }).join();
    EXPECT_EQ(a, b);
    // The runtime's generator from seed 1: 41, 18467, 6334, ...
    std::vector<int> first;
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            first.push_back(SimRand());
    }).join();
    EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334}));
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[0], 41);           // 41 mod 100
    EXPECT_EQ(a[1], 18467 % 300);  // (18467 mod 300) / 3, times 3
    EXPECT_EQ(a[2], 0);            // 6334 is even: false
}

}  // namespace
