// The shipped protocol definitions of the Modbus plug-ins, read by the server's loader from the
// build's Protocol folder: each names a plug-in that loads, its transport, and the register
// tables and types of its address model.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugins/modbus/modbus_codec.h"
#include "server/files/protocol/protocol.h"
#include "tests/plugins/modbustcp/modbus_tcp_peer.h"

namespace {

TEST(ModbusProtocolFiles, EveryDefinitionLoadsWithItsPluginAndTables) {
    ProtocolRegistry& registry = ProtocolRegistry::Instance();
    registry.Clear();
    ASSERT_TRUE(registry.LoadAll(modbustcptest::BinDir() + "/", "Protocol/"));
    struct Case {
        const char* name;
        DWORD driverType;
        bool standardModel;  // else the thirteen areas of the RTU definition
    };
    const std::vector<WORD> standard{modbus::kRegCoils, modbus::kRegDiscreteInputs,
                                     modbus::kRegHoldingRegisters, modbus::kRegInputRegisters};
    const std::vector<Case> cases = {
        {"Modbus TCP", DRIVER_TCP, false},
        {"Modbus TCP Standard", DRIVER_TCP, true},
        {"Modbus RTU over TCP", DRIVER_TCP, false},
        {"Modbus RTU over TCP Standard", DRIVER_TCP, true},
        {"Modbus RTU Standard", DRIVER_SERIAL, true},
    };
    const ProtocolDefinition* rtu = registry.Find("Modbus RTU");
    ASSERT_NE(rtu, nullptr);
    std::vector<WORD> rtuIds;
    for (const auto& reg : rtu->Registers) {
        rtuIds.push_back(reg->RegID);
    }
    for (const Case& c : cases) {
        const ProtocolDefinition* def = registry.Find(c.name);
        ASSERT_NE(def, nullptr) << c.name;
        EXPECT_TRUE(def->Plugin.ReadTagsEntry() != nullptr) << c.name;
        EXPECT_EQ(def->DriverType, c.driverType) << c.name;
        std::vector<WORD> ids;
        for (const auto& reg : def->Registers) {
            ids.push_back(reg->RegID);
            for (const auto& type : reg->DataTypes) {
                // The standard tables span the whole address range.
                const modbus::Area* area = modbus::FindArea(reg->RegID);
                ASSERT_NE(area, nullptr) << c.name;
                if (area->standard) {
                    EXPECT_EQ(type->Addr.MaxValue, 65535) << c.name;
                }
            }
        }
        EXPECT_EQ(ids, c.standardModel ? standard : rtuIds) << c.name;
        if (c.standardModel) {
            const RegisterDef* holding = def->FindRegister("HoldingRegisters");
            ASSERT_NE(holding, nullptr);
            std::map<std::string, WORD> lengths;
            for (const auto& type : holding->DataTypes) {
                lengths[type->VT_Type] = type->DataLength;
            }
            const std::map<std::string, WORD> expected{
                {"VT_BOOL", 1}, {"VT_BSTR", 16}, {"VT_I2", 1},  {"VT_I4", 2},  {"VT_I8", 4},
                {"VT_R4", 2},   {"VT_R8", 4},    {"VT_UI2", 1}, {"VT_UI4", 2}, {"VT_UI8", 4}};
            EXPECT_EQ(lengths, expected) << c.name;
            // A tag's default ShiftAddr, 1, is the protocol's byte order; 2 swaps the bytes.
            const DataTypeDef* real = holding->FindDataType("VT_R4");
            EXPECT_TRUE(real->ShiftAddr.Visible);
            EXPECT_EQ(real->ShiftAddr.MinValue, modbus::kShiftHighByteFirst);
            EXPECT_EQ(real->ShiftAddr.MaxValue, modbus::kShiftLowByteFirst);
            EXPECT_TRUE(holding->Writable);
            EXPECT_FALSE(def->FindRegister("InputRegisters")->Writable);
        }
    }
    registry.Clear();
}

}  // namespace
