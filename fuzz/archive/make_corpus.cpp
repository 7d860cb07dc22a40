// Writes the seed corpus of archive_fuzz with the archive writer: a code-page byte, then fields
// each preceded by the tag byte that names it (the field number, plus 15 times a size argument
// for byte blocks).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/types/codepage.h"

namespace {

// Each block in main fills an archive writer with tags and values; Save puts the code-page choice
// in front and writes one seed file. The enumerators must keep the order of the fuzz target's own
// list, since a tag is a position in it: one inserted here alone would make the target read later
// fields as other kinds.
enum Field {
    kByte,
    kChar,
    kWord,
    kShort,
    kDword,
    kLong,
    kBool,
    kUInt64,
    kInt64,
    kFloat,
    kDouble,
    kBytes,
    kString,
    kStringA,
    kCount
};

void Save(const std::string& folder, const char* name, BYTE codePage, const tx::ArchiveWriter& w,
          size_t cut = 0) {
    // The target takes this byte modulo 3: 0 is GBK, 1 the process's ANSI page, 2 UTF-8.
    std::vector<BYTE> bytes{codePage};
    // Dropping `cut` bytes from the end leaves the last field incomplete; `cut` must not exceed
    // the archive's size.
    bytes.insert(bytes.end(), w.data().begin(), w.data().end() - static_cast<ptrdiff_t>(cut));
    std::string path = folder + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive_corpus <folder>\n");
        return 2;
    }
    std::string folder = argv[1];
    {
        tx::ArchiveWriter w;
        w.WriteByte(kByte), w.WriteByte(0x7F);
        w.WriteByte(kChar), w.WriteChar('x');
        w.WriteByte(kWord), w.WriteWord(0xBEEF);
        w.WriteByte(kShort), w.WriteShort(-2);
        w.WriteByte(kDword), w.WriteDword(0xDEADBEEF);
        w.WriteByte(kLong), w.WriteLong(-100000);
        w.WriteByte(kBool), w.WriteBool(TRUE);
        w.WriteByte(kUInt64), w.WriteUInt64(0x0123456789ABCDEFull);
        w.WriteByte(kInt64), w.WriteInt64(-1);
        w.WriteByte(kFloat), w.WriteFloat(1.5f);
        w.WriteByte(kDouble), w.WriteDouble(-273.15);
        // The tag is 26: 26 % 15 selects kBytes, and 26 / 15 * 7 asks for the 7 bytes that follow.
        w.WriteByte(kBytes + 15), w.WriteBytes("seven!!", 7);
        Save(folder, "numbers", 0, w);
    }
    {
        tx::ArchiveWriter w;
        w.WriteByte(kStringA), w.WriteStringA(Gbk("锅炉1温度"));
        // Tag and stored form differ here and in the next pair, so the reader has to convert
        // between 8-bit and wide text.
        w.WriteByte(kString), w.WriteStringA(Gbk("压力"));
        w.WriteByte(kStringA), w.WriteString(u"泵站.流量");
        w.WriteByte(kString), w.WriteString(u"Boiler");
        w.WriteByte(kString), w.WriteStringA("");
        w.WriteByte(kString), w.WriteString(u"");
        w.WriteByte(kStringA), w.WriteStringA(std::string(300, 'd'));
        w.WriteByte(kString), w.WriteString(std::u16string(260, u'米'));
        Save(folder, "strings_gbk", 0, w);
        Save(folder, "strings_acp", 1, w);
        // The last string holds 520 bytes of text; without 7 of them its read runs past the end
        // and fails.
        Save(folder, "strings_cut", 0, w, 7);
    }
    {
        tx::ArchiveWriter w;
        w.WriteByte(kString), w.WriteStringA("\xE6\xB8\xA9\xE5\xBA\xA6");  // UTF-8 text
        w.WriteByte(kStringA), w.WriteString(u"\U0001F600 surrogates");
        w.WriteByte(kCount), w.WriteCount(3);
        w.WriteByte(kCount), w.WriteCount(70000);
        Save(folder, "utf8_and_counts", 2, w);
    }
    {
        // The double-word length form.
        tx::ArchiveWriter w;
        // 0xFFFE is the first length that needs it, because as a word that value marks a wide
        // string.
        w.WriteByte(kStringA), w.WriteStringA(std::string(0xFFFE, 'L'));
        Save(folder, "long_string", 0, w);
    }
    {
        // A length far beyond the data, in both forms.
        tx::ArchiveWriter w;
        w.WriteByte(kString);
        // 0xFFFFFFFF is refused as a length outright, so this is the largest one that gets as far
        // as the comparison with the remaining data.
        w.WriteByte(0xFF), w.WriteWord(0xFFFF), w.WriteDword(0xFFFFFFFE);
        Save(folder, "huge_length", 0, w);
        tx::ArchiveWriter u;
        u.WriteByte(kString);
        u.WriteByte(0xFF), u.WriteWord(0xFFFE), u.WriteByte(0xFF), u.WriteWord(0xFFFF);
        // Two bytes per unit make this 0x100000000 bytes, which would wrap to 0 in 32-bit
        // arithmetic.
        u.WriteDword(0x80000000);
        Save(folder, "huge_wide_length", 0, u);
    }
    return 0;
}
