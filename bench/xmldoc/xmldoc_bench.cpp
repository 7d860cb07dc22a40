// Builds, saves, loads and walks project-shaped documents with CXmlDoc and prints the times, so
// that their growth with the number of tags can be read off. The calls are those of the project
// writer and reader: every Tag has thirteen attributes and a Conversion child with six.
//
// TX_BENCH_QUICK=1 runs the small sizes once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/xml/xmldoc.h"

namespace {

using Clock = std::chrono::steady_clock;

// SetText seeds each document with this line, so Project is added after an existing declaration.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";
// The bytes above 0x7F are meaningful only in the code page that main sets before it builds
// anything.
const std::string kDescription = "\xCE\xC2\xB6\xC8 sensor";  // GBK text and ASCII

// tagsPerDevice must be positive, or the device loop in Build would not advance. The last device
// takes the remainder: 10000 tags at 1024 give nine full devices and one of 784.
struct Shape {
    int tags;
    int tagsPerDevice;  // the second half of each device's tags sits in a Group
};

// Enters the current element, adds the tag inside it and leaves again, so the cursor ends on the
// same parent. Callers can therefore write any number of tags in a row.
void WriteTag(CXmlDoc& doc, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "Tag%05d", n);
    doc.EnterElement();
    doc.AddElement("Tag");
    doc.SetAttribute("Name", name);
    doc.SetAttribute("Description", kDescription);
    doc.SetAttribute("RegName", "4x");
    doc.SetAttribute("RegID", 3);
    doc.SetAttribute("Writable", "TRUE");
    doc.SetAttribute("DataType", "Short");
    doc.SetAttribute("TypeID", 2);
    doc.SetAttribute("DataLength", 2);
    // Keeps the address within 16 bits for larger shapes; the largest n used here, 65535, does not
    // wrap.
    doc.SetAttribute("Addr", n % 65536);
    doc.SetAttribute("SubAddr", 0);
    doc.SetAttribute("ShiftAddr", 0);
    doc.SetAttribute("SimType", 0);
    doc.SetAttribute("EnableProcessing", "FALSE");
    // The tag stays the current element while Conversion becomes its child, which is why the next
    // six values go through SetChildAttribute.
    doc.AddChildElement("Conversion");
    doc.SetChildAttribute("Options", 0);
    doc.SetChildAttribute("MinRawRange", "0");
    doc.SetChildAttribute("MaxRawRange", "27648.5");
    doc.SetChildAttribute("MinEngRange", "0");
    doc.SetChildAttribute("MaxEngRange", "100");
    doc.SetChildAttribute("Unit", "C");
    doc.LeaveElement();
}

// The cursor rests on Project between sections. Each section enters as deep as it needs and leaves
// as often, and an unbalanced pair would hang the next element under the wrong parent.
void Build(CXmlDoc& doc, const Shape& shape) {
    doc.SetText(kDeclaration);
    doc.AddElement("Project");
    doc.SetAttribute("ProgID", "Ostrel.DA.1");
    doc.SetAttribute("Web", "http://example.invalid");
    doc.SetAttribute("Date", "2026-12-18");
    doc.SetAttribute("Time", "13:00:00");
    doc.AddChildElement("Drivers");
    doc.EnterElement();
    doc.EnterElement();
    doc.AddElement("Driver");
    doc.SetAttribute("DriverName", "COM1");
    doc.SetAttribute("PLCName", "Modbus RTU");
    doc.SetAttribute("Parameter", "COM1,9600,8,1,None");
    doc.SetAttribute("ProtocolType", 0);
    doc.AddChildElement("SerialPort");
    for (const char* key : {"BaudRate", "DataBit", "StopBit", "Parity", "FlowControl", "TimeOut"})
        doc.SetChildAttribute(key, 1);
    doc.LeaveElement();
    doc.LeaveElement();
    doc.AddChildElement("Devices");
    int n = 0;
    for (int device = 0; n < shape.tags; ++device) {
        // The last device may be short: for 65535 tags at 1024, 63 devices are full and the 64th
        // gets 1023.
        const int count = std::min(shape.tagsPerDevice, shape.tags - n);
        doc.EnterElement();
        doc.EnterElement();
        doc.AddElement("Device");
        doc.SetAttribute("Name", "Device" + std::to_string(device));
        // Rounds up, so an odd tag stays directly in the device: 1023 gives 512 direct and 511
        // grouped, and a single tag gives no Group at all.
        const int direct = (count + 1) / 2;
        for (int i = 0; i < direct; ++i)
            WriteTag(doc, ++n);
        if (count > direct) {
            doc.EnterElement();
            doc.AddElement("Group");
            doc.SetAttribute("Name", "Group");
            for (int i = direct; i < count; ++i)
                WriteTag(doc, ++n);
            doc.LeaveElement();
        }
        doc.LeaveElement();
        // Leaving has made the device a child of the current element again, hence the child calls.
        // These attributes go into a start tag whose contents are already written.
        doc.SetChildAttribute("DriverName", "COM1");
        doc.SetChildAttribute("Address", device + 1);
        doc.SetChildAttribute("IsPacket", "FALSE");
        doc.SetChildAttribute("WordSwap", "FALSE");
        doc.SetChildAttribute("TimeOut", 1000);
        doc.SetChildAttribute("IsSimulate", "FALSE");
        doc.LeaveElement();
    }
}

// Reads every tag the way the project reader does; returns the tags seen.
int ReadTags(CXmlDoc& doc, size_t& checksum) {
    static const char* const kTagKeys[] = {
        "Name",      "Description", "RegName",         "RegID", "Writable",
        "DataType",  "TypeID",      "DataLength",      "Addr",  "SubAddr",
        "ShiftAddr", "SimType",     "EnableProcessing"};
    static const char* const kConversionKeys[] = {"Options",     "MinRawRange", "MaxRawRange",
                                                  "MinEngRange", "MaxEngRange", "Unit"};
    int tags = 0;
    // Each search goes on from the child found last, so the loop ends after the last Tag. Entering
    // and leaving must stay paired for the position to carry over.
    while (doc.FindChildElement("Tag")) {
        doc.EnterElement();
        // Summing the sizes makes use of every value fetched.
        for (const char* key : kTagKeys)
            checksum += doc.GetAttribute(key).size();
        if (doc.FindChildElement("Conversion"))
            for (const char* key : kConversionKeys)
                checksum += doc.GetChildAttribute(key).size();
        doc.LeaveElement();
        ++tags;
    }
    // Groups come after the direct tags, in the order Build writes them. The recursion adds the
    // grouped tags to the same total and would also follow groups inside groups.
    while (doc.FindChildElement("Group")) {
        doc.EnterElement();
        checksum += doc.GetAttribute("Name").size();
        tags += ReadTags(doc, checksum);
        doc.LeaveElement();
    }
    return tags;
}

// Needs the cursor at the start of the document, as it is after a load. A missing section gives
// -1, which cannot equal a tag count and so fails the comparison in main.
int Walk(CXmlDoc& doc, size_t& checksum) {
    int tags = 0;
    if (!doc.FindElement("Project") || !doc.FindChildElement("Drivers"))
        return -1;
    if (!doc.FindChildElement("Devices"))
        return -1;
    doc.EnterElement();
    while (doc.FindChildElement("Device")) {
        doc.EnterElement();
        for (const char* key :
             {"Name", "DriverName", "Address", "IsPacket", "WordSwap", "TimeOut", "IsSimulate"})
            checksum += doc.GetAttribute(key).size();
        tags += ReadTags(doc, checksum);
        doc.LeaveElement();
    }
    doc.LeaveElement();
    return tags;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Best of `runs` runs of `step`.
double Best(int runs, const std::function<void()>& step) {
    // Starts above any real time, so the first run replaces it. The minimum is kept because other
    // load on the machine can only lengthen a run.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        step();
        best = std::min(best, Seconds(t0));
    }
    return best;
}

}  // namespace

int main() {
    SetProcessAnsiCodePage(CP_GBK);
    // Only the presence of the variable counts; TX_BENCH_QUICK=0 selects the quick run too.
    const bool quick = std::getenv("TX_BENCH_QUICK") != nullptr;
    const int runs = quick ? 1 : 3;
    std::vector<Shape> shapes = {{1000, 1024}, {10000, 1024}};
    if (!quick) {
        shapes.push_back({65535, 1024});
        shapes.push_back({65535, 65535});  // every tag in one device
    }

    // mkstemp replaces the six X characters in place, so the string has to be writable and holds
    // the real path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "xmldoc-bench-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    ::close(fd);
    const std::string path = pattern;

    std::printf("%-7s %-12s %10s %9s %9s %9s %9s %11s\n", "tags", "tags/device", "bytes",
                "build ms", "save ms", "load ms", "walk ms", "build ns/tag");
    int failures = 0;
    double firstPerTag = 0;
    for (const Shape& shape : shapes) {
        size_t bytes = 0;
        // Each run starts with an empty document, and the timed step includes creating and
        // destroying it.
        const double build = Best(runs, [&] {
            CXmlDoc doc;
            Build(doc, shape);
            bytes = doc.Text().size();
        });
        // This copy is built outside the timing and serves both the save runs and the final
        // comparison.
        CXmlDoc doc;
        Build(doc, shape);
        bool saved = true, loaded = true;
        // After one failed save the remaining runs skip SaveFile, so the flag stays false.
        const double save = Best(runs, [&] { saved = saved && doc.SaveFile(path); });
        // Each run loads the file afresh (which resets the cursor) and then walks it.
        double load = 1e30, walk = 1e30;
        int walked = 0;
        size_t checksum = 0;
        CXmlDoc back;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            // LoadFile stands on the left so that it runs even after an earlier failure; the walk
            // below needs a fresh cursor each time.
            loaded = back.LoadFile(path) && loaded;
            load = std::min(load, Seconds(t0));
            const auto t1 = Clock::now();
            walked = Walk(back, checksum);
            walk = std::min(walk, Seconds(t1));
        }
        // The round trip must give back the same text byte for byte as well as the full number of
        // tags.
        const bool ok = saved && loaded && walked == shape.tags && back.Text() == doc.Text();
        if (!ok) {
            std::fprintf(stderr, "FAILED for %d tags: saved %d loaded %d walked %d\n", shape.tags,
                         saved, loaded, walked);
            ++failures;
        }
        // Seconds to nanoseconds per tag: 0.05 s for 10000 tags is 5000. A figure that stays level
        // from row to row means linear growth.
        const double perTag = build * 1e9 / shape.tags;
        if (firstPerTag == 0)
            firstPerTag = perTag;
        std::printf("%-7d %-12d %10zu %9.1f %9.1f %9.1f %9.1f %11.0f\n", shape.tags,
                    shape.tagsPerDevice, bytes, build * 1e3, save * 1e3, load * 1e3, walk * 1e3,
                    perTag);
    }
    std::printf("(best of %d runs)\n", runs);
    std::filesystem::remove(path);
    return failures == 0 ? 0 : 1;
}
