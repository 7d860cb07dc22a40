// Writes the seed corpus of transfer_fuzz with the transfer writer. The first byte of a seed is
// what follows (0 tags, 1 group, 2 device) plus 3 times where it is dropped (0 Dev1, 1 group G,
// 2 the Simulator device, 3 the device without protocol, 4 Dev1 from another protocol).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/types/codepage.h"
#include "server/model/model.h"
#include "server/model/transfer.h"

namespace {

// Set by main before the first Save, which adds the slash itself.
std::string folder;

// Puts the selector byte before the serialized data. With mode below 3 it splits again without
// loss: a group (1) dropped at place 3 gives 1 + 3 * 3 = 10, and 10 % 3 = 1, 10 / 3 = 3.
void Save(const char* name, int mode, int place, const std::vector<BYTE>& data) {
    std::vector<BYTE> bytes{static_cast<BYTE>(mode + 3 * place)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::string path = folder + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The literals here are UTF-8, while the model's strings are to hold bytes of the process code
// page, which main sets to GBK.
std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

// Fills the optional fields too, so that the seeds carry more than defaults. The type is stored
// only as text; TypeID is left for the caller to set.
std::unique_ptr<OTag> MakeTag(const std::string& name, const char* reg, const char* type,
                              WORD addr) {
    auto t = std::make_unique<OTag>();
    t->SetName(name);
    t->RegName = reg;
    t->DataType = type;
    t->Addr = addr;
    t->Description = Gbk("进水温度");
    t->Unit = Gbk("℃");
    t->EnableProcessing = TRUE;
    t->MaxRawRange = 4000;
    t->MaxEngRange = 100;
    t->SimType = 1;
    return t;
}

// The parameter gives a temporary from MakeTag a name, since InsertTag is called with an lvalue. A
// device can be passed as well as a group.
void AddTag(OTagGroup& g, std::unique_ptr<OTag> t) {
    g.InsertTag(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: transfer_corpus <folder>\n");
        return 2;
    }
    folder = argv[1];
    SetProcessAnsiCodePage(CP_GBK);

    // Register and type are in lower case here, unlike in the other tags.
    auto a = MakeTag("new", "holding", "vt_r4", 40001);
    // The empty type leaves the tag with a register name alone.
    auto b = MakeTag(Gbk("流量"), "Coil", "", 3);
    auto c = MakeTag("t1", "Holding", "VT_I2", 2);   // Dev1 has it already
    auto d = MakeTag("a.b", "Holding", "VT_I2", 2);  // the delimiter
    auto e = MakeTag("T2", "Coil", "VT_BOOL", 9);    // group G has it already
    // 300 characters are more than a single length byte can count, which ends at 255.
    e->Description = std::string(300, 'x');          // the long length prefix
    auto f = MakeTag("new", "Coil", "", 1);          // twice in one transfer
    auto s = MakeTag("level", Gbk("模拟量").c_str(), "VT_R8", 600);
    s->TypeID = VT_R8;
    // SerializeTags gets plain pointers and the tags stay owned here, so one tag can go into
    // several seeds. Both a and f are named "new", which makes the duplicate.
    Save("tags_dev1", 0, 0, SerializeTags({a.get(), b.get(), c.get(), d.get(), f.get()}));
    Save("tags_group", 0, 1, SerializeTags({e.get(), a.get()}));
    Save("tags_sim", 0, 2, SerializeTags({s.get(), a.get()}));
    Save("tags_bare", 0, 3, SerializeTags({b.get()}));
    Save("tags_other_protocol", 0, 4, SerializeTags({a.get()}));
    Save("tags_none", 0, 0, SerializeTags({}));
    {
        // A name in the UTF-16 form, the rest as the writer puts it.
        auto blank = MakeTag("", "Holding", "VT_R4", 5);
        // The blank name keeps the part to be replaced short: the count and the empty name take
        // the first 3 bytes. The writer below puts its own count and wide name there, and the
        // remaining fields follow unchanged. A change to the order or size of these leading fields
        // must change the 3 as well.
        std::vector<BYTE> rest = SerializeTags({blank.get()});
        tx::ArchiveWriter w;
        w.WriteCount(1);
        w.WriteString(u"宽字符");
        std::vector<BYTE> data = w.Take();
        data.insert(data.end(), rest.begin() + 3, rest.end());
        Save("tags_wide_name", 0, 0, data);
    }

    OTagGroup pumps;
    pumps.SetName("Pumps");
    AddTag(pumps, MakeTag("speed", "Holding", "VT_I2", 10));
    AddTag(pumps, MakeTag("run", "Coil", "VT_BOOL", 11));
    // The tree is built from the inside out, because each move leaves its pointer null: inner must
    // receive its tag and deeper before it goes into pumps. The name "speed" occurs on two levels,
    // in different groups.
    auto inner = std::make_unique<OTagGroup>();
    inner->SetName(Gbk("一号泵"));
    AddTag(*inner, MakeTag("speed", "Holding", "VT_R4", 12));
    auto deeper = std::make_unique<OTagGroup>();
    deeper->SetName("Motor");
    AddTag(*deeper, MakeTag("current", "Holding", "VT_BSTR", 13));
    inner->AppendGroup(std::move(deeper));
    pumps.AppendGroup(std::move(inner));
    // A group with neither name nor tags.
    pumps.AppendGroup(std::make_unique<OTagGroup>());
    Save("group_dev1", 1, 0, SerializeGroup(pumps));
    Save("group_bare", 1, 3, SerializeGroup(pumps));

    ODevice device;
    device.SetName("Boiler");
    device.Address = 17;
    device.TimeOut = 250;
    device.IsSimulate = TRUE;
    device.DriverName = "line1";  // names compare without case
    AddTag(device, MakeTag("pressure", "Holding", "VT_R4", 20));
    // A register and type name that no other tag here uses.
    AddTag(device, MakeTag("alarm", "nothing", "nothing", 0));
    auto section = std::make_unique<OTagGroup>();
    section->SetName("Section");
    AddTag(*section, MakeTag("valve", "Coil", "VT_BOOL", 21));
    device.AppendGroup(std::move(section));
    Save("device_line1", 2, 1, SerializeDevice(device));
    // The four device seeds differ only in driver name and selector byte. Each needs a new
    // SerializeDevice call after the name changes; this one gets selector 2 + 3 * 2 = 8.
    device.DriverName = "Sim";
    Save("device_sim", 2, 2, SerializeDevice(device));
    device.DriverName = "Nowhere";
    Save("device_no_driver", 2, 0, SerializeDevice(device));
    device.DriverName = "Loose";
    Save("device_loose", 2, 3, SerializeDevice(device));
    return 0;
}
