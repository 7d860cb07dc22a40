/*
 * Drives CXmlDoc through its public calls and compares the resulting text, cursor, messages and
 * element index with exact expectations. Documents come from SetText or LoadFile, are walked with
 * the Find, Enter and Leave calls, edited with the Add and Set calls and written by SaveFile.
 * After edits, Flatten and ExpectIndexInStep check the incrementally updated index against a new
 * parse of the same text. The tests share one process-wide setting, the GBK code page installed
 * before the first of them runs, and file tests work in a TempFolder of their own.
 */
#include "server/files/xml/xmldoc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "platform/types/codepage.h"

namespace {

namespace fs = std::filesystem;

// GBK and UTF-8 forms of a few characters.
const std::string kZhongGbk = "\xD6\xD0";  // U+4E2D
const std::string kZhongUtf8 = "\xE4\xB8\xAD";
const std::string kWenGbk = "\xCE\xC4";  // U+6587
const std::string kWenUtf8 = "\xE6\x96\x87";
const std::string kTagGbk = "\xB1\xEA\xC7\xA9";     // U+6807 U+7B7E
const std::string kHangulUtf8 = "\xED\x95\x9C";     // U+D55C, not in GBK
const std::string kEmojiUtf8 = "\xF0\x9F\x98\x80";  // U+1F600

// Has no root element, so SetText returns false for it alone, yet the text is kept and can be
// built upon. The gb2312 label also makes SaveFile and LoadFile pass the bytes through without
// UTF-8 conversion.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";

// Text held in memory is GBK in these tests, so entity decoding, file conversion and the handling
// of double-byte characters all depend on this setting. googletest calls SetUp once, ahead of the
// first test.
class GbkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SetProcessAnsiCodePage(CP_GBK); }
};
// The variable exists only so that the registration runs during static initialization, before the
// tests are started. googletest takes ownership of the environment, which is why nothing here
// deletes it.
const auto* const kGbk = ::testing::AddGlobalTestEnvironment(new GbkEnvironment);

// Owns a uniquely named folder for the lifetime of one test and removes it with its contents at
// the end, also when a failed ASSERT leaves the test early.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; the
        // string then holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "xmldoc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload taking an error_code reports failure without a filesystem_error, which must
        // not escape from a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Only builds a path and creates nothing. An empty name gives the folder itself with a
    // trailing separator, which the failure tests use as something that exists but is no regular
    // file.
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are in the file before the path is returned. An existing file of that name is
        // truncated.
        std::ofstream(File(name), std::ios::binary) << bytes;
        return File(name);
    }

private:
    fs::path path_;
};

// Returns the raw bytes with no conversion, so that the encoding written by SaveFile can be
// checked. A file that can't be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The index in document order, with each element's parent given by its start offset, so that
// two indexes can be compared whatever order their records were created in.
using IndexRow = std::tuple<int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t>;
// For "<a><b/></a>" the row of a begins with start 0 and length 11 and has parent start -1; the
// row of b begins with start 3 and length 4 and has parent start 0. Record numbers are left out on
// purpose, since edits and a parse may number the same elements differently.
std::vector<IndexRow> Flatten(const CXmlDoc& doc) {
    std::vector<IndexRow> rows;
    std::vector<int32_t> stack;  // preorder walk: children pushed last to first
    std::vector<int32_t> top;
    // Links are record numbers and 0 ends a chain. That works because record 0 stands for the
    // document itself, which is nobody's child or sibling; it gets no row here.
    for (int32_t c = doc.Element(0).firstChild; c; c = doc.Element(c).nextSibling)
        top.push_back(c);
    // Reversed because the stack is popped from the back: the first element has to be pushed last
    // to come out first.
    stack.assign(top.rbegin(), top.rend());
    while (!stack.empty()) {
        const int32_t e = stack.back();
        stack.pop_back();
        const ElementRecord& r = doc.Element(e);
        // A top-level element is marked with -1 because 0 is a real start offset, that of an
        // element at the very beginning of the text.
        const int32_t parentStart = r.parent ? doc.Element(r.parent).start : -1;
        rows.emplace_back(r.start, r.length, r.startTagLength, r.endTagLength, r.depth(),
                          parentStart);
        std::vector<int32_t> children;
        for (int32_t c = r.firstChild; c; c = doc.Element(c).nextSibling)
            children.push_back(c);
        // The children go on top of the remaining siblings, so a whole subtree is emitted before
        // the walk moves on to the next sibling.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return rows;
}

// After edits, the index must equal what a fresh parse of the edited text gives.
void ExpectIndexInStep(const CXmlDoc& doc) {
    CXmlDoc fresh;
    // The result is not checked, since callers also pass texts that are not well-formed, such as
    // two top-level elements. Only the positions found by the parse matter.
    fresh.SetText(doc.Text());
    // Record 0 has no row in Flatten, so its length, which must span the whole text, is compared
    // separately.
    EXPECT_EQ(doc.Element(0).length, static_cast<int32_t>(doc.Text().size()));
    EXPECT_EQ(Flatten(doc), Flatten(fresh)) << doc.Text();
}

// The project writer's sequence of calls, as the project file is saved.
void WriteSampleProject(CXmlDoc& doc) {
    // False is expected here because a declaration alone has no root element. A failed ASSERT in
    // this function returns only from the function, so the calling test goes on and then fails on
    // the text comparison.
    ASSERT_FALSE(doc.SetText(kDeclaration));
    ASSERT_TRUE(doc.AddElement("Project"));
    doc.SetAttribute("ProgID", "Ostrel.DA.1");
    doc.SetAttribute("Web", "http://example.invalid");
    doc.SetAttribute("Date", "2026-12-18");
    doc.SetAttribute("Time", "13:05:00");
    ASSERT_TRUE(doc.AddChildElement("Drivers"));
    // Makes Drivers the current element with Project as its parent. The new Driver elements belong
    // one level deeper, hence the second EnterElement inside the loop.
    ASSERT_TRUE(doc.EnterElement());
    for (const char* name : {"COM1", "COM2"}) {
        // In the first round Drivers has no child selected, so there is no current element and
        // AddElement starts the child list. In the second round the COM1 driver, left selected by
        // LeaveElement, becomes current and the COM2 driver goes in after it.
        ASSERT_TRUE(doc.EnterElement());
        ASSERT_TRUE(doc.AddElement("Driver"));
        doc.SetAttribute("DriverName", name);
        doc.SetAttribute("PLCName", "Modbus");
        doc.SetAttribute("Parameter", "9600,8,1,N");
        doc.SetAttribute("ProtocolType", 0);
        ASSERT_TRUE(doc.AddChildElement("SerialPort"));
        doc.SetChildAttribute("PortName", name);
        doc.SetChildAttribute("BaudRate", 9600);
        ASSERT_TRUE(doc.LeaveElement());
    }
    ASSERT_TRUE(doc.LeaveElement());
    // Project is current and Drivers its selected child at this point, so Devices lands after
    // Drivers.
    ASSERT_TRUE(doc.AddChildElement("Devices"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement("Device"));
    doc.SetAttribute("Name", "Boiler" + kZhongGbk);
    for (int i = 1; i <= 2; ++i) {
        // Follows the same pattern as the drivers: the first tag opens up the Device, and the
        // second is placed after T1, which LeaveElement left as the selected child.
        ASSERT_TRUE(doc.EnterElement());
        ASSERT_TRUE(doc.AddElement("Tag"));
        std::string name = "T";
        name += std::to_string(i);
        doc.SetAttribute("Name", name);
        doc.SetAttribute("Description", kTagGbk + " <a & b>");
        ASSERT_TRUE(doc.AddChildElement("Conversion"));
        doc.SetChildAttribute("Options", 0);
        doc.SetChildAttribute("MaxRawRange", "27648.5");
        ASSERT_TRUE(doc.LeaveElement());
    }
    // Re-enters the Device with T2 as the current element, so Group becomes its next sibling and
    // not a child of the tag.
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement("Group"));
    doc.SetAttribute("Name", "G");
    ASSERT_TRUE(doc.LeaveElement());
    // Steps up to Devices with the Device as selected child. That is why the remaining attributes
    // are set with SetChildAttribute.
    ASSERT_TRUE(doc.LeaveElement());
    // The device's other attributes are set after its tags and follow "Name" all the same.
    doc.SetChildAttribute("DriverName", "COM1");
    doc.SetChildAttribute("Address", 1);
    doc.SetChildAttribute("IsSimulate", "FALSE");
    ASSERT_TRUE(doc.LeaveElement());
}

// Shows the layout rules in full: attributes in the order they were set and in double quotes, no
// indentation, CR LF after each tag, and "/>" for elements that never got a child. It is
// initialized at startup from the GBK constants, so it has to stay below them in the file.
const std::string kSampleProject =
    std::string(kDeclaration) +
    "<Project ProgID=\"Ostrel.DA.1\" Web=\"http://example.invalid\" Date=\"2026-12-18\" "
    "Time=\"13:05:00\">\r\n"
    "<Drivers>\r\n"
    "<Driver DriverName=\"COM1\" PLCName=\"Modbus\" Parameter=\"9600,8,1,N\" "
    "ProtocolType=\"0\">\r\n"
    "<SerialPort PortName=\"COM1\" BaudRate=\"9600\"/>\r\n"
    "</Driver>\r\n"
    "<Driver DriverName=\"COM2\" PLCName=\"Modbus\" Parameter=\"9600,8,1,N\" "
    "ProtocolType=\"0\">\r\n"
    "<SerialPort PortName=\"COM2\" BaudRate=\"9600\"/>\r\n"
    "</Driver>\r\n"
    "</Drivers>\r\n"
    "<Devices>\r\n"
    "<Device Name=\"Boiler" +
    kZhongGbk +
    "\" DriverName=\"COM1\" Address=\"1\" IsSimulate=\"FALSE\">\r\n"
    "<Tag Name=\"T1\" Description=\"" +
    kTagGbk +
    " &lt;a &amp; b&gt;\">\r\n"
    "<Conversion Options=\"0\" MaxRawRange=\"27648.5\"/>\r\n"
    "</Tag>\r\n"
    "<Tag Name=\"T2\" Description=\"" +
    kTagGbk +
    " &lt;a &amp; b&gt;\">\r\n"
    "<Conversion Options=\"0\" MaxRawRange=\"27648.5\"/>\r\n"
    "</Tag>\r\n"
    "<Group Name=\"G\"/>\r\n"
    "</Device>\r\n"
    "</Devices>\r\n"
    "</Project>\r\n";

TEST(XmlDocWrite, ProjectFileLayoutIsExactAndSavedWithoutConversion) {
    TempFolder dir;
    CXmlDoc doc;
    WriteSampleProject(doc);
    EXPECT_EQ(doc.Text(), kSampleProject);
    EXPECT_TRUE(doc.WellFormed());
    ExpectIndexInStep(doc);

    const std::string path = dir.File("plant.scd");
    ASSERT_TRUE(doc.SaveFile(path));
    EXPECT_EQ(ReadBytes(path), kSampleProject);  // gb2312 declared: written byte for byte
    EXPECT_EQ(doc.ResultText(), std::to_string(kSampleProject.size()) + " bytes");

    // The gb2312 declaration switches off conversion on loading too, so the text and the reported
    // byte count match what was saved.
    CXmlDoc back;
    ASSERT_TRUE(back.LoadFile(path));
    EXPECT_EQ(back.Text(), kSampleProject);
    EXPECT_EQ(back.ResultText(), std::to_string(kSampleProject.size()) + " bytes");
    ASSERT_TRUE(back.FindElement("Project"));
    // Child searches run forward from the selected child. Asking for Drivers and then Devices
    // works because that is their order in the file; the reverse order would fail.
    ASSERT_TRUE(back.FindChildElement("Drivers"));
    ASSERT_TRUE(back.FindChildElement("Devices"));
    ASSERT_TRUE(back.EnterElement());
    ASSERT_TRUE(back.FindChildElement("Device"));
    EXPECT_EQ(back.GetChildAttribute("Name"), "Boiler" + kZhongGbk);
    EXPECT_EQ(back.GetChildAttribute("Address"), "1");
    ASSERT_TRUE(back.EnterElement());
    ASSERT_TRUE(back.FindChildElement("Tag"));
    // The repeated call is deliberate: the search resumes after the first Tag and so reaches T2.
    ASSERT_TRUE(back.FindChildElement("Tag"));
    EXPECT_EQ(back.GetChildAttribute("Name"), "T2");
    EXPECT_EQ(back.GetChildAttribute("Description"), kTagGbk + " <a & b>");
    ASSERT_TRUE(back.EnterElement());
    ASSERT_TRUE(back.FindChildElement("Conversion"));
    EXPECT_EQ(back.GetChildAttribute("MaxRawRange"), "27648.5");
    EXPECT_EQ(back.ChildName(), "Conversion");
}

// Each case moves the cursor to a place, inserts one element and compares the whole text, so a
// misplaced line break shows up as well.
TEST(XmlDocWrite, ElementPlacement) {
    struct Case {
        const char* text;
        std::vector<std::string> path;  // FindElement / FindChildElement steps to the parent
        bool asChild;                   // AddChildElement on the last found element
        const char* name;
        const char* data;
        const char* expected;
    };
    const Case cases[] = {
        // A top-level element goes at the end of the text.
        {"", {}, false, "a", "", "<a/>\r\n"},
        // An empty parent is expanded onto three lines.
        {"<a/>", {"a"}, true, "b", "", "<a>\r\n<b/>\r\n</a>"},
        {"<a x=\"1\" />\r\n", {"a"}, true, "b", "", "<a x=\"1\" >\r\n<b/>\r\n</a>\r\n"},
        // A start tag followed directly by its end tag gets a line break first.
        {"<a></a>", {"a"}, true, "b", "", "<a>\r\n<b/>\r\n</a>"},
        // As the last child: just before the end tag.
        {"<a>\r\n<b/>\r\n</a>", {"a"}, true, "c", "", "<a>\r\n<b/>\r\n<c/>\r\n</a>"},
        // After a reference element: past the whitespace that leads to the next tag.
        {"<a>\r\n<b/>\r\n<c/>\r\n</a>",
         {"a", "b"},
         true,
         "n",
         "",
         "<a>\r\n<b/>\r\n<n/>\r\n<c/>\r\n</a>"},
        // ... but right after it when text follows.
        {"<a><b/>text<c/></a>", {"a", "b"}, true, "n", "", "<a><b/><n/>\r\ntext<c/></a>"},
        // Data is escaped, quotes excepted.
        {"<a/>", {"a"}, true, "d", "x<y & 'z\">", "<a>\r\n<d>x&lt;y &amp; 'z\"&gt;</d>\r\n</a>"},
        // AddElement after the current element at top level.
        {"<a/>\r\n", {"a"}, false, "b", "", "<a/>\r\n<b/>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CXmlDoc doc;
        doc.SetText(c.text);
        // The first step picks a top-level element and the later ones a child of it. With the path
        // {"a", "b"} the selected child is b, and AddChildElement inserts after it; with {"a"} no
        // child is selected and the new one goes last.
        for (size_t i = 0; i < c.path.size(); ++i)
            ASSERT_TRUE(i == 0 ? doc.FindElement(c.path[i]) : doc.FindChildElement(c.path[i]));
        if (c.asChild) {
            // The new element becomes the selected child, ready for SetChildAttribute. AddElement
            // makes the new element current instead and leaves no child selected.
            ASSERT_TRUE(doc.AddChildElement(c.name, c.data));
            EXPECT_EQ(doc.ChildName(), c.name);
        } else {
            ASSERT_TRUE(doc.AddElement(c.name, c.data));
            EXPECT_EQ(doc.ElementName(), c.name);
            EXPECT_EQ(doc.CursorChild(), 0);
        }
        EXPECT_EQ(doc.Text(), c.expected);
        ExpectIndexInStep(doc);
    }
}

TEST(XmlDocWrite, IndexStaysInStepThroughMixedEdits) {
    CXmlDoc doc;
    doc.SetText("<r>\r\n<a k='1'>\r\n<x/>\r\n</a>\r\n<b/>\r\n<c></c>\r\n</r>\r\n");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.FindChildElement("a"));
    // The value grows from 1 to 19 characters, so the starts of x, b and c move by 18 while a and
    // r get 18 longer. The next call takes 19 characters out again, which tests the shift in the
    // other direction.
    ASSERT_TRUE(doc.SetChildAttribute("k", "a much longer value"));  // grows, shifts x, b, c
    ASSERT_TRUE(doc.SetChildAttribute("k", ""));                     // shrinks
    ASSERT_TRUE(doc.SetChildAttribute("new", -42));
    ExpectIndexInStep(doc);
    ASSERT_TRUE(doc.EnterElement());  // parent r, current a
    ASSERT_TRUE(doc.AddChildElement("y"));
    // The search goes forward among the children of r, from a past b to c. Its empty "<c></c>" is
    // then opened up for a child that carries data.
    ASSERT_TRUE(doc.FindElement("c"));
    ASSERT_TRUE(doc.AddChildElement("z", "data"));
    ASSERT_TRUE(doc.SetChildAttribute("q", "1"));
    // An empty name matches any element, but z is the only child of c, so nothing follows it.
    ASSERT_TRUE(doc.FindChildElement("") == false);
    ExpectIndexInStep(doc);
    EXPECT_TRUE(doc.WellFormed());

    // Grow the index well past its first reservation and its first segment.
    CXmlDoc big;
    big.SetText("<r/>");
    ASSERT_TRUE(big.FindElement("r"));
    ASSERT_TRUE(big.AddChildElement("e"));
    ASSERT_TRUE(big.EnterElement());
    // Each AddElement inserts after the element added before it, so the children of r stay in
    // document order and the insertion point is always just before the end tag of r.
    for (int i = 0; i < 70000; ++i) {
        ASSERT_TRUE(big.AddElement("e"));
        // Mixes in 70 attribute edits, which change the length of an existing element between
        // insertions.
        if (i % 1000 == 0) {
            ASSERT_TRUE(big.SetAttribute("i", i));
        }
    }
    // r, the first e and the 70000 added in the loop make 70002; the extra one is record 0, the
    // document itself.
    EXPECT_EQ(big.ElementCount(), 70002 + 1);
    ExpectIndexInStep(big);
}

// Names are checked before the text is touched, so a refused call returns false and leaves the
// document as it was. Element names are held to more than attribute names here: a leading digit or
// hyphen is refused as well.
TEST(XmlDocWrite, RefusesNamesThatWouldBreakTheMarkup) {
    CXmlDoc doc;
    doc.SetText("<a/>");
    ASSERT_TRUE(doc.FindElement("a"));
    for (const char* name : {"", "a b", "a=b", "a>", "x\"", "a/"})
        EXPECT_FALSE(doc.SetAttribute(name, "1")) << name;
    for (const char* name : {"", "1a", "a b", "a>", "-x", "a/b"})
        EXPECT_FALSE(doc.AddChildElement(name)) << name;
    EXPECT_EQ(doc.Text(), "<a/>");
    // Without a current element (or child) there is nothing to set.
    CXmlDoc other;
    other.SetText("<a/>");
    // Parsing leaves no current element, so these calls have no target until a Find call succeeds.
    EXPECT_FALSE(other.SetAttribute("x", "1"));
    EXPECT_FALSE(other.SetChildAttribute("x", "1"));
    EXPECT_FALSE(other.AddChildElement("b"));
    // A document that was never given any text refuses even a top-level element, whereas one that
    // was given the empty string accepts it, as the first placement case shows.
    CXmlDoc never;
    EXPECT_FALSE(never.AddElement("a"));
}

// Attribute values have both kinds of quote escaped, unlike element data, where quotes stay as
// they are. The file has no declaration and is therefore saved as UTF-8, which changes nothing for
// plain ASCII.
TEST(XmlDocAttributes, FiveEntityReferencesRoundTrip) {
    TempFolder dir;
    CXmlDoc doc;
    doc.SetText("<a/>");
    ASSERT_TRUE(doc.FindElement("a"));
    const std::string value = "1 < 2 & 3 > 2, 'single' \"double\"";
    ASSERT_TRUE(doc.SetAttribute("v", value));
    EXPECT_EQ(doc.Text(),
              "<a v=\"1 &lt; 2 &amp; 3 &gt; 2, &apos;single&apos; &quot;double&quot;\"/>");
    EXPECT_EQ(doc.GetAttribute("v"), value);
    const std::string path = dir.File("e.xml");
    ASSERT_TRUE(doc.SaveFile(path));
    CXmlDoc back;
    ASSERT_TRUE(back.LoadFile(path));
    ASSERT_TRUE(back.FindElement("a"));
    EXPECT_EQ(back.GetAttribute("v"), value);
}

TEST(XmlDocAttributes, ReferencesDecodeOrStayLiteral) {
    // Anything that isn't a complete, known reference stays literal and is no parse error. 0x4e2d
    // and 20013 are the same number, so that case gives the character twice. Decoding is a single
    // pass: "&amp;lt;" yields "&lt;" and is not decoded again, and in "&&lt;" the lone "&" is kept
    // while the reference after it still decodes. A character without a GBK form keeps its
    // reference and does not turn into "?".
    const struct {
        const char* raw;
        std::string decoded;
    } cases[] = {
        {"&#65;", "A"},
        {"&#x41;", "A"},
        {"&#x4e2d;&#20013;", kZhongGbk + kZhongGbk},
        {"&#0000065;", "A"},             // seven digits still in reach of the ";"
        {"&#00000065;", "&#00000065;"},  // eight are not
        {"&#X41;", "&#X41;"},            // only a lowercase x
        {"&#65", "&#65"},                // no ";"
        {"&#;", "&#;"},
        {"&#xD55C;", "&#xD55C;"},  // no GBK form
        {"&#x1F600;", "&#x1F600;"},
        {"&#0;", "&#0;"},
        {"&nbsp;", "&nbsp;"},  // unknown name
        {"&LT;", "&LT;"},      // names are case-sensitive
        {"a & b", "a & b"},
        {"&", "&"},
        {"&amp;lt;", "&lt;"},
        {"&&lt;", "&<"},
    };
    for (const auto& c : cases) {
        CXmlDoc doc;
        ASSERT_TRUE(doc.SetText(std::string("<a v=\"") + c.raw + "\"/>")) << c.raw;
        // Called without a name, FindElement takes the next element whatever it is called, here
        // the root.
        ASSERT_TRUE(doc.FindElement());
        EXPECT_EQ(doc.GetAttribute("v"), c.decoded) << c.raw;
    }
}

TEST(XmlDocAttributes, TokenRules) {
    CXmlDoc doc;
    // Puts the accepted spellings into one start tag: a bare name, blanks around "=", no quotes,
    // either quote, a repeated name, and a slash that belongs to a value.
    ASSERT_TRUE(doc.SetText(
        "<a flag x = '1' y=2 z=\"three\" x=\"again\" q=\"a'b\" u=/x w=''><b c=\"d\"/></a>"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.GetAttribute("x"), "1");  // the first of two wins
    EXPECT_EQ(doc.GetAttribute("y"), "2");  // unquoted
    EXPECT_EQ(doc.GetAttribute("z"), "three");
    EXPECT_EQ(doc.GetAttribute("q"), "a'b");
    EXPECT_EQ(doc.GetAttribute("u"), "/x");
    EXPECT_EQ(doc.GetAttribute("w"), "");
    EXPECT_EQ(doc.GetAttribute("flag"), "");  // a name without "=" has no value
    EXPECT_EQ(doc.GetAttribute("X"), "");     // names are case-sensitive
    EXPECT_EQ(doc.GetAttribute("c"), "");     // the child's attribute, not this element's
    // No child has been selected yet, so the result is empty even though b has this attribute.
    EXPECT_EQ(doc.GetChildAttribute("c"), "");
    ASSERT_TRUE(doc.FindChildElement("b"));
    EXPECT_EQ(doc.GetChildAttribute("c"), "d");
}

TEST(XmlDocAttributes, ExistingAttributeIsReplacedInPlace) {
    // Only the value changes and it is always written in double quotes; spacing and neighbours
    // stay. A slash straight after "=" is the value, so "<a y=/>" becomes "<a y=\"new\">" and
    // loses it. In "<a y= />" the value is empty and the slash still closes the element.
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"<a x=\"1\" y=\"2\" z=\"3\"/>", "<a x=\"1\" y=\"new\" z=\"3\"/>"},
        {"<a x=\"1\" y='2' z=\"3\"></a>", "<a x=\"1\" y=\"new\" z=\"3\"></a>"},
        {"<a y=2 z=3/>", "<a y=\"new\" z=3/>"},  // "3/" is the value: not an empty element
        {"<a y = 2 />", "<a y = \"new\" />"},
        {"<a y=/>", "<a y=\"new\">"},
        {"<a y= />", "<a y= \"new\"/>"},
        {"<a z=\"3\"/>", "<a z=\"3\" y=\"new\"/>"},  // absent: appended after the others
        {"<a>", "<a y=\"new\">"},
    };
    for (const auto& c : cases) {
        CXmlDoc doc;
        doc.SetText(c.before);
        ASSERT_TRUE(doc.FindElement("a")) << c.before;
        ASSERT_TRUE(doc.SetAttribute("y", "new")) << c.before;
        EXPECT_EQ(doc.Text(), c.after) << c.before;
        EXPECT_EQ(doc.GetAttribute("y"), "new") << c.before;
        // The text is a single start tag, with or without the 4 characters of "</a>", so the start
        // tag length follows from the total. For the second case that is 27 - 4 = 23.
        EXPECT_EQ(doc.Element(doc.CursorElement()).startTagLength,
                  static_cast<int32_t>(doc.Text().size()) -
                      (std::string_view(c.after).ends_with("</a>") ? 4 : 0))
            << c.before;
    }
}

TEST(XmlDocAttributes, EditsOfUnquotedValuesKeepTheStartTagWhole) {
    // The parser and the attribute editor read a tag the same way: an unquoted value runs up to
    // whitespace or ">", and a quote inside it protects nothing.
    const char* const texts[] = {
        "<a y=x=\">\" z=\"1\"><b/></a>",
        "<a y=x'>' z='1'><b/></a>",
        "<a y=\"1\"=\">\"><b/></a>",
        "<a =\">\" y=2><b/></a>",
        "<a \"y=1>\"<b/></a>",
        "<a y=><b/></a>",
        "<a y= ><b/></a>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CXmlDoc doc;
        doc.SetText(text);
        ASSERT_TRUE(doc.FindElement("a"));
        // May well be empty: in the first text the value of y is x=" and the tag ends at the ">"
        // after it, so z="1" is character data. The edits must neither bring such an attribute to
        // life nor lose a real one.
        const std::string before = doc.GetAttribute("z");
        ASSERT_TRUE(doc.SetAttribute("y", "v"));
        ASSERT_TRUE(doc.SetAttribute("n", "w"));
        EXPECT_EQ(doc.GetAttribute("y"), "v");
        EXPECT_EQ(doc.GetAttribute("n"), "w");
        EXPECT_EQ(doc.GetAttribute("z"), before);
        ASSERT_TRUE(doc.FindChildElement("b")) << doc.Text();
        // A fresh parse of the edited text finds the same elements in the same places.
        CXmlDoc fresh;
        fresh.SetText(doc.Text());
        // If the editor took a different ">" for the end of the tag than the parser does, the new
        // attribute would land in the wrong place and the two indexes would differ.
        EXPECT_EQ(Flatten(fresh), Flatten(doc)) << doc.Text();
        ASSERT_TRUE(fresh.FindElement("a"));
        EXPECT_EQ(fresh.GetAttribute("y"), "v");
        EXPECT_EQ(fresh.GetAttribute("n"), "w");
    }
}

TEST(XmlDocAttributes, DoubleByteTextIsKeptWhole) {
    CXmlDoc doc;
    // A GBK name and value, and a lead byte that ends a value: it cannot be written as such,
    // because it would swallow the closing quote.
    ASSERT_TRUE(doc.SetText("<" + kTagGbk + " " + kWenGbk + "=\"" + kZhongGbk + "\"/>"));
    ASSERT_TRUE(doc.FindElement(kTagGbk));
    EXPECT_EQ(doc.ElementName(), kTagGbk);
    EXPECT_EQ(doc.GetAttribute(kWenGbk), kZhongGbk);
    // The stray byte is replaced as the value is written, so reading it back gives "x?" and the
    // tag still ends where the index says.
    ASSERT_TRUE(doc.SetAttribute("bad", "x\xD6"));
    EXPECT_EQ(doc.GetAttribute("bad"), "x?");
    ExpectIndexInStep(doc);
}

TEST(XmlDocNavigation, FindElementNeverMatchesItselfNorWraps) {
    CXmlDoc doc;
    ASSERT_TRUE(doc.SetText("<r><a n='1'/><b/><a n='2'/><c/></r>"));
    EXPECT_FALSE(doc.FindElement("a"));  // a is not a top-level element
    ASSERT_TRUE(doc.FindElement("r"));
    // r has no selected child, so there is no current element afterwards and the next search
    // starts at its first child.
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.CursorElement(), 0);
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.GetAttribute("n"), "1");
    ASSERT_TRUE(doc.FindElement("a"));  // not itself: the next one
    EXPECT_EQ(doc.GetAttribute("n"), "2");
    const int32_t second = doc.CursorElement();
    EXPECT_FALSE(doc.FindElement("a"));      // no wrap to the first
    EXPECT_FALSE(doc.FindElement("b"));      // b lies before
    EXPECT_EQ(doc.CursorElement(), second);  // a failed search moves nothing
    // An empty name matches any element, so the search takes the next sibling after the second a.
    // Once c is current there is nothing left to find.
    ASSERT_TRUE(doc.FindElement(""));
    EXPECT_EQ(doc.ElementName(), "c");
    EXPECT_FALSE(doc.FindElement(""));

    CXmlDoc never;
    EXPECT_FALSE(never.FindElement(""));
    EXPECT_FALSE(never.FindChildElement(""));
    EXPECT_FALSE(never.WellFormed());
}

// EnterElement turns the selected child into the current element, and LeaveElement undoes it: the
// old current element becomes the selected child of its parent. A loop can therefore go down and
// up again without losing its place.
TEST(XmlDocNavigation, CursorMoves) {
    CXmlDoc doc;
    ASSERT_TRUE(doc.SetText("<r><a><x/><y/></a><b/></r>"));
    EXPECT_FALSE(doc.EnterElement());        // no current element
    EXPECT_FALSE(doc.LeaveElement());        // no parent
    ASSERT_TRUE(doc.FindChildElement("a"));  // finds r first
    EXPECT_EQ(doc.ElementName(), "r");
    EXPECT_EQ(doc.ChildName(), "a");
    ASSERT_TRUE(doc.FindChildElement(""));
    EXPECT_EQ(doc.ChildName(), "b");
    // The failed search keeps b selected, and the EnterElement below relies on that.
    EXPECT_FALSE(doc.FindChildElement(""));
    EXPECT_EQ(doc.ChildName(), "b");
    ASSERT_TRUE(doc.EnterElement());  // into r, at b
    EXPECT_EQ(doc.ElementName(), "b");
    EXPECT_EQ(doc.ChildName(), "");
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.ElementName(), "r");
    EXPECT_EQ(doc.ChildName(), "b");
    EXPECT_EQ(doc.CursorParent(), 0);
    EXPECT_FALSE(doc.LeaveElement());
    // A new parse resets the cursor.
    doc.SetText("<r/>");
    EXPECT_EQ(doc.CursorElement(), 0);
    EXPECT_EQ(doc.ChildName(), "");
}

TEST(XmlDocParse, MessagesAndWellFormedFlag) {
    // The message is empty exactly when the document is well-formed. Offsets count bytes from the
    // start of the text: "<!DOCTYPE a [" is 13 long, so a wrong tag right after it is reported at
    // 13. With several elements open, the innermost one is named, as b in "<a><b>".
    const struct {
        std::string text;
        bool wellFormed;
        std::string message;
    } cases[] = {
        {"", false, "Empty document"},
        {" \r\n\t", false, "No root element"},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", false, "No root element"},
        {"<a/><b/>", false, "Root element has sibling"},
        {"<a><b>", false, "Element 'b' at offset 3 not ended"},
        {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
        {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        {"<a><b><c></a>", false,
         "End tag 'a' at offset 10 does not match start tag 'c' at offset 6"},
        {"<a>< b/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><1/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><!-x--></a>", false, "Incorrect comment tag at offset 3"},
        {"<a><![X[ ]]></a>", false, "Incorrect tag at offset 3"},
        {"<a><!Q></a>", false, "Incorrect ! tag at offset 3"},
        {"<a x='1", false, "Element tag at offset 0 unterminated"},
        {"<a></a", false, "Element end tag at offset 3 unterminated"},
        {"<a><![CDATA[ x", false, "CDATA Section at offset 3 unterminated"},
        {"<?xml ", false, "Processing instruction at offset 0 unterminated"},
        {"<a><!-- x", false, "Comment at offset 3 unterminated"},
        {"<!DOCTYPE a [", false, "Doctype at offset 0 unterminated"},
        {"<a><", false, "tag at offset 3 unterminated"},
        {"<a><!", false, "tag at offset 3 unterminated"},
        {"<!DOCTYPE a [<![CDATA[x]]>]><a/>", false, "Incorrect ! tag at offset 13"},
        {"<!DOCTYPE a [<!DOCTYPE b>]><a/>", false, "Incorrect ! tag at offset 13"},
        // Only the first message of a parse is kept.
        {"<a><1></b>", false, "Incorrect tag name character at offset 3"},
        // Well-formed documents.
        {"<a/>", true, ""},
        {"<a></a>  trailing text", true, ""},
        {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ELEMENT a ANY><!-- > -->]>\r\n<a/>\r\n", true,
         ""},
        {"<!ENTITY x 'y'><a/>", true, ""},
        {"<a><![CDATA[<b></c>]]>text &amp; <!-- <d> --><?pi <e> ?></a>", true, ""},
        {"<a x=\"1>2\" y='<b/>'><c/></a>", true, ""},
    };
    for (const auto& c : cases) {
        CXmlDoc doc;
        EXPECT_EQ(doc.SetText(c.text), c.wellFormed) << c.text;
        EXPECT_EQ(doc.WellFormed(), c.wellFormed) << c.text;
        EXPECT_EQ(doc.ResultText(), c.message) << c.text;
    }
}

TEST(XmlDocParse, MismatchedEndTagClosesOuterElement) {
    CXmlDoc doc;
    // The end tag of a arrives while b is still open. It starts at offset 17 and is 4 long, so a
    // covers all 21 characters and counts as properly ended.
    const std::string text = "<a><b><c/><d></d></a>";
    EXPECT_FALSE(doc.SetText(text));
    ASSERT_TRUE(doc.FindElement("a"));
    const int32_t aIndex = doc.CursorElement();
    const ElementRecord& a = doc.Element(aIndex);
    EXPECT_EQ(a.length, static_cast<int32_t>(text.size()));
    EXPECT_EQ(a.endTagLength, 4);
    EXPECT_EQ(a.flags & ElementRecord::FlagNonEnded, 0u);
    // b is cut to its start tag, and its children follow it as siblings under a.
    std::vector<std::string> children;
    while (doc.FindChildElement(""))
        children.push_back(doc.ChildName());
    EXPECT_EQ(children, (std::vector<std::string>{"b", "c", "d"}));
    // The loop above left the last child selected and searches don't wrap, so b can only be
    // reached again after a reset. Parsing the same text gives the same record numbers, which
    // keeps aIndex usable below.
    EXPECT_FALSE(doc.SetText(text));
    ASSERT_TRUE(doc.FindElement("a"));
    ASSERT_TRUE(doc.FindChildElement("b"));
    ASSERT_TRUE(doc.EnterElement());
    const ElementRecord& b = doc.Element(doc.CursorElement());
    EXPECT_NE(b.flags & ElementRecord::FlagNonEnded, 0u);
    // Just the "<b>" itself, since c and d no longer belong to it.
    EXPECT_EQ(b.length, 3);
    EXPECT_EQ(b.firstChild, 0);
    for (int32_t e = doc.Element(aIndex).firstChild; e; e = doc.Element(e).nextSibling)
        EXPECT_EQ(doc.Element(e).depth(), 2u);
    EXPECT_NE(doc.Element(0).flags & ElementRecord::FlagIllFormed, 0u);
}

TEST(XmlDocParse, RootSiblingsStayNavigable) {
    CXmlDoc doc;
    // The second top-level element makes the parse fail, but it is indexed all the same. A false
    // result from SetText doesn't mean that the elements can't be used.
    EXPECT_FALSE(doc.SetText("<a/>\r\n<b/>\r\n"));
    EXPECT_EQ(doc.ResultText(), "Root element has sibling");
    ASSERT_TRUE(doc.FindElement("a"));
    ASSERT_TRUE(doc.FindElement("b"));
}

TEST(XmlDocParse, QuotesProtectMarkupInAttributeValues) {
    CXmlDoc doc;
    ASSERT_TRUE(doc.SetText("<a x=\"1>2\" y='</a><b>' z = \"<\"><c/></a>"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.GetAttribute("x"), "1>2");
    EXPECT_EQ(doc.GetAttribute("y"), "</a><b>");
    EXPECT_EQ(doc.GetAttribute("z"), "<");
    ASSERT_TRUE(doc.FindChildElement(""));
    EXPECT_EQ(doc.ChildName(), "c");
    EXPECT_FALSE(doc.FindChildElement(""));
    // A quote that is not after "=" protects nothing.
    ASSERT_TRUE(doc.SetText("<a \"x><b/>\"</a>"));
    ASSERT_TRUE(doc.FindChildElement("b"));
}

TEST(XmlDocParse, EmptyElementForms) {
    const struct {
        const char* text;
        bool empty;
    } cases[] = {
        {"<a/>", true},       {"<a />", true},     {"<a x=\"1\"/>", true},
        {"<a x='1'/>", true}, {"<a x=1/>", false}, {"<a/b/>", false},
    };
    for (const auto& c : cases) {
        CXmlDoc doc;
        // The result is ignored because in two of the cases the slash doesn't close the element,
        // which leaves it open and the document ill-formed. For "<a x=1/>" the value is "1/".
        doc.SetText(c.text);
        ASSERT_TRUE(doc.FindElement()) << c.text;
        const ElementRecord& r = doc.Element(doc.CursorElement());
        EXPECT_EQ((r.flags & ElementRecord::FlagNonEnded) == 0, c.empty) << c.text;
    }
}

TEST(XmlDocFiles, Utf8IsConvertedUnlessAnotherEncodingIsDeclared) {
    TempFolder dir;
    // Two UTF-8 characters with a GBK form surround four kinds of trouble: two characters that GBK
    // lacks, a byte that can't occur in UTF-8 and a sequence cut off after two of its three bytes.
    const std::string body = "<a v=\"" + kZhongUtf8 + kHangulUtf8 + kEmojiUtf8 + "\xFF" +
                             "\xE4\xB8" + "x" + kWenUtf8 + "\"/>";
    // Each of the four becomes a single "?", however many bytes it took. The "x" after the cut-off
    // sequence must survive, so decoding resumes at the first byte that doesn't fit.
    const std::string converted = "<a v=\"" + kZhongGbk + "???" + "?x" + kWenGbk + "\"/>";
    // The encoding name is compared as a prefix and without regard to case, so "uTf-8-something"
    // counts as UTF-8 while "UTF8", which lacks the hyphen, does not. No declaration or no
    // encoding means UTF-8.
    const struct {
        std::string declaration;
        bool convert;
    } cases[] = {
        {"", true},
        {"<?xml version=\"1.0\"?>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true},
        {"<?xml version='1.0' encoding='utf-8'?>", true},
        {"<?xml version=\"1.0\" encoding=\"uTf-8-something\"?>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF8\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"gb2312\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declaration);
        const std::string raw = c.declaration + body;
        const std::string path = dir.Write("u.xml", raw);
        CXmlDoc doc;
        // Unconverted, the UTF-8 bytes are misread as GBK and may well break the markup.
        EXPECT_TRUE(doc.LoadFile(path) || !c.convert);
        // The count is that of the bytes in the file, not of the converted text. Only the
        // beginning is compared, because a parse message may follow it.
        EXPECT_TRUE(doc.ResultText().starts_with(std::to_string(raw.size()) + " bytes"));
        EXPECT_EQ(doc.Text(), c.convert ? c.declaration + converted : raw);
    }
}

TEST(XmlDocFiles, Utf8IsWrittenWhenDeclaredOrUndeclared) {
    TempFolder dir;
    const std::string path = dir.File("w.xml");
    CXmlDoc doc;
    // A document without a declaration is GBK in memory and UTF-8 in the file. The byte 0xFF is no
    // GBK character and is written as "?".
    ASSERT_TRUE(doc.SetText("<a v=\"" + kZhongGbk + "\xFF" + kWenGbk + "\"/>"));
    ASSERT_TRUE(doc.SaveFile(path));
    const std::string utf8 = "<a v=\"" + kZhongUtf8 + "?" + kWenUtf8 + "\"/>";
    EXPECT_EQ(ReadBytes(path), utf8);
    // Counts what was written, here 16 bytes, and not the 14 bytes held in memory.
    EXPECT_EQ(doc.ResultText(), std::to_string(utf8.size()) + " bytes");

    ASSERT_TRUE(
        doc.SetText("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"" + kZhongGbk + "\"/>"));
    ASSERT_TRUE(doc.SaveFile(path));
    EXPECT_EQ(ReadBytes(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"" + kZhongUtf8 + "\"/>");
    CXmlDoc back;
    ASSERT_TRUE(back.LoadFile(path));
    // Saving converts only the output: the document keeps its GBK text, and loading the file gives
    // that same text back.
    EXPECT_EQ(back.Text(), doc.Text());
}

TEST(XmlDocFiles, MissingFileLeavesTheDocumentUntouched) {
    TempFolder dir;
    CXmlDoc doc;
    ASSERT_TRUE(doc.SetText("<r><a/></r>"));
    ASSERT_TRUE(doc.FindChildElement("a"));
    // Noted before the failing loads so that the cursor can be compared afterwards, not just the
    // text.
    const int32_t current = doc.CursorElement(), child = doc.CursorChild();

    EXPECT_FALSE(doc.LoadFile(dir.File("missing.scd")));
    EXPECT_EQ(doc.ResultText(), "No such file or directory");
    EXPECT_FALSE(doc.LoadFile(dir.File("")));  // a folder cannot be read as a document
    EXPECT_FALSE(doc.ResultText().empty());
    // A text offsets cannot address is refused before it is read.
    const std::string huge = dir.File("huge.xml");
    { std::ofstream(huge, std::ios::binary) << "<a/>"; }
    // Makes the file 2147483648 bytes long, one more than the largest int32_t offset. The stream
    // above is closed by its own block first, so that its buffered bytes are in the file before
    // the size is set.
    fs::resize_file(huge, (uintmax_t{1} << 31));
    EXPECT_FALSE(doc.LoadFile(huge));
    EXPECT_EQ(doc.ResultText(), "File too large");

    // The failed loads changed only ResultText. Text, cursor and the well-formed flag still belong
    // to the earlier document.
    EXPECT_EQ(doc.Text(), "<r><a/></r>");
    EXPECT_EQ(doc.CursorElement(), current);
    EXPECT_EQ(doc.CursorChild(), child);
    EXPECT_EQ(doc.ChildName(), "a");
    EXPECT_TRUE(doc.WellFormed());
}

TEST(XmlDocFiles, EmptyFileGivesEmptyDocument) {
    TempFolder dir;
    CXmlDoc doc;
    ASSERT_TRUE(doc.SetText("<r/>"));
    // Returns false like a missing file, but the file was read, so its empty content replaces the
    // old document.
    EXPECT_FALSE(doc.LoadFile(dir.Write("empty.scd", "")));
    EXPECT_EQ(doc.Text(), "");
    EXPECT_EQ(doc.ResultText(), "0 bytes, Empty document");
    EXPECT_FALSE(doc.FindElement(""));

    // A file that was read but is ill-formed reports its size first, 10 bytes here, and then the
    // parser's message after a comma.
    ASSERT_FALSE(doc.LoadFile(dir.Write("bad.scd", "<a><b></a>")));
    EXPECT_EQ(doc.ResultText(),
              "10 bytes, End tag 'a' at offset 7 does not match start tag 'b' at offset 3");
}

TEST(XmlDocFiles, SaveFailureIsReported) {
    TempFolder dir;
    CXmlDoc doc;
    doc.SetText("<a/>");
    // SaveFile doesn't create missing folders, so the system's error text ends up in ResultText.
    EXPECT_FALSE(doc.SaveFile(dir.File("no/such/folder.scd")));
    EXPECT_EQ(doc.ResultText(), "No such file or directory");
    EXPECT_FALSE(doc.SaveFile(dir.File("")));  // a folder
    // Only checked for being non-empty, so the test doesn't depend on the wording of this error.
    EXPECT_FALSE(doc.ResultText().empty());
}

}  // namespace
