// Fills one group with 65,535 tags in random name order, then activates them all by client and
// for monitoring, and reports the time of each step. TX_BENCH_QUICK=1 uses 4,096 tags.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/model/doc.h"

namespace {

double Ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main() {
    SetProcessAnsiCodePage(CP_GBK);
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const int count = quick ? 4096 : TagCounter::kLimit;

    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names.push_back("Tag" + std::to_string(i));
    // The fixed seed gives the same insertion order, and below the same addresses and register
    // ids, in every run, so the times of two builds can be compared.
    std::mt19937 rng(12345);
    std::shuffle(names.begin(), names.end(), rng);

    // The document is held by pointer so that its destruction can be timed as a step of its own by
    // reset().
    auto doc = std::make_unique<CDoc>();
    SilentPrompt prompt;
    doc->SetPrompt(&prompt);
    auto driver = std::make_unique<ODriver>();
    driver->DriverName = "D";
    // The raw pointer is taken before the owning one is passed to the document; later steps use
    // only d and dev.
    ODriver* d = driver.get();
    doc->AddDriver(driver);
    auto device = std::make_unique<ODevice>();
    device->SetName("Dev");
    ODevice* dev = device.get();
    doc->AddDevice(device, d);

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto tag = std::make_unique<OTag>();
        tag->SetName(names[static_cast<size_t>(i)]);
        // The cast keeps the low 16 bits of the draw, so two tags may share an address; names stay
        // unique.
        tag->Addr = static_cast<WORD>(rng());
        tag->RegID = static_cast<WORD>(rng() % 4);
        if (!doc->AddTag(tag, *dev)) {
            std::fprintf(stderr, "add tag %d failed\n", i);
            return 1;
        }
    }
    double addMs = Ms(start);

    start = std::chrono::steady_clock::now();
    for (OTag* tag : dev->Tags())
        dev->ActivateByClient(*tag);
    double clientMs = Ms(start);
    // Releasing every tag here also means that the monitoring step below starts without client
    // activations.
    start = std::chrono::steady_clock::now();
    for (OTag* tag : dev->Tags())
        dev->DeactivateByClient(*tag);
    double releaseMs = Ms(start);

    start = std::chrono::steady_clock::now();
    // The same call switches monitoring on and then off, so the two calls must stay paired and in
    // this order.
    doc->ToggleMonitoring();
    double monitorOnMs = Ms(start);
    start = std::chrono::steady_clock::now();
    doc->ToggleMonitoring();
    double monitorOffMs = Ms(start);

    start = std::chrono::steady_clock::now();
    // After this, d, dev and the tags are gone; only the recorded times may be used.
    doc.reset();
    double teardownMs = Ms(start);

    std::printf("tags: %d\n", count);
    std::printf("add tags in random name order: %.1f ms\n", addMs);
    std::printf("activate all by client:        %.1f ms\n", clientMs);
    std::printf("deactivate all by client:      %.1f ms\n", releaseMs);
    std::printf("monitoring on (all tags):      %.1f ms\n", monitorOnMs);
    std::printf("monitoring off:                %.1f ms\n", monitorOffMs);
    std::printf("close the document:            %.1f ms\n", teardownMs);
    // The global tag count must be back at zero once the document is destroyed; a tag still
    // counted makes the run fail.
    return TagTotal.Get() == 0 ? 0 : 1;
}
