// The clipboard records of servers, groups and items: the byte layout, round trips, and the
// refusal of records that do not fit.
#include <gtest/gtest.h>

#include <cstring>

#include "client/engine/clipboard_records.h"

using namespace vistel;

namespace {

// Shifts pick the bytes, least significant first, so the expected data does not depend on the byte
// order of the machine. 0x12345678 becomes 78 56 34 12.
std::vector<BYTE> Le32(DWORD v) {
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

// The length prefix counts UTF-16 units, not bytes, and no terminator follows. u"path" gives 4 + 8
// = 12 bytes, and an empty string is four zero bytes.
std::vector<BYTE> Str(const std::u16string& s) {
    std::vector<BYTE> out = Le32(DWORD(s.size()));
    for (char16_t c : s) {
        out.push_back(BYTE(c));
        out.push_back(BYTE(c >> 8));
    }
    return out;
}

void Append(std::vector<BYTE>* to, const std::vector<BYTE>& more) {
    to->insert(to->end(), more.begin(), more.end());
}

// Fills in each field that an item record stores. The reserved value is non-zero in all four
// bytes, so a codec that dropped or shortened it would fail the comparisons. The caller owns the
// item.
std::unique_ptr<CVItem> Item(const char16_t* id, VARTYPE type) {
    auto item = std::make_unique<CVItem>();
    item->itemID = id;
    item->accessPath = u"path";
    item->active = true;
    item->dataType = type;
    item->accessRights = OPC_READABLE | OPC_WRITEABLE;
    item->reserved = 0xA5A5A5A5;
    return item;
}

// Builds the record by hand instead of decoding it, so that an encoder and decoder sharing the
// same mistake cannot agree with each other. The whole is 4 + 12 + 10 + 4 + 2 + 4 + 4 = 40 bytes.
TEST(ClipboardRecords, ItemRecordsHaveTheDocumentedLayout) {
    auto a = Item(u"A.B", VT_R4);
    std::vector<BYTE> expected = Le32(1);
    Append(&expected, Str(u"path"));
    Append(&expected, Str(u"A.B"));
    Append(&expected, Le32(1));
    // The data type takes two bytes, while the active flag before it takes four.
    expected.push_back(VT_R4);
    expected.push_back(0);
    // OPC_READABLE is 1 and OPC_WRITEABLE is 2, so both together are stored as 3.
    Append(&expected, Le32(3));
    Append(&expected, Le32(0xA5A5A5A5));
    EXPECT_EQ(EncodeItemRecords({a.get()}), expected);
}

TEST(ClipboardRecords, ServerGroupAndItemsRoundTrip) {
    CVServer server;
    server.progID = u"Some.Server.1";
    server.remoteMachine = u"host";
    server.flags = 0x12345678;
    auto group = std::make_unique<CVGroup>(&server);
    group->name = u"G";
    group->updateRate = 250;
    group->lcid = 2052;
    group->timeBias = -60;
    group->percentDeadband = 2.5f;
    group->active = false;
    group->updateNotification = kUpdateOpc10Time;
    group->removalFlags = 1;
    std::vector<std::unique_ptr<CVItem>> items;
    items.push_back(Item(u"First", VT_I2));
    items.push_back(Item(u"Second", VT_ARRAY | VT_R8));
    group->InsertItems(std::move(items));
    // The group stays owned by the unique_ptr; this plain pointer serves the item record check at
    // the end of the test.
    CVGroup* g = group.get();

    std::vector<BYTE> groupBytes = EncodeGroupRecord(*g);
    auto copy = DecodeGroupRecord(groupBytes.data(), groupBytes.size());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, u"G");
    EXPECT_EQ(copy->updateRate, 250u);
    EXPECT_EQ(copy->lcid, 2052u);
    EXPECT_EQ(copy->timeBias, -60);
    EXPECT_FLOAT_EQ(copy->percentDeadband, 2.5f);
    EXPECT_FALSE(copy->active);
    EXPECT_EQ(copy->updateNotification, DWORD(kUpdateOpc10Time));
    EXPECT_EQ(copy->removalFlags, 1u);
    ASSERT_EQ(copy->itemCount(), 2u);
    EXPECT_EQ(copy->items()[0]->itemID, u"First");
    EXPECT_EQ(copy->items()[1]->itemID, u"Second");
    EXPECT_EQ(copy->items()[1]->dataType, VT_ARRAY | VT_R8);
    // The back pointer must name the decoded group and not the source, as it is not part of the
    // bytes and has to be set while decoding.
    EXPECT_EQ(copy->items()[1]->group, copy.get());
    EXPECT_FALSE(copy->valid);
    // Encoding the copy again compares every stored field at once, including item fields that have
    // no check of their own here.
    EXPECT_EQ(EncodeGroupRecord(*copy), groupBytes);

    // A server with its group, through the server's own list.
    CVServer holder;
    holder.progID = server.progID;
    holder.remoteMachine = server.remoteMachine;
    holder.flags = server.flags;
    std::vector<BYTE> serverBytes;
    {
        // The server record is ProgID, machine, flags and group count, followed directly by the
        // group records. The group bytes are appended as they are, with no length in front.
        std::vector<BYTE> head = Str(server.progID);
        Append(&head, Str(server.remoteMachine));
        Append(&head, Le32(server.flags));
        Append(&head, Le32(1));
        Append(&head, groupBytes);
        serverBytes = head;
    }
    auto decoded = DecodeServerRecord(serverBytes.data(), serverBytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->progID, u"Some.Server.1");
    EXPECT_EQ(decoded->remoteMachine, u"host");
    EXPECT_EQ(decoded->flags, 0x12345678u);
    EXPECT_FALSE(decoded->connected);
    ASSERT_EQ(decoded->groupCount(), 1u);
    EXPECT_EQ(decoded->groups()[0]->server, decoded.get());
    EXPECT_EQ(EncodeServerRecord(*decoded), serverBytes);

    std::vector<BYTE> itemBytes = EncodeItemRecords(g->items());
    std::vector<std::unique_ptr<CVItem>> back;
    ASSERT_TRUE(DecodeItemRecords(itemBytes.data(), itemBytes.size(), &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->accessPath, u"path");
    EXPECT_TRUE(back[0]->active);
    EXPECT_EQ(back[0]->accessRights, DWORD(OPC_READABLE | OPC_WRITEABLE));
    EXPECT_EQ(back[0]->reserved, 0xA5A5A5A5u);
    EXPECT_FALSE(back[0]->valid);
    g->RemoveAllItems(true);
}

TEST(ClipboardRecords, RecordsThatDoNotFitAreRefusedWhole) {
    auto item = Item(u"Tag", VT_I4);
    const std::vector<BYTE> good = EncodeItemRecords({item.get()});
    std::vector<std::unique_ptr<CVItem>> out;
    // Proves that the unchanged bytes are accepted, so a refusal below comes from the one change
    // made. It also leaves an item in the output list.
    ASSERT_TRUE(DecodeItemRecords(good.data(), good.size(), &out));

    // Overwrites bytes in a copy and keeps the length, so at plus the size of the new bytes must
    // stay within the record.
    auto patched = [&](size_t at, const std::vector<BYTE>& bytes) {
        std::vector<BYTE> b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // Skips the item count (4), the path (4 + 8) and the ID "Tag" (4 + 6), which puts the active
    // flag at offset 26.
    const size_t activeAt = 4 + 4 + 8 + 4 + 6;
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut short", std::vector<BYTE>(good.begin(), good.end() - 1)},
        {"trailing bytes",
         [&] {
             std::vector<BYTE> b = good;
             b.push_back(0);
             return b;
         }()},
        {"item count beyond the data", patched(0, Le32(2))},
        {"huge item count", patched(0, Le32(0xFFFFFFFF))},
        {"string longer than the data", patched(4, Le32(0x7FFFFFFF))},
        {"active neither 0 nor 1", patched(activeAt, Le32(2))},
        {"empty item ID",
         [] {
             // Every other field is present and has its proper width, which leaves the empty ID as
             // the reason for the refusal.
             std::vector<BYTE> b = Le32(1);
             Append(&b, Str(u""));
             Append(&b, Str(u""));
             Append(&b, Le32(0));
             b.push_back(0);
             b.push_back(0);
             Append(&b, Le32(1));
             Append(&b, Le32(0));
             return b;
         }()},
    };
    for (const Case& c : cases) {
        // The list still holds the item from the successful decode, and the check for an empty
        // list below needs a fresh start for each case.
        out.clear();
        EXPECT_FALSE(DecodeItemRecords(c.bytes.data(), c.bytes.size(), &out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }

    CVGroup group;
    group.name = u"G";
    const std::vector<BYTE> groupBytes = EncodeGroupRecord(group);
    ASSERT_TRUE(DecodeGroupRecord(groupBytes.data(), groupBytes.size()));
    // The name "G" takes 4 + 2 bytes and three four-byte fields follow, so the deadband is at 18.
    // The notification mode comes two four-byte fields later, at 26.
    const size_t deadbandAt = 4 + 2 + 12;
    const size_t notificationAt = deadbandAt + 8;
    auto patchedGroup = [&](size_t at, const std::vector<BYTE>& bytes) {
        std::vector<BYTE> b = groupBytes;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // Copies the bits of the float instead of converting its value: 101.0f is 0x42CA0000 and is
    // stored as 00 00 CA 42.
    auto floatBytes = [](float f) {
        DWORD bits;
        std::memcpy(&bits, &f, 4);
        return Le32(bits);
    };
    // The deadband is a percentage, so values just outside 0 to 100 are refused. NaN needs its own
    // case because both x < 0 and x > 100 are false for it.
    for (const auto& bytes :
         {patchedGroup(notificationAt, Le32(3)), patchedGroup(deadbandAt, floatBytes(101.0f)),
          patchedGroup(deadbandAt, floatBytes(-1.0f)),
          patchedGroup(deadbandAt, Le32(0x7FC00000))})  // NaN
        EXPECT_FALSE(DecodeGroupRecord(bytes.data(), bytes.size()));
    EXPECT_FALSE(DecodeGroupRecord(nullptr, 0));

    // A server without a ProgID, or with a group count beyond the data.
    std::vector<BYTE> noProgId = Str(u"");
    // With an empty machine name, zero flags and no groups the record is complete, so the missing
    // ProgID alone must cause the refusal.
    Append(&noProgId, Str(u""));
    Append(&noProgId, Le32(0));
    Append(&noProgId, Le32(0));
    EXPECT_FALSE(DecodeServerRecord(noProgId.data(), noProgId.size()));
    std::vector<BYTE> tooMany = Str(u"P.1");
    Append(&tooMany, Str(u""));
    Append(&tooMany, Le32(0));
    // Claims 1000 groups although the data ends right here; the count has to be checked against
    // the bytes that are left.
    Append(&tooMany, Le32(1000));
    EXPECT_FALSE(DecodeServerRecord(tooMany.data(), tooMany.size()));
}

}  // namespace
