// Feeds arbitrary bytes to CXmlDoc: parsing (in GBK or UTF-8 as the process code page), reading
// attributes of every element, loading from a file (UTF-8 conversion), saving, and a few edits.
// The index is checked against the text after the parse and after the edits; any inconsistency
// aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/codepage.h"
#include "server/files/xml/xmldoc.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "index check failed: %s\n", what);
        std::abort();
    }
}

// Every record lies inside its parent, starts with "<", and children come in text order.
void CheckIndex(const CXmlDoc& doc) {
    const std::string& text = doc.Text();
    const int32_t size = static_cast<int32_t>(text.size());
    Check(doc.Element(0).length == size, "document length");
    std::vector<int32_t> stack{0};
    int32_t visited = 0;
    while (!stack.empty()) {
        const int32_t e = stack.back();
        stack.pop_back();
        const ElementRecord& r = doc.Element(e);
        const int32_t end = r.start + r.length;
        int32_t previousEnd = e == 0 ? 0 : r.start + r.startTagLength;
        for (int32_t c = r.firstChild; c != 0; c = doc.Element(c).nextSibling) {
            const ElementRecord& child = doc.Element(c);
            Check(child.parent == e, "parent link");
            Check(child.start >= previousEnd, "child order");
            Check(child.start + child.length <= end - r.endTagLength, "child inside parent");
            Check(child.startTagLength > 0 && child.startTagLength <= child.length, "tag length");
            Check(text[child.start] == '<', "element start");
            Check(text[child.start + child.startTagLength - 1] == '>', "start tag end");
            previousEnd = child.start + child.length;
            stack.push_back(c);
            Check(++visited < doc.ElementCount(), "cycle");
        }
    }
    Check(visited == doc.ElementCount() - 1, "every record linked");
}

// The index in document order: offsets, lengths and depth of every element.
std::vector<int32_t> Flatten(const CXmlDoc& doc) {
    std::vector<int32_t> rows;
    int32_t e = doc.Element(0).firstChild;
    while (e != 0) {
        const ElementRecord& r = doc.Element(e);
        rows.insert(rows.end(), {r.start, r.length, r.startTagLength, r.endTagLength,
                                 static_cast<int32_t>(r.depth())});
        if (r.firstChild != 0) {
            e = r.firstChild;
            continue;
        }
        while (e != 0 && doc.Element(e).nextSibling == 0)
            e = doc.Element(e).parent;
        if (e != 0)
            e = doc.Element(e).nextSibling;
    }
    return rows;
}

// Visits every element through the cursor, reading attributes on the way.
void WalkAndRead(CXmlDoc& doc, const std::vector<std::string>& names, int depth = 0) {
    while (doc.FindChildElement("")) {
        for (const std::string& name : names)
            (void)doc.GetChildAttribute(name);
        (void)doc.ChildName();
        if (depth < 200 && doc.EnterElement()) {
            for (const std::string& name : names)
                (void)doc.GetAttribute(name);
            WalkAndRead(doc, names, depth + 1);
            doc.LeaveElement();
        }
    }
}

std::string TempPath() {
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/xmldoc-fuzz-" + std::to_string(::getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    SetProcessAnsiCodePage((data[0] & 1) ? CP_UTF8 : CP_GBK);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Attribute names to ask for: fixed ones and short slices of the input.
    std::vector<std::string> names = {"encoding", "Name", "x", "a"};
    for (size_t i = 0; i + 2 <= text.size() && names.size() < 8; i += 7)
        names.emplace_back(text.substr(i, 2));

    CXmlDoc doc;
    const bool wellFormed = doc.SetText(text);
    CheckIndex(doc);
    (void)doc.ResultText();
    doc.FindElement("");
    for (const std::string& name : names)
        (void)doc.GetAttribute(name);
    doc.SetText(text);
    WalkAndRead(doc, names);

    // Edits must keep the index in step with the text.
    doc.SetText(text);
    if (doc.FindElement("")) {
        doc.SetAttribute("x", std::string(text.substr(0, 16)));
        doc.SetAttribute(names.back(), 42);
        if (doc.FindChildElement("")) {
            doc.SetChildAttribute("a", std::string(text.substr(text.size() / 2, 8)));
            doc.AddChildElement("n", std::string(text.substr(0, 4)));
        }
        doc.AddChildElement("m");
        doc.AddElement("z");
        CheckIndex(doc);
        if (wellFormed) {
            // A fresh parse of the edited text must find the same elements.
            CXmlDoc fresh;
            fresh.SetText(doc.Text());
            Check(Flatten(fresh) == Flatten(doc), "edited text reparses alike");
        }
    }

    // Loading converts from UTF-8 unless the text declares another encoding; saving converts
    // back.
    const std::string path = TempPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        CXmlDoc loaded;
        loaded.LoadFile(path);
        CheckIndex(loaded);
        loaded.SaveFile("/dev/null");
        std::remove(path.c_str());
    }
    return 0;
}
