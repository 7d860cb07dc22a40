#include "server/files/xml/xmldoc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "platform/types/codepage.h"

namespace {

// Offsets are signed 32-bit, so a text must stay below 2 GiB.
constexpr size_t kMaxText = INT32_MAX;

inline bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters that may follow "<" in a start tag: A-Z, "_", ":" and every byte from 0x61 up,
// which takes in a-z and both bytes of every double-byte character.
inline bool IsNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x61;
}

inline bool IsQuote(unsigned char c) {
    return c == '"' || c == '\'';
}

// Forward scans over [.., n) that step by whole characters of the ANSI code page, so that a
// trail byte is never taken for markup.
struct Scanner {
    const unsigned char* t;
    int32_t n;
    const bool* lead;

    int32_t Next(int32_t i) const { return i + ((lead[t[i]] && i + 1 < n) ? 2 : 1); }
    // First position from i holding byte c; n when there is none.
    int32_t Find(int32_t i, unsigned char c) const {
        while (i < n && t[i] != c)
            i = Next(i);
        return i;
    }
    // First position from i where the ASCII sequence s starts; n when there is none.
    int32_t FindSeq(int32_t i, std::string_view s) const {
        const int32_t len = static_cast<int32_t>(s.size());
        while (i < n) {
            if (t[i] == static_cast<unsigned char>(s[0]) && n - i >= len &&
                std::memcmp(t + i, s.data(), len) == 0)
                return i;
            i = Next(i);
        }
        return n;
    }
    // End of a tag name starting at i: the first whitespace, "/" or ">".
    int32_t NameEnd(int32_t i) const {
        while (i < n && !IsSpace(t[i]) && t[i] != '/' && t[i] != '>')
            i = Next(i);
        return i;
    }
    std::string_view View(int32_t from, int32_t to) const {
        return {reinterpret_cast<const char*>(t) + from, static_cast<size_t>(to - from)};
    }
};

Scanner MakeScanner(const std::string& text, const bool* lead, int32_t end = -1) {
    return {reinterpret_cast<const unsigned char*>(text.data()),
            end < 0 ? static_cast<int32_t>(text.size()) : end, lead};
}

// Where an attribute's value token lies in a start tag.
struct AttributeHit {
    bool found = false;
    int32_t tokenStart = 0, tokenEnd = 0;  // the value token, quotes included
    int32_t valueStart = 0, valueEnd = 0;  // the value without its quotes
};

// The end of a value token that starts at j (after "=" and any whitespace): a quoted value runs
// to its closing quote, an unquoted one up to whitespace or ">". Fills the token and value
// bounds; a quote that is never closed runs to s.n.
int32_t ValueToken(const Scanner& s, int32_t j, AttributeHit* hit) {
    const unsigned char* t = s.t;
    const int32_t end = s.n;
    hit->tokenStart = j;
    if (j < end && IsQuote(t[j])) {
        const int32_t close = s.Find(j + 1, t[j]);
        hit->valueStart = j + 1;
        hit->valueEnd = std::min(close, end);
        hit->tokenEnd = close < end ? close + 1 : end;
    } else {
        int32_t k = j;
        while (k < end && !IsSpace(t[k]) && t[k] != '>')
            k = s.Next(k);
        hit->valueStart = j;
        hit->valueEnd = hit->tokenEnd = k;
    }
    return hit->tokenEnd;
}

// The one reading of a start tag that the parser (where does the tag end?) and the attribute
// reader and writer (where is a value?) share, so that an edit can never move a tag's end.
// From `from` (just after the tag name) up to s.n come separators (whitespace, "/", "?"),
// names (a run up to whitespace, "=", ">", "/" or "?") and values: "=", optional whitespace,
// then a quoted value or an unquoted run up to whitespace or ">". Quotes count only there. A
// name followed by "=" takes that value. The walk stops at the first ">" outside a value, or at
// a name for which visit(nameStart, nameEnd, hit) returns true, and returns where it stopped
// (s.n when neither came). `dangling` tells whether the last value before the stop was empty
// and unquoted, so that text appended there would be read as that value.
template <typename Visit>
int32_t WalkAttributes(const Scanner& s, int32_t from, Visit visit, bool* dangling = nullptr) {
    const unsigned char* t = s.t;
    const int32_t end = s.n;
    int32_t i = from;
    if (dangling)
        *dangling = false;
    while (i < end) {
        const unsigned char c = t[i];
        if (c == '>')
            return i;
        if (IsSpace(c) || c == '/' || c == '?') {
            ++i;
            continue;
        }
        const int32_t nameStart = i;
        int32_t nameEnd = i;
        if (c != '=') {
            while (i < end && !IsSpace(t[i]) && t[i] != '=' && t[i] != '>' && t[i] != '/' &&
                   t[i] != '?')
                i = s.Next(i);
            nameEnd = i;
            while (i < end && IsSpace(t[i]))
                ++i;
            if (i >= end || t[i] != '=')
                continue;  // a name without a value is no attribute
        }
        int32_t j = i + 1;  // past the "=", which a value without a name starts with
        while (j < end && IsSpace(t[j]))
            ++j;
        AttributeHit hit;
        i = ValueToken(s, j, &hit);
        if (dangling)
            *dangling = hit.tokenStart == hit.tokenEnd;
        if (nameEnd > nameStart && visit(nameStart, nameEnd, hit))
            return nameStart;
    }
    return end;
}

// The first attribute called `name` in a tag's attributes from `from` up to s.n (the tag's
// closing ">", or the "/" of "/>"). `dangling` as for WalkAttributes, when it is not found.
AttributeHit ScanAttributes(const Scanner& s, int32_t from, std::string_view name,
                            bool* dangling = nullptr) {
    AttributeHit found;
    WalkAttributes(
        s, from,
        [&](int32_t nameStart, int32_t nameEnd, const AttributeHit& hit) {
            if (s.View(nameStart, nameEnd) != name)
                return false;
            found = hit;
            found.found = true;
            return true;
        },
        dangling);
    return found;
}

// A character reference's code point in the local code page; false when it has no local form.
bool CodePointToLocal(uint32_t cp, std::string& out) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    std::u16string wide;
    if (cp < 0x10000) {
        wide.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        wide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
    const std::string local = WideToMultiByte(wide);
    if (local.empty() || (local == "?" && wide[0] != u'?'))
        return false;
    out += local;
    return true;
}

// Decodes the five entity references and decimal or hexadecimal character references; any other
// "&" stays as it stands.
std::string DecodeReferences(std::string_view v, const bool* lead) {
    if (v.find('&') == std::string_view::npos)
        return std::string(v);
    static constexpr struct {
        std::string_view name;
        char ch;
    } kEntities[] = {
        {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    out.reserve(v.size());
    const size_t n = v.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c != '&') {
            const size_t len = (lead[c] && i + 1 < n) ? 2 : 1;
            out.append(v.data() + i, len);
            i += len;
            continue;
        }
        const std::string_view rest = v.substr(i);
        bool done = false;
        for (const auto& e : kEntities) {
            if (rest.starts_with(e.name)) {
                out.push_back(e.ch);
                i += e.name.size();
                done = true;
                break;
            }
        }
        if (done)
            continue;
        if (rest.starts_with("&#")) {
            size_t p = i + 2;
            const bool hex = p < n && v[p] == 'x';
            if (hex)
                ++p;
            const size_t digits = p;
            uint32_t cp = 0;
            // The ";" must come no more than 7 characters after the digits start.
            while (p < n && p - digits < 7) {
                const char d = v[p];
                int value;
                if (d >= '0' && d <= '9') {
                    value = d - '0';
                } else if (hex && d >= 'a' && d <= 'f') {
                    value = d - 'a' + 10;
                } else if (hex && d >= 'A' && d <= 'F') {
                    value = d - 'A' + 10;
                } else {
                    break;
                }
                cp = cp * (hex ? 16 : 10) + value;
                ++p;
            }
            if (p > digits && p < n && v[p] == ';' && CodePointToLocal(cp, out)) {
                i = p + 1;
                continue;
            }
        }
        out.push_back('&');
        ++i;
    }
    return out;
}

// Escapes "<", "&", ">" and, for attribute values, both quotes. A lead byte with no trail byte
// at the very end becomes "?", so that it cannot swallow the closing quote or the next "<".
std::string EncodeReferences(std::string_view v, bool quotes, const bool* lead) {
    std::string out;
    out.reserve(v.size() + 8);
    const size_t n = v.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (lead[c]) {
            if (i + 1 < n) {
                out.append(v.data() + i, 2);
                i += 2;
            } else {
                out.push_back('?');
                ++i;
            }
            continue;
        }
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += quotes ? "&apos;" : "'";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            default:
                out.push_back(static_cast<char>(c));
                break;
        }
        ++i;
    }
    return out;
}

// An attribute name must read back as one name token.
bool IsAttributeName(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (IsSpace(c) || c == '=' || c == '>' || c == '<' || c == '/' || c == '?' || IsQuote(c) ||
            c == '&' || c == 0)
            return false;
    return true;
}

// An element name must start a start tag and read back as one tag name.
bool IsElementName(std::string_view name) {
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0])))
        return false;
    for (unsigned char c : name)
        if (IsSpace(c) || c == '=' || c == '>' || c == '<' || c == '/' || c == '?' || c == '!' ||
            IsQuote(c) || c == '&' || c == 0)
            return false;
    return true;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// UTF-8 to the local code page: every sequence of one to four bytes is decoded; an invalid or
// overlong sequence, a surrogate, a code point of 0x10000 or more, and a character the code page
// lacks each become one "?". A bad continuation byte is not consumed: it starts the next
// sequence.
std::string Utf8ToLocal(std::string_view s) {
    if (IsAscii(s))
        return std::string(s);
    std::u16string wide;
    wide.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            wide.push_back(b);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {  // a continuation byte, or 11111xxx
            wide.push_back(u'?');
            ++i;
            continue;
        }
        size_t k = 1;
        while (k < len && i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            ++k;
        }
        i += k;
        if (k < len || cp < min || cp >= 0x10000 || (cp >= 0xD800 && cp <= 0xDFFF))
            wide.push_back(u'?');
        else
            wide.push_back(static_cast<char16_t>(cp));
    }
    return WideToMultiByte(wide);
}

// The local code page to UTF-8; a byte that starts no valid character becomes "?".
std::string LocalToUtf8(std::string_view s) {
    if (IsAscii(s))
        return std::string(s);
    std::u16string wide = MultiByteToWide(s);
    std::replace(wide.begin(), wide.end(), u'\uFFFD', u'?');
    return WideToUtf8(wide);
}

// The encoding that the XML declaration names: the first "<" must open "<?" and a "?>" must
// follow; the declaration's "encoding" attribute is the answer. Empty in every other case.
std::string DeclaredEncoding(const std::string& text, const bool* lead) {
    const Scanner all = MakeScanner(text, lead);
    const int32_t lt = all.Find(0, '<');
    if (lt + 1 >= all.n || all.t[lt + 1] != '?')
        return {};
    const int32_t close = all.FindSeq(lt + 2, "?>");
    if (close >= all.n)
        return {};
    const Scanner decl = MakeScanner(text, lead, close);
    int32_t nameEnd = lt + 2;
    while (nameEnd < close && !IsSpace(decl.t[nameEnd]) && decl.t[nameEnd] != '?')
        nameEnd = decl.Next(nameEnd);
    const AttributeHit hit = ScanAttributes(decl, nameEnd, "encoding");
    if (!hit.found)
        return {};
    return DecodeReferences(decl.View(hit.valueStart, hit.valueEnd), lead);
}

bool IsUtf8Name(const std::string& encoding) {
    if (encoding.size() < 5)
        return false;
    return strncasecmp(encoding.c_str(), "UTF-8", 5) == 0;
}

// The system's text for an error number, cut at its first line break.
std::string SystemErrorText(int err) {
    std::string text = std::strerror(err);
    const size_t cut = text.find_first_of("\r\n");
    if (cut != std::string::npos)
        text.resize(cut);
    return text;
}

std::string ByteCountText(uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// Cuts the text into nodes and builds the element index in one pass, keeping a stack of the
// open elements. Once an end tag matches none of the innermost open elements, the open elements
// are also chained by name, so that every end tag is matched in constant time and the build
// stays linear in the text length even for badly nested input.
class XmlIndexBuilder {
public:
    explicit XmlIndexBuilder(CXmlDoc& doc) : d_(doc), s_(MakeScanner(doc.m_text, doc.m_lead)) {}

    void Run();
    bool HasMessage() const { return haveMessage_; }
    const std::string& Message() const { return message_; }

private:
    struct Open {
        int32_t element;
        int32_t nameStart, nameLength;
        int32_t prevSameName;  // stack position of the next open element of the same name
    };

    std::string_view NameAt(size_t pos) const {
        return s_.View(stack_[pos].nameStart, stack_[pos].nameStart + stack_[pos].nameLength);
    }
    // Only the first message of a parse is kept, so callers test haveMessage_ before formatting.
    void Note(std::string text) {
        if (!haveMessage_) {
            message_ = std::move(text);
            haveMessage_ = true;
        }
    }
    void IllFormed() {
        d_.Rec(0).flags |= ElementRecord::FlagIllFormed;
        d_.Rec(stack_.back().element).flags |= ElementRecord::FlagIllData;
    }
    void Error(const char* word, int32_t lt) {
        IllFormed();
        if (!haveMessage_)
            Note(std::string("Incorrect ") + word + " at offset " + std::to_string(lt));
    }
    void Unterminated(const char* kind, int32_t lt) {
        IllFormed();
        if (!haveMessage_)
            Note(std::string(kind) + " at offset " + std::to_string(lt) + " unterminated");
    }
    int32_t SkipPastGt(int32_t from) const {
        const int32_t gt = s_.Find(from, '>');
        return gt < s_.n ? gt + 1 : s_.n;
    }

    int32_t StartTag(int32_t lt);
    int32_t EndTag(int32_t lt);
    int32_t Bang(int32_t lt);
    // A comment or CDATA section at `lt` ("<!" and its third character already seen): past its
    // three-character `close`, or an error when the fourth character is not `fourth`.
    int32_t Section(int32_t lt, char fourth, const char* badTag, const char* close,
                    const char* kind);
    int32_t Doctype(int32_t lt);
    void Push(int32_t element, int32_t nameStart, int32_t nameLength);
    void Pop();
    int32_t FindOpen(std::string_view name);
    void MakeNonEnded(int32_t element);
    void RecomputeDepths();

    CXmlDoc& d_;
    const Scanner s_;
    std::vector<Open> stack_;
    std::unordered_map<std::string_view, int32_t> byName_;  // name -> innermost stack position
    bool byNameActive_ = false;
    bool flattened_ = false;
    bool haveMessage_ = false;
    std::string message_;
};

void XmlIndexBuilder::Run() {
    stack_.push_back({0, 0, 0, -1});
    const unsigned char* t = s_.t;
    const int32_t n = s_.n;
    int32_t i = 0;
    while (i < n) {
        if (t[i] != '<') {  // whitespace or text: not indexed
            i = s_.Find(i, '<');
            continue;
        }
        const int32_t lt = i;
        if (lt + 1 >= n) {
            Unterminated("tag", lt);
            break;
        }
        const unsigned char c = t[lt + 1];
        if (c == '/') {
            i = EndTag(lt);
        } else if (c == '?') {
            const int32_t close = s_.FindSeq(lt + 2, "?>");
            if (close >= n) {
                Unterminated("Processing instruction", lt);
                break;
            }
            i = close + 2;
        } else if (c == '!') {
            i = Bang(lt);
        } else if (IsNameStart(c)) {
            i = StartTag(lt);
        } else {
            Error("tag name character", lt);
            i = SkipPastGt(lt + 1);
        }
        if (i < 0)
            break;  // the text ended inside a node
    }

    // Whatever is still open at the end was never closed.
    if (stack_.size() > 1) {
        const Open& inner = stack_.back();
        d_.Rec(0).flags |= ElementRecord::FlagIllFormed;
        Note("Element '" + std::string(NameAt(stack_.size() - 1)) + "' at offset " +
             std::to_string(d_.Rec(inner.element).start) + " not ended");
        for (size_t pos = 1; pos < stack_.size(); ++pos)
            MakeNonEnded(stack_[pos].element);
        stack_.resize(1);
    }
    if (flattened_)
        RecomputeDepths();

    const ElementRecord& doc = d_.Rec(0);
    if (n == 0)
        Note("Empty document");
    else if (doc.firstChild == 0)
        Note("No root element");
    else if (d_.Rec(doc.firstChild).nextSibling != 0)
        Note("Root element has sibling");
}

int32_t XmlIndexBuilder::StartTag(int32_t lt) {
    const unsigned char* t = s_.t;
    const int32_t n = s_.n;
    const int32_t nameStart = lt + 1;
    const int32_t nameEnd = s_.NameEnd(nameStart);
    // The ">" that closes the tag, read as the attribute reader and writer read the tag.
    const int32_t gt =
        WalkAttributes(s_, nameEnd, [](int32_t, int32_t, const AttributeHit&) { return false; });
    if (gt >= n) {
        Unterminated("Element tag", lt);
        return -1;
    }
    const bool empty =
        t[gt - 1] == '/' && (gt - 1 == nameEnd || IsSpace(t[gt - 2]) || IsQuote(t[gt - 2]));

    const int32_t parent = stack_.back().element;
    const int32_t e = d_.NewRecord();
    ElementRecord& r = d_.Rec(e);
    r = ElementRecord{};
    r.start = lt;
    r.startTagLength = gt + 1 - lt;
    r.length = r.startTagLength;
    const uint32_t depth = std::min<size_t>(stack_.size(), ElementRecord::MaxDepth);
    r.flags = depth << ElementRecord::DepthShift;
    d_.LinkChild(parent, 0, e);
    if (!empty)
        Push(e, nameStart, nameEnd - nameStart);
    return gt + 1;
}

int32_t XmlIndexBuilder::EndTag(int32_t lt) {
    const int32_t nameStart = lt + 2;
    const int32_t nameEnd = s_.NameEnd(nameStart);
    const int32_t gt = s_.Find(nameEnd, '>');
    if (gt >= s_.n) {
        Unterminated("Element end tag", lt);
        return -1;
    }
    const std::string_view name = s_.View(nameStart, nameEnd);
    const size_t top = stack_.size() - 1;
    size_t match = 0;
    if (top >= 1 && NameAt(top) == name) {
        match = top;
    } else {
        const int32_t pos = FindOpen(name);
        if (pos < 1) {
            IllFormed();
            if (!haveMessage_)
                Note("No start tag for end tag '" + std::string(name) + "' at offset " +
                     std::to_string(lt));
            return gt + 1;
        }
        match = static_cast<size_t>(pos);
        // The elements in between were closed implicitly: each becomes non-ended and hands its
        // children up to the matched element, outermost first, so every child moves once.
        d_.Rec(0).flags |= ElementRecord::FlagIllFormed;
        if (!haveMessage_)
            Note("End tag '" + std::string(name) + "' at offset " + std::to_string(lt + 1) +
                 " does not match start tag '" + std::string(NameAt(top)) + "' at offset " +
                 std::to_string(d_.Rec(stack_[top].element).start));
        for (size_t p = match + 1; p <= top; ++p)
            MakeNonEnded(stack_[p].element);
        while (stack_.size() - 1 > match)
            Pop();
    }
    ElementRecord& r = d_.Rec(stack_[match].element);
    r.length = gt + 1 - r.start;
    r.endTagLength = gt + 1 - lt;
    Pop();
    return gt + 1;
}

int32_t XmlIndexBuilder::Bang(int32_t lt) {
    const unsigned char* t = s_.t;
    const int32_t n = s_.n;
    if (lt + 2 >= n) {
        Unterminated("tag", lt);
        return -1;
    }
    const unsigned char c = t[lt + 2];
    if (c == '-')
        return Section(lt, '-', "comment tag", "-->", "Comment");
    if (c == '[')
        return Section(lt, 'C', "tag", "]]>", "CDATA Section");
    if (c == 'D')
        return Doctype(lt);
    if (c == 'E' || c == 'A' || c == 'N') {
        const int32_t gt = s_.Find(lt + 3, '>');
        if (gt >= n) {
            Unterminated("Doctype", lt);
            return -1;
        }
        return gt + 1;
    }
    Error("! tag", lt);
    return SkipPastGt(lt + 1);
}

int32_t XmlIndexBuilder::Section(int32_t lt, char fourth, const char* badTag, const char* close,
                                 const char* kind) {
    const int32_t n = s_.n;
    if (lt + 3 >= n) {
        Unterminated("tag", lt);
        return -1;
    }
    if (s_.t[lt + 3] != static_cast<unsigned char>(fourth)) {
        Error(badTag, lt);
        return SkipPastGt(lt + 1);
    }
    const int32_t end = s_.FindSeq(lt + 4, close);
    if (end >= n) {
        Unterminated(kind, lt);
        return -1;
    }
    return end + 3;
}

int32_t XmlIndexBuilder::Doctype(int32_t lt) {
    const unsigned char* t = s_.t;
    const int32_t n = s_.n;
    int32_t j = lt + 3;
    while (j < n) {
        if (t[j] == '>')
            return j + 1;
        if (t[j] == '<' && j + 1 < n && t[j + 1] == '!') {
            if (j + 2 >= n)
                break;
            const unsigned char c = t[j + 2];
            if (c == '-') {
                if (j + 3 >= n)
                    break;
                if (t[j + 3] != '-') {
                    Error("comment tag", j);
                    return SkipPastGt(j + 1);
                }
                const int32_t close = s_.FindSeq(j + 4, "-->");
                if (close >= n) {
                    Unterminated("Comment", j);
                    return -1;
                }
                j = close + 3;
                continue;
            }
            if (c == 'E' || c == 'A' || c == 'N') {
                const int32_t gt = s_.Find(j + 3, '>');
                if (gt >= n)
                    break;
                j = gt + 1;
                continue;
            }
            Error("! tag", j);  // "[" and "D" among them: no nesting of these
            return SkipPastGt(j + 1);
        }
        j = s_.Next(j);
    }
    Unterminated("Doctype", lt);
    return -1;
}

void XmlIndexBuilder::Push(int32_t element, int32_t nameStart, int32_t nameLength) {
    Open open{element, nameStart, nameLength, -1};
    stack_.push_back(open);
    if (byNameActive_) {
        const int32_t pos = static_cast<int32_t>(stack_.size() - 1);
        auto [it, inserted] = byName_.try_emplace(NameAt(pos), pos);
        if (!inserted) {
            stack_.back().prevSameName = it->second;
            it->second = pos;
        }
    }
}

void XmlIndexBuilder::Pop() {
    if (byNameActive_) {
        const size_t pos = stack_.size() - 1;
        auto it = byName_.find(NameAt(pos));
        if (it != byName_.end()) {
            if (stack_[pos].prevSameName < 0)
                byName_.erase(it);
            else
                it->second = stack_[pos].prevSameName;
        }
    }
    stack_.pop_back();
}

// Stack position of the innermost open element called `name`; -1 when none is open. The last
// few open elements are searched directly, as a stray end tag usually concerns them; beyond
// those, the chains by name answer at once, so that no end tag costs more than a constant.
int32_t XmlIndexBuilder::FindOpen(std::string_view name) {
    constexpr size_t kNearby = 16;
    const size_t top = stack_.size() - 1;
    const size_t limit = top > kNearby ? top - kNearby : 0;
    for (size_t pos = top; pos > limit; --pos)
        if (NameAt(pos) == name)
            return static_cast<int32_t>(pos);
    if (limit == 0)
        return -1;  // that was the whole stack
    if (!byNameActive_) {
        byNameActive_ = true;
        for (size_t pos = 1; pos < stack_.size(); ++pos) {
            auto [it, inserted] = byName_.try_emplace(NameAt(pos), static_cast<int32_t>(pos));
            if (!inserted) {
                stack_[pos].prevSameName = it->second;
                it->second = static_cast<int32_t>(pos);
            }
        }
    }
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
}

// The element was never closed: it ends with its start tag, and its children follow it as
// siblings. It is the last child of its parent, as every open element is.
void XmlIndexBuilder::MakeNonEnded(int32_t element) {
    ElementRecord& r = d_.Rec(element);
    r.flags |= ElementRecord::FlagNonEnded;
    r.length = r.startTagLength;
    r.endTagLength = 0;
    const int32_t first = r.firstChild;
    if (first == 0)
        return;
    flattened_ = true;
    const int32_t parent = r.parent;
    const int32_t last = d_.Rec(first).prevSibling;
    for (int32_t c = first; c != 0; c = d_.Rec(c).nextSibling)
        d_.Rec(c).parent = parent;
    r.firstChild = 0;
    r.nextSibling = first;
    d_.Rec(first).prevSibling = element;
    d_.Rec(d_.Rec(parent).firstChild).prevSibling = last;
}

void XmlIndexBuilder::RecomputeDepths() {
    for (int32_t e = d_.NextInDocumentOrder(0); e != 0; e = d_.NextInDocumentOrder(e)) {
        ElementRecord& r = d_.Rec(e);
        const uint32_t depth = std::min(d_.Rec(r.parent).depth() + 1, ElementRecord::MaxDepth);
        r.flags = (r.flags & ((1u << ElementRecord::DepthShift) - 1)) |
                  (depth << ElementRecord::DepthShift);
    }
}

CXmlDoc::CXmlDoc() {
    for (int b = 0; b < 256; ++b)
        m_lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b));
}

CXmlDoc::~CXmlDoc() = default;

void CXmlDoc::ResetIndex(size_t reserve) {
    m_count = 0;
    Reserve(reserve);
    m_count = 1;
    Rec(0) = ElementRecord{};
    Rec(0).length = static_cast<int32_t>(m_text.size());
}

// Makes room for `records`, widening the last segment first and then adding segments.
void CXmlDoc::Reserve(size_t records) {
    while (m_capacity < records) {
        const size_t need = records - m_capacity;
        if (!m_segments.empty() && m_segmentSizes.back() < SegmentSize) {
            const int32_t old = m_segmentSizes.back();
            const int32_t size = static_cast<int32_t>(std::min<size_t>(SegmentSize, old + need));
            auto segment = std::make_unique<ElementRecord[]>(size);
            std::copy(m_segments.back().get(), m_segments.back().get() + old, segment.get());
            m_segments.back() = std::move(segment);
            m_segmentSizes.back() = size;
            m_capacity += size - old;
        } else {
            const int32_t size = static_cast<int32_t>(std::min<size_t>(SegmentSize, need));
            m_segments.push_back(std::make_unique<ElementRecord[]>(size));
            m_segmentSizes.push_back(size);
            m_capacity += size;
        }
    }
}

// A free record; a full index grows by half, by at most one segment at a time.
int32_t CXmlDoc::NewRecord() {
    if (static_cast<size_t>(m_count) >= m_capacity)
        Reserve(m_capacity + std::max<size_t>(1, std::min<size_t>(m_capacity / 2, SegmentSize)));
    return m_count++;
}

// Links `child` under `parent` after the sibling `after`, or as the last child when 0.
void CXmlDoc::LinkChild(int32_t parent, int32_t after, int32_t child) {
    ElementRecord& c = Rec(child);
    ElementRecord& p = Rec(parent);
    c.parent = parent;
    if (p.firstChild == 0) {
        p.firstChild = child;
        c.prevSibling = child;
        c.nextSibling = 0;
        return;
    }
    if (after == 0)
        after = Rec(p.firstChild).prevSibling;
    const int32_t next = Rec(after).nextSibling;
    c.prevSibling = after;
    c.nextSibling = next;
    Rec(after).nextSibling = child;
    if (next != 0)
        Rec(next).prevSibling = child;
    else
        Rec(p.firstChild).prevSibling = child;
}

bool CXmlDoc::SetText(const char* text) {
    return SetText(text ? std::string_view(text) : std::string_view());
}

bool CXmlDoc::SetText(std::string_view text) {
    if (text.size() > kMaxText) {
        m_result = "Document too large";
        return false;
    }
    m_text.assign(text.data(), text.size());
    m_result.clear();
    Parse();
    return WellFormed();
}

void CXmlDoc::Parse() {
    for (int b = 0; b < 256; ++b)
        m_lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b));
    ResetIndex(m_text.size() / 64 + 8);
    XmlIndexBuilder builder(*this);
    builder.Run();
    if (builder.HasMessage()) {
        if (m_result.empty())
            m_result = builder.Message();
        else
            m_result += ", " + builder.Message();
    }
    ResetCursor();
}

void CXmlDoc::ResetCursor() {
    m_parent = m_current = m_child = 0;
    m_kind = NodeKind::None;
}

namespace {

// Watches the start of a file as it is read: after an optional UTF-8 byte-order mark and
// whitespace, a document starts with "<".
class MarkupStart {
public:
    // False once the first other character is not "<"; `data` is all that was read so far.
    bool Plausible(std::string_view data) {
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        if (decided_)
            return true;
        if (pos_ == 0) {
            if (data.size() < kBom.size() && kBom.starts_with(data))
                return true;  // perhaps a mark, not complete yet
            pos_ = data.starts_with(kBom) ? kBom.size() : 0;
        }
        while (pos_ < data.size() && IsSpace(static_cast<unsigned char>(data[pos_])))
            ++pos_;
        if (pos_ == data.size())
            return true;
        decided_ = true;
        return data[pos_] == '<';
    }

private:
    size_t pos_ = 0;
    bool decided_ = false;
};

}  // namespace

bool CXmlDoc::LoadFile(const std::string& path, const LoadLimits& limits) {
    const size_t maxBytes = std::min(limits.maxBytes, kMaxText);
    auto fail = [this](LoadFailure failure, std::string text) {
        m_loadFailure = failure;
        m_result = std::move(text);
        return false;
    };
    // O_NONBLOCK: opening a pipe for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(LoadFailure::CannotOpen, SystemErrorText(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(LoadFailure::ReadError, SystemErrorText(errno));
    if (S_ISDIR(st.st_mode))
        return fail(LoadFailure::NotRegularFile, SystemErrorText(EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail(LoadFailure::NotRegularFile, "Not a regular file");
    const auto tooLarge = [&] { return fail(LoadFailure::TooLarge, SystemErrorText(EFBIG)); };
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return tooLarge();
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    MarkupStart start;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(LoadFailure::ReadError, SystemErrorText(errno));
        }
        if (got == 0)
            break;
        // The file may have grown since fstat.
        if (data.size() + static_cast<size_t>(got) > maxBytes)
            return tooLarge();
        data.append(buffer, static_cast<size_t>(got));
        if (limits.markupFirst && !start.Plausible(data))
            return fail(LoadFailure::NotMarkup,
                        "Not an XML document: it does not start with \"<\"");
    }
    m_loadFailure = LoadFailure::None;

    const size_t bytes = data.size();
    for (int b = 0; b < 256; ++b)
        m_lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b));
    const std::string encoding = DeclaredEncoding(data, m_lead);
    if (encoding.empty() || IsUtf8Name(encoding))
        m_text = Utf8ToLocal(data);
    else
        m_text = std::move(data);
    m_result = ByteCountText(bytes);
    Parse();
    return WellFormed();
}

bool CXmlDoc::SaveFile(const std::string& path) {
    const std::string encoding = DeclaredEncoding(m_text, m_lead);
    std::string converted;
    const std::string* out = &m_text;
    if (encoding.empty() || IsUtf8Name(encoding)) {
        converted = LocalToUtf8(m_text);
        out = &converted;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_result = SystemErrorText(errno);
        return false;
    }
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t put = ::write(fd, out->data() + done, out->size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            m_result = SystemErrorText(err);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    if (::close(fd) != 0) {
        m_result = SystemErrorText(errno);
        return false;
    }
    m_result = ByteCountText(done);
    return true;
}

bool CXmlDoc::WellFormed() const {
    if (m_count == 0)
        return false;
    const ElementRecord& doc = Rec(0);
    return (doc.flags & ElementRecord::FlagIllFormed) == 0 && doc.firstChild != 0 &&
           Rec(doc.firstChild).nextSibling == 0;
}

std::string_view CXmlDoc::NameOf(int32_t element) const {
    if (element <= 0 || element >= m_count)
        return {};
    const Scanner s = MakeScanner(m_text, m_lead);
    const int32_t from = Rec(element).start + 1;
    return s.View(from, s.NameEnd(from));
}

// Whether the element's start tag closes itself ("/>" after whitespace, a quote or the name).
bool CXmlDoc::IsEmptyTag(int32_t element) const {
    if (element <= 0)
        return false;
    const ElementRecord& r = Rec(element);
    if (r.endTagLength != 0 || r.startTagLength < 3)
        return false;
    const auto* t = reinterpret_cast<const unsigned char*>(m_text.data());
    const int32_t slash = r.start + r.startTagLength - 2;
    if (t[slash] != '/')
        return false;
    const Scanner s = MakeScanner(m_text, m_lead);
    return slash == s.NameEnd(r.start + 1) || IsSpace(t[slash - 1]) || IsQuote(t[slash - 1]);
}

int32_t CXmlDoc::FindSibling(int32_t from, std::string_view name) const {
    for (int32_t e = from; e != 0; e = Rec(e).nextSibling)
        if (name.empty() || NameOf(e) == name)
            return e;
    return 0;
}

bool CXmlDoc::FindElement(std::string_view name) {
    if (m_count == 0)
        return false;
    const int32_t from = m_current ? Rec(m_current).nextSibling : Rec(m_parent).firstChild;
    const int32_t found = FindSibling(from, name);
    if (found == 0)
        return false;
    m_current = found;
    m_child = 0;
    m_kind = NodeKind::Element;
    return true;
}

bool CXmlDoc::FindChildElement(std::string_view name) {
    if (m_count == 0)
        return false;
    if (m_current == 0 && !FindElement())
        return false;
    const int32_t from = m_child ? Rec(m_child).nextSibling : Rec(m_current).firstChild;
    const int32_t found = FindSibling(from, name);
    if (found == 0)
        return false;
    m_child = found;
    return true;
}

bool CXmlDoc::EnterElement() {
    if (m_current == 0)
        return false;
    m_parent = m_current;
    m_current = m_child;
    m_child = 0;
    m_kind = m_current ? NodeKind::Element : NodeKind::None;
    return true;
}

bool CXmlDoc::LeaveElement() {
    if (m_parent == 0)
        return false;
    m_child = m_current;
    m_current = m_parent;
    m_parent = Rec(m_current).parent;
    m_kind = NodeKind::Element;
    return true;
}

std::string CXmlDoc::ReadAttribute(int32_t element, std::string_view name) const {
    if (element <= 0 || element >= m_count)
        return {};
    const ElementRecord& r = Rec(element);
    const int32_t end = r.start + r.startTagLength - (IsEmptyTag(element) ? 2 : 1);
    const Scanner s = MakeScanner(m_text, m_lead, end);
    const AttributeHit hit = ScanAttributes(s, s.NameEnd(r.start + 1), name);
    if (!hit.found)
        return {};
    return DecodeReferences(s.View(hit.valueStart, hit.valueEnd), m_lead);
}

std::string CXmlDoc::GetAttribute(std::string_view name) const {
    return ReadAttribute(m_current, name);
}

std::string CXmlDoc::GetChildAttribute(std::string_view name) const {
    return ReadAttribute(m_child, name);
}

std::string CXmlDoc::ChildName() const {
    return std::string(NameOf(m_child));
}

std::string CXmlDoc::ElementName() const {
    return std::string(NameOf(m_current));
}

// Replaces the value of an existing attribute in place, or appends the attribute after the
// others; then keeps the index in step with the spliced text.
bool CXmlDoc::WriteAttribute(int32_t element, std::string_view name, std::string_view value) {
    if (element <= 0 || element >= m_count || !IsAttributeName(name))
        return false;
    const ElementRecord& r = Rec(element);
    const int32_t end = r.start + r.startTagLength - (IsEmptyTag(element) ? 2 : 1);
    const Scanner s = MakeScanner(m_text, m_lead, end);
    bool dangling = false;
    const AttributeHit hit = ScanAttributes(s, s.NameEnd(r.start + 1), name, &dangling);

    const std::string encoded = EncodeReferences(value, true, m_lead);
    std::string insert;
    int32_t pos, removed;
    if (hit.found) {
        pos = hit.tokenStart;
        removed = hit.tokenEnd - hit.tokenStart;
        insert.reserve(encoded.size() + 2);
    } else {
        pos = end;
        removed = 0;
        insert.reserve(name.size() + encoded.size() + 6);
        // After a "=" without a value, the new attribute would be read as that value: the
        // empty value is written out first.
        if (dangling)
            insert += "\"\"";
        insert += ' ';
        insert += name;
        insert += '=';
    }
    insert += '"';
    insert += encoded;
    insert += '"';
    if (m_text.size() - removed + insert.size() > kMaxText)
        return false;
    m_text.replace(pos, removed, insert);

    const int32_t delta = static_cast<int32_t>(insert.size()) - removed;
    Rec(element).startTagLength += delta;
    GrowAncestors(element, delta);
    ShiftFrom(NextInDocumentOrder(element), delta);
    return true;
}

bool CXmlDoc::SetAttribute(std::string_view name, std::string_view value) {
    return WriteAttribute(m_current, name, value);
}

bool CXmlDoc::SetAttribute(std::string_view name, int value) {
    return WriteAttribute(m_current, name, std::to_string(value));
}

bool CXmlDoc::SetChildAttribute(std::string_view name, std::string_view value) {
    return WriteAttribute(m_child, name, value);
}

bool CXmlDoc::SetChildAttribute(std::string_view name, int value) {
    return WriteAttribute(m_child, name, std::to_string(value));
}

// Splices a new element (and CR LF) into the text under `parent`, after the sibling `after` or
// as the last child, and links its record. Returns its index, 0 when refused.
int32_t CXmlDoc::InsertElement(int32_t parent, int32_t after, std::string_view name,
                               std::string_view data) {
    if (m_count == 0 || !IsElementName(name))
        return 0;
    std::string element;
    int32_t startTag, endTag;
    if (data.empty()) {
        element.reserve(name.size() + 3);
        element += '<';
        element += name;
        element += "/>";
        startTag = static_cast<int32_t>(element.size());
        endTag = 0;
    } else {
        const std::string encoded = EncodeReferences(data, false, m_lead);
        element.reserve(2 * name.size() + encoded.size() + 5);
        element += '<';
        element += name;
        element += '>';
        startTag = static_cast<int32_t>(element.size());
        element += encoded;
        element += "</";
        element += name;
        element += '>';
        endTag = static_cast<int32_t>(name.size()) + 3;
    }

    const auto* t = reinterpret_cast<const unsigned char*>(m_text.data());
    const int32_t n = static_cast<int32_t>(m_text.size());
    std::string insert;
    int32_t pos, removed = 0, newStart;
    bool expand = false;
    std::string parentName;
    if (after != 0) {
        // At the end of the reference element, or past the whitespace after it when nothing
        // else comes before the next tag, so that the new element starts a line of its own.
        const ElementRecord& ref = Rec(after);
        pos = ref.start + ref.length;
        int32_t j = pos;
        while (j < n && IsSpace(t[j]))
            ++j;
        if (j >= n || t[j] == '<')
            pos = j;
        newStart = pos;
    } else if (IsEmptyTag(parent)) {
        // "<parent/>" becomes "<parent>", CR LF, the new element, "</parent>".
        expand = true;
        parentName = NameOf(parent);
        const ElementRecord& p = Rec(parent);
        pos = p.start + p.startTagLength - 2;
        removed = 2;
        insert = ">\r\n";
        newStart = pos + 3;
    } else {
        const ElementRecord& p = Rec(parent);
        pos = p.start + p.length - p.endTagLength;
        if (parent != 0 && p.length == p.startTagLength + p.endTagLength)
            insert = "\r\n";
        newStart = pos + static_cast<int32_t>(insert.size());
    }
    insert += element;
    insert += "\r\n";
    if (expand) {
        insert += "</";
        insert += parentName;
        insert += '>';
    }
    if (m_text.size() - removed + insert.size() > kMaxText)
        return 0;
    m_text.replace(pos, removed, insert);
    const int32_t delta = static_cast<int32_t>(insert.size()) - removed;

    if (expand) {
        ElementRecord& p = Rec(parent);
        p.startTagLength -= 1;
        p.endTagLength = static_cast<int32_t>(parentName.size()) + 3;
    }
    const uint32_t depth = std::min(Rec(parent).depth() + 1, ElementRecord::MaxDepth);
    const int32_t e = NewRecord();
    ElementRecord& r = Rec(e);
    r = ElementRecord{};
    r.start = newStart;
    r.length = static_cast<int32_t>(element.size());
    r.startTagLength = startTag;
    r.endTagLength = endTag;
    r.flags = depth << ElementRecord::DepthShift;
    LinkChild(parent, after, e);
    GrowAncestors(parent, delta);
    ShiftFrom(NextAfterSubtree(e), delta);
    return e;
}

bool CXmlDoc::AddElement(std::string_view name, std::string_view data) {
    const int32_t e = InsertElement(m_parent, m_current, name, data);
    if (e == 0)
        return false;
    m_current = e;
    m_child = 0;
    m_kind = NodeKind::Element;
    return true;
}

bool CXmlDoc::AddChildElement(std::string_view name, std::string_view data) {
    if (m_current == 0)
        return false;
    const int32_t e = InsertElement(m_current, m_child, name, data);
    if (e == 0)
        return false;
    m_child = e;
    return true;
}

// The first element after the subtree of `element` in document order; 0 at the end.
int32_t CXmlDoc::NextAfterSubtree(int32_t element) const {
    for (int32_t e = element; e != 0; e = Rec(e).parent)
        if (Rec(e).nextSibling != 0)
            return Rec(e).nextSibling;
    return 0;
}

int32_t CXmlDoc::NextInDocumentOrder(int32_t element) const {
    const int32_t child = Rec(element).firstChild;
    return child != 0 ? child : NextAfterSubtree(element);
}

// Moves `first` and every element after it in document order by `delta` bytes. An edit at the
// end of the document touches no record here.
void CXmlDoc::ShiftFrom(int32_t first, int32_t delta) {
    if (delta == 0)
        return;
    for (int32_t e = first; e != 0; e = NextInDocumentOrder(e))
        Rec(e).start += delta;
}

// Lengthens the element and every element that encloses it, the document node included.
void CXmlDoc::GrowAncestors(int32_t element, int32_t delta) {
    for (int32_t e = element;; e = Rec(e).parent) {
        Rec(e).length += delta;
        if (e == 0)
            break;
    }
}
