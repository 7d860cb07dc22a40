// CXmlDoc: the server's small XML document. It keeps the document as one text buffer in the
// process's ANSI code page, indexes the elements found in that text, and edits the text in
// place, so that saving writes exactly the bytes the edits produced. It is neither validating
// nor namespace-aware; element content is never interpreted, only attributes.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One indexed element. Offsets are byte offsets into the document text; links are indices into
// the element index (0 is the document node, so 0 also means "none").
struct ElementRecord {
    int32_t start = 0;           // offset of the element's "<"
    int32_t length = 0;          // "<" through the end tag (through "/>" when empty)
    int32_t startTagLength = 0;  // "<" through the start tag's ">"
    int32_t endTagLength = 0;    // 0 for an empty or a non-ended element
    uint32_t flags = 0;          // Flag* bits, depth in the bits from DepthShift up
    int32_t parent = 0;
    int32_t firstChild = 0;
    int32_t nextSibling = 0;  // 0 after the last child
    int32_t prevSibling = 0;  // the first child's is the last child

    static constexpr uint32_t FlagNonEnded = 0x1;   // never closed, or closed implicitly
    static constexpr uint32_t FlagIllData = 0x2;    // something ill-formed directly inside
    static constexpr uint32_t FlagIllFormed = 0x4;  // document node only
    static constexpr int DepthShift = 8;
    static constexpr uint32_t MaxDepth = (1u << (32 - DepthShift)) - 1;  // deeper saturates

    uint32_t depth() const { return flags >> DepthShift; }
};

class CXmlDoc {
public:
    CXmlDoc();
    ~CXmlDoc();
    CXmlDoc(const CXmlDoc&) = delete;
    CXmlDoc& operator=(const CXmlDoc&) = delete;

    // Replaces the document with `text` (an empty text when null), clears ResultText and parses.
    // Returns the well-formed flag. A text of 2 GiB or more is refused: the document stays as it
    // was, ResultText says why, and the result is false.
    bool SetText(const char* text = nullptr);
    bool SetText(std::string_view text);

    // Why the last LoadFile read no document.
    enum class LoadFailure { None, CannotOpen, NotRegularFile, TooLarge, NotMarkup, ReadError };
    struct LoadLimits {
        size_t maxBytes = INT32_MAX;  // a larger file is refused before it is read
        // Refuse a file whose first character (after a UTF-8 byte-order mark and whitespace)
        // is not "<", as soon as that character has been read.
        bool markupFirst = false;
    };

    // Reads the file whole (converting from UTF-8 unless another encoding is declared) and
    // parses it. Only regular files are read; the file is opened without blocking, so a pipe
    // or a device is refused at once. False when the file cannot be read, leaving the document
    // and cursor untouched (ResultText holds the reason, LastLoadFailure its kind); otherwise
    // the well-formed flag. The path is handed to the file system as it stands.
    bool LoadFile(const std::string& path, const LoadLimits& limits);
    bool LoadFile(const std::string& path) { return LoadFile(path, LoadLimits{}); }
    LoadFailure LastLoadFailure() const { return m_loadFailure; }
    // Creates or truncates the file and writes the text (converted to UTF-8 unless another
    // encoding is declared). False when the file cannot be created or written.
    bool SaveFile(const std::string& path);

    // Parsed, not flagged ill-formed, with a root element that has no sibling element.
    bool WellFormed() const;

    // Navigation. The cursor holds a parent, a current element and a current child (0: none).
    // FindElement searches the siblings after the current element (from the parent's first
    // child when there is none) for the next element named `name` (any element when empty).
    bool FindElement(std::string_view name = {});
    // Searches the children of the current element after the current child; without a current
    // element, first finds one with FindElement("").
    bool FindChildElement(std::string_view name = {});
    bool EnterElement();  // parent := current, current := child, child := none
    bool LeaveElement();  // child := current, current := parent, parent := its parent

    // Attribute values with references decoded; empty when the element or attribute is absent.
    std::string GetAttribute(std::string_view name) const;
    std::string GetChildAttribute(std::string_view name) const;

    // Sets (replacing in place, or appending after the existing attributes) an attribute of the
    // current element or child. An integer is written as "%d". False when there is no such
    // element, the name is not a valid attribute name, or the text would reach 2 GiB.
    bool SetAttribute(std::string_view name, std::string_view value);
    bool SetAttribute(std::string_view name, int value);
    bool SetChildAttribute(std::string_view name, std::string_view value);
    bool SetChildAttribute(std::string_view name, int value);

    // Inserts "<name/>" (or "<name>data</name>") and CR LF after the current element, or as the
    // last child of the parent; the new element becomes the current element.
    bool AddElement(std::string_view name, std::string_view data = {});
    // Inserts after the current child, or as the last child of the current element; the new
    // element becomes the current child. Needs a current element.
    bool AddChildElement(std::string_view name, std::string_view data = {});

    std::string ChildName() const;  // tag name of the current child; empty when none
    const std::string& ResultText() const { return m_result; }

    // The document text, in the process's ANSI code page.
    const std::string& Text() const { return m_text; }
    // Tag name of the current element; empty when none.
    std::string ElementName() const;
    // The element index (record 0 is the document node) and the cursor, for diagnostics.
    int32_t ElementCount() const { return m_count; }
    const ElementRecord& Element(int32_t index) const { return Rec(index); }
    int32_t CursorParent() const { return m_parent; }
    int32_t CursorElement() const { return m_current; }
    int32_t CursorChild() const { return m_child; }

private:
    enum class NodeKind { None, Element };

    static constexpr int SegmentShift = 16;
    static constexpr int32_t SegmentSize = 1 << SegmentShift;  // records per storage segment

    ElementRecord& Rec(int32_t i) { return m_segments[i >> SegmentShift][i & (SegmentSize - 1)]; }
    const ElementRecord& Rec(int32_t i) const {
        return m_segments[i >> SegmentShift][i & (SegmentSize - 1)];
    }

    // Index storage.
    void ResetIndex(size_t reserve);
    void Reserve(size_t records);
    int32_t NewRecord();
    void LinkChild(int32_t parent, int32_t after, int32_t child);

    void Parse();
    void ResetCursor();
    std::string_view NameOf(int32_t element) const;
    bool IsEmptyTag(int32_t element) const;
    int32_t FindSibling(int32_t from, std::string_view name) const;
    std::string ReadAttribute(int32_t element, std::string_view name) const;
    bool WriteAttribute(int32_t element, std::string_view name, std::string_view value);
    int32_t InsertElement(int32_t parent, int32_t after, std::string_view name,
                          std::string_view data);

    // Index upkeep after a splice of `delta` bytes.
    int32_t NextAfterSubtree(int32_t element) const;
    int32_t NextInDocumentOrder(int32_t element) const;
    void ShiftFrom(int32_t first, int32_t delta);
    void GrowAncestors(int32_t element, int32_t delta);

    friend class XmlIndexBuilder;

    std::string m_text;
    std::string m_result;
    LoadFailure m_loadFailure = LoadFailure::None;

    std::vector<std::unique_ptr<ElementRecord[]>> m_segments;
    std::vector<int32_t> m_segmentSizes;
    size_t m_capacity = 0;
    int32_t m_count = 0;    // records in use, the document node included; 0 before any parse
    bool m_lead[256] = {};  // lead bytes of the ANSI code page, taken at each parse

    int32_t m_parent = 0;
    int32_t m_current = 0;
    int32_t m_child = 0;
    NodeKind m_kind = NodeKind::None;
};
