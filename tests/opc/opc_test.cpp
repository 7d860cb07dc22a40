// OPC DA declarations: identifiers and codes with their published values, and the OPC 1.0
// stream layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "opc/opc.h"
#include "platform/com/com.h"

namespace {

// Each row checks one constant twice: its text form against the literal, and its bytes against
// what the IidOf trait yields for the interface type. A trait bound to the wrong constant
// therefore fails even when the constant itself is right.
TEST(OpcIdentifiersTest, InterfaceIdsHaveTheirPublishedValues) {
    struct Case {
        const IID& iid;
        // Class and category IDs have no interface type to look up, so their rows pass the same
        // constant again and the trait check holds trivially for them.
        const IID& viaTraits;
        const char* text;
    };
    const Case cases[] = {
        {IID_IOPCServer, IidOf<IOPCServer>(), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCServerPublicGroups, IidOf<IOPCServerPublicGroups>(),
         "{39C13A4E-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCBrowseServerAddressSpace, IidOf<IOPCBrowseServerAddressSpace>(),
         "{39C13A4F-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCGroupStateMgt, IidOf<IOPCGroupStateMgt>(),
         "{39C13A50-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCPublicGroupStateMgt, IidOf<IOPCPublicGroupStateMgt>(),
         "{39C13A51-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCSyncIO, IidOf<IOPCSyncIO>(), "{39C13A52-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCAsyncIO, IidOf<IOPCAsyncIO>(), "{39C13A53-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCItemMgt, IidOf<IOPCItemMgt>(), "{39C13A54-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IEnumOPCItemAttributes, IidOf<IEnumOPCItemAttributes>(),
         "{39C13A55-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCDataCallback, IidOf<IOPCDataCallback>(), "{39C13A70-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCAsyncIO2, IidOf<IOPCAsyncIO2>(), "{39C13A71-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCItemProperties, IidOf<IOPCItemProperties>(),
         "{39C13A72-011E-11D0-9675-0020AFD8ADB3}"},
        {IID_IOPCCommon, IidOf<IOPCCommon>(), "{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}"},
        {IID_IOPCShutdown, IidOf<IOPCShutdown>(), "{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}"},
        {IID_IOPCServerList, IidOf<IOPCServerList>(), "{13486D50-4821-11D2-A494-3CB306C10000}"},
        {CLSID_OPCServerList, CLSID_OPCServerList, "{13486D51-4821-11D2-A494-3CB306C10000}"},
        {CATID_OPCDAServer10, CATID_OPCDAServer10, "{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"},
        {CATID_OPCDAServer20, CATID_OPCDAServer20, "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"},
        // The standard COM interfaces the OPC objects expose and call.
        {IID_IUnknown, IidOf<IUnknown>(), "{00000000-0000-0000-C000-000000000046}"},
        {IID_IClassFactory, IidOf<IClassFactory>(), "{00000001-0000-0000-C000-000000000046}"},
        {IID_IEnumUnknown, IidOf<IEnumUnknown>(), "{00000100-0000-0000-C000-000000000046}"},
        {IID_IEnumString, IidOf<IEnumString>(), "{00000101-0000-0000-C000-000000000046}"},
        {IID_IAdviseSink, IidOf<IAdviseSink>(), "{0000010F-0000-0000-C000-000000000046}"},
        {IID_IDataObject, IidOf<IDataObject>(), "{0000010E-0000-0000-C000-000000000046}"},
        {IID_IPersistFile, IidOf<IPersistFile>(), "{0000010B-0000-0000-C000-000000000046}"},
        {IID_IConnectionPointContainer, IidOf<IConnectionPointContainer>(),
         "{B196B284-BAB4-101A-B69C-00AA00341D07}"},
        {IID_IConnectionPoint, IidOf<IConnectionPoint>(), "{B196B286-BAB4-101A-B69C-00AA00341D07}"},
        {IID_ICatRegister, IidOf<ICatRegister>(), "{0002E012-0000-0000-C000-000000000046}"},
        {IID_ICatInformation, IidOf<ICatInformation>(), "{0002E013-0000-0000-C000-000000000046}"},
        {CLSID_StdComponentCategoriesMgr, CLSID_StdComponentCategoriesMgr,
         "{0002E005-0000-0000-C000-000000000046}"},
    };
    for (const auto& c : cases) {
        // The match is exact text, so GuidToString has to produce the braces and upper-case hex
        // digits used in the table.
        EXPECT_EQ(GuidToString(c.iid), c.text);
        // IsEqualGUID gives only true or false, so the row's text is streamed in to show which
        // entry failed.
        EXPECT_TRUE(IsEqualGUID(c.iid, c.viaTraits)) << c.text;
    }
}

TEST(OpcCodesTest, CodesAndConstantsHaveTheirValues) {
    // HRESULT is signed, while the expected codes are written as unsigned hex. Values such as
    // 0xC0040001 have the top bit set, hence the uint32_t member and the cast in the loop below.
    struct Case {
        HRESULT code;
        uint32_t value;
    };
    const Case cases[] = {
        {OPC_E_INVALIDHANDLE, 0xC0040001},   {OPC_E_BADTYPE, 0xC0040004},
        {OPC_E_PUBLIC, 0xC0040005},          {OPC_E_BADRIGHTS, 0xC0040006},
        {OPC_E_UNKNOWNITEMID, 0xC0040007},   {OPC_E_INVALIDITEMID, 0xC0040008},
        {OPC_E_INVALIDFILTER, 0xC0040009},   {OPC_E_UNKNOWNPATH, 0xC004000A},
        {OPC_E_RANGE, 0xC004000B},           {OPC_E_DUPLICATENAME, 0xC004000C},
        {OPC_S_UNSUPPORTEDRATE, 0x0004000D}, {OPC_S_CLAMP, 0x0004000E},
        {OPC_S_INUSE, 0x0004000F},           {OPC_E_INVALIDCONFIGFILE, 0xC0040010},
        {OPC_E_NOTFOUND, 0xC0040011},        {OPC_E_INVALID_PID, 0xC0040203},
        {OPC_E_ASERROR, 0xC0050001},         {OPC_E_SUSPERR, 0xC0050002},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
    // SUCCEEDED and FAILED look at the sign bit alone: 0x0004000F has it clear and counts as
    // success, 0xC0050002 has it set and counts as failure.
    EXPECT_TRUE(SUCCEEDED(OPC_S_INUSE));
    EXPECT_TRUE(FAILED(OPC_E_SUSPERR));

    EXPECT_EQ(OPC_DS_CACHE, 1u);
    EXPECT_EQ(OPC_DS_DEVICE, 2u);
    EXPECT_EQ(OPC_FLAT, 3u);
    EXPECT_EQ(OPC_NS_HIERARCHIAL, 1u);
    EXPECT_EQ(OPC_BROWSE_TO, 3u);
    EXPECT_EQ(OPC_ENUM_PUBLIC_CONNECTIONS, 2u);
    EXPECT_EQ(OPC_ENUM_PUBLIC, 5u);
    EXPECT_EQ(OPC_ENUM_ALL, 6u);
    EXPECT_EQ(OPC_STATUS_RUNNING, 1u);
    EXPECT_EQ(OPC_NOENUM, 0u);
    EXPECT_EQ(OPC_QUALITY_GOOD, 0xC0);
    EXPECT_EQ(OPC_QUALITY_UNCERTAIN, 0x40);
    EXPECT_EQ(OPC_QUALITY_COMM_FAILURE, 0x18);
    EXPECT_EQ(OPC_QUALITY_OUT_OF_SERVICE, 0x1C);
    EXPECT_EQ(OPC_QUALITY_LOCAL_OVERRIDE, 0xD8);
    // 0xC3 is good quality (0xC0) with both low bits set. The mask has to drop those two bits, or
    // a value at its limit would no longer compare equal to plain good.
    EXPECT_EQ(0x00C3 & OPC_STATUS_MASK, OPC_QUALITY_GOOD);  // limit bits set
    // Enumerations travel as 32-bit fields.
    EXPECT_EQ(sizeof(OPCDATASOURCE), 4u);
    EXPECT_EQ(sizeof(OPCSERVERSTATE), 4u);
    EXPECT_EQ(sizeof(OPCEUTYPE), 4u);
}

// Encodes three header types and decodes them again. The item header is compared byte by byte, the
// other two through chosen bytes or fields, and each Decode is also given a buffer one byte too
// short.
TEST(OpcStreamTest, HeadersEncodeLittleEndianFieldByField) {
    // Most bytes differ from one another, so a swapped byte order or a field written at the wrong
    // offset changes the result.
    OPCITEMHEADER1 item{0x11223344, 0x00000044, 0x00C0, 0, {0xAABBCCDD, 0x01D2E3F4}};
    BYTE buf[kOpcItemHeaderTimeSize];
    ASSERT_EQ(tx::opc::Encode(item, buf), kOpcItemHeaderTimeSize);
    // The 20 bytes are two 4-byte fields, two 2-byte fields and the two halves of the FILETIME,
    // low half first. 0x11223344 becomes 44 33 22 11, with no padding between fields.
    const BYTE expected[] = {0x44, 0x33, 0x22, 0x11, 0x44, 0,    0,    0,    0xC0, 0,
                             0,    0,    0xDD, 0xCC, 0xBB, 0xAA, 0xF4, 0xE3, 0xD2, 0x01};
    EXPECT_EQ(std::memcmp(buf, expected, sizeof(expected)), 0);

    OPCITEMHEADER1 back{};
    ASSERT_TRUE(tx::opc::Decode(buf, sizeof(buf), &back));
    EXPECT_EQ(back.hClient, item.hClient);
    EXPECT_EQ(back.ftTimeStampItem.dwHighDateTime, item.ftTimeStampItem.dwHighDateTime);
    EXPECT_FALSE(tx::opc::Decode(buf, sizeof(buf) - 1, &back));  // short input is refused

    OPCGROUPHEADER group{68, 1, 7, 0, OPC_E_BADRIGHTS};
    BYTE g[kOpcGroupHeaderSize];
    tx::opc::Encode(group, g);
    // Four 4-byte fields come before hrStatus, so it occupies bytes 16 to 19 as 06 00 04 C0.
    EXPECT_EQ(g[16], 0x06);  // hrStatus 0xC0040006, low byte first
    EXPECT_EQ(g[19], 0xC0);
    OPCGROUPHEADER g2{};
    ASSERT_TRUE(tx::opc::Decode(g, sizeof(g), &g2));
    EXPECT_EQ(g2.hrStatus, OPC_E_BADRIGHTS);
    // The header takes 20 bytes, so 19 is the longest input that still has to be refused.
    EXPECT_FALSE(tx::opc::Decode(g, 19, &g2));

    // The lower bound of -1 checks that a signed field keeps its sign through the unsigned bytes
    // of the stream.
    OPCSTREAMARRAYDESC desc{1, 0x80, 2, 0, 0xDEADBEEF, 6, -1};
    BYTE d[kOpcStreamArrayDescSize];
    tx::opc::Encode(desc, d);
    OPCSTREAMARRAYDESC d2{};
    ASSERT_TRUE(tx::opc::Decode(d, sizeof(d), &d2));
    EXPECT_EQ(d2.cElements, 6u);
    EXPECT_EQ(d2.lLbound, -1);
    // One byte less than the 24-byte descriptor.
    EXPECT_FALSE(tx::opc::Decode(d, 23, &d2));
}

TEST(OpcStreamTest, WriteCompleteBlockOfThreeItemsIs40Bytes) {
    // Built the way a server builds it: header, then one record per item, in a global block.
    const OPCITEMHEADERWRITE records[] = {{1, S_OK}, {2, OPC_E_BADRIGHTS}, {3, S_OK}};
    OPCGROUPHEADERWRITE header{3, 0x55, 0x1234, S_OK};
    // 16 bytes of header plus three records of 8 bytes each give 40.
    size_t size = kOpcWriteHeaderSize + 3 * kOpcWriteRecordSize;
    EXPECT_EQ(size, 40u);
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
    auto* p = static_cast<BYTE*>(GlobalLock(block));
    size_t at = tx::opc::Encode(header, p);
    // Encode returns the number of bytes it wrote, so the offset moves from 16 to 24, 32 and
    // finally 40.
    for (const auto& r : records)
        at += tx::opc::Encode(r, p + at);
    // The last offset must equal the block size: a smaller one would leave bytes unset, a larger
    // one would mean writing past the end.
    EXPECT_EQ(at, GlobalSize(block));

    // Read back the way a client does: header, then records at 16 + 8 * i.
    OPCGROUPHEADERWRITE h{};
    ASSERT_TRUE(tx::opc::Decode(p, size, &h));
    EXPECT_EQ(h.dwItemCount, 3u);
    EXPECT_EQ(h.dwTransactionID, 0x1234u);
    OPCITEMHEADERWRITE second{};
    // The second record starts at 16 + 8 = 24. The 16 bytes left hold two records, so Decode must
    // accept input longer than it needs.
    ASSERT_TRUE(tx::opc::Decode(p + 16 + 8, size - 24, &second));
    EXPECT_EQ(second.hClient, 2u);
    EXPECT_EQ(second.dwError, OPC_E_BADRIGHTS);
    GlobalUnlock(block);
    GlobalFree(block);
}

TEST(OpcStreamTest, DataStreamWithOneStringItemIs68BytesWithTime) {
    // 20-byte group header, one 20-byte item header, the 16-byte VARIANT, the 4-byte length and
    // "abc" with its terminator (8 bytes).
    const char16_t text[] = u"abc";
    // 20 + 20 = 40. The offset counts from the start of the whole stream, not from the item header
    // that carries it.
    size_t valueOffset = kOpcGroupHeaderSize + kOpcItemHeaderTimeSize;
    // 40 + 16 + 4 + 8 = 68. sizeof(text) includes the terminator, so the three characters take 8
    // bytes.
    size_t size = valueOffset + kOpcStreamVariantSize + 4 + sizeof(text);
    EXPECT_EQ(size, 68u);

    // The vector starts zeroed, so the parts of the VARIANT that are not written below are zero in
    // the stream.
    std::vector<BYTE> stream(size);
    tx::opc::Encode(OPCGROUPHEADER{static_cast<DWORD>(size), 1, 9, 0, S_OK}, stream.data());
    tx::opc::Encode(OPCITEMHEADER1{42, static_cast<DWORD>(valueOffset), OPC_QUALITY_GOOD, 0, {}},
                    stream.data() + kOpcGroupHeaderSize);
    // The type tag is the first two bytes of the VARIANT. The string's length and characters
    // follow the 16-byte VARIANT instead of being pointed to by it.
    tx::opc::PutU16(stream.data() + valueOffset, VT_BSTR);
    // The length is that of a BSTR: 3 characters of 2 bytes, without the terminator, although the
    // copy below writes all 8 bytes.
    tx::opc::PutU32(stream.data() + valueOffset + 16, 6);  // byte length
    std::memcpy(stream.data() + valueOffset + 20, text, sizeof(text));

    OPCGROUPHEADER g{};
    ASSERT_TRUE(tx::opc::Decode(stream.data(), stream.size(), &g));
    EXPECT_EQ(g.dwSize, 68u);
    OPCITEMHEADER1 item{};
    // The item header follows the 20-byte group header. The value is then found by adding
    // dwValueOffset to the start of the stream, as a client does.
    ASSERT_TRUE(tx::opc::Decode(stream.data() + 20, stream.size() - 20, &item));
    EXPECT_EQ(item.dwValueOffset, 40u);
    EXPECT_EQ(tx::opc::GetU16(stream.data() + item.dwValueOffset), VT_BSTR);
    EXPECT_EQ(tx::opc::GetU32(stream.data() + item.dwValueOffset + 16), 6u);
}

}  // namespace
