// Names of the library's codes and the Z-Wave vocabulary, the combined values and the
// meter table.
#include "drivers/zwave/names.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/zwave/error_code.h"
#include "drivers/zwave/vocab.h"
#include "support/assert_ok.h"

namespace hubwarden::zwave {
namespace {

// Values are cast from plain numbers, so the table pins the numbers as well as the names. A value
// without a name is printed as its type with the decimal number: 0x1101 gives "SensorUnit(4353)".
// ErrorCode 255 stays 255 and is not taken for -1, which has a name.
TEST(Names, ValuesAndUnnamedValues) {
  // Alarm events and sensor units combine a type in the high byte with a number in the low one.
  // Event 64 of the lock type, 6, is 6 * 256 + 64 = 1600 and has no name, while the bare value 64
  // has one. Numbers 0 and 254 of the lock type print names that mention no lock.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {String(static_cast<ErrorCode>(-64)), "ErrorCodeOutOfOrder"},
      {String(static_cast<ErrorCode>(-10)), "ErrorCodeWrongIntf"},
      {String(static_cast<ErrorCode>(-1)), "ErrorCodeFailed"},
      {String(static_cast<ErrorCode>(0)), "ErrorCodeNone"},
      {String(static_cast<ErrorCode>(3)), "ErrorCodeSendPending"},
      {String(static_cast<ErrorCode>(-59)), "ErrorCodePskTooShort"},
      {String(static_cast<ErrorCode>(-9)), "ErrorCode(-9)"},
      {String(static_cast<ErrorCode>(-5)), "ErrorCode(-5)"},
      {String(static_cast<ErrorCode>(-2)), "ErrorCode(-2)"},
      {String(static_cast<ErrorCode>(-65)), "ErrorCode(-65)"},
      {String(static_cast<ErrorCode>(4)), "ErrorCode(4)"},
      {String(static_cast<ErrorCode>(255)), "ErrorCode(255)"},
      {String(static_cast<AlarmType>(21)), "AlarmType(21)"},
      {String(static_cast<AlarmType>(255)), "ALARM_TYPE_REQ_PEND"},
      {String(AlarmEventOf(AlarmTypeLock, 22)), "ALARM_EVENT_LOCK_WINDOW_DOOR_OPEN"},
      {String(AlarmEventOf(AlarmTypeLock, 254)), "ALARM_EVENT_UNKNOWN"},
      {String(AlarmEventOf(AlarmTypeLock, 0)), "ALARM_EVENT_INACTIVE_CLEAR"},
      {String(AlarmEventOf(AlarmTypeLock, 64)), "AlarmEvent(1600)"},
      {String(static_cast<AlarmEvent>(64)), "ALARM_EVENT_BARRIER_INIT"},
      {String(static_cast<AlarmEvent>(0x0106)), "AlarmEvent(262)"},
      {String(static_cast<AlarmEvent>(0x0107)), "ALARM_EVENT_SMOKE_MAINTNC_PLAN"},
      {String(static_cast<AlarmEvent>(0x0102)), "ALARM_EVENT_SMOKE"},
      {String(static_cast<AlarmEvent>(0x1402)), "ALARM_EVENT_LIGHT_SNSR_COLOR_TRANS_DET"},
      {String(SensorUnitOf(SensorTypeTemp, 1)), "SENSOR_UNIT_TEMP_FAHR"},
      {String(static_cast<SensorUnit>(0x4400)), "SENSOR_UNIT_WATER_OXI_RED_MV"},
      {String(static_cast<SensorUnit>(0x1101)), "SensorUnit(4353)"},
      {String(static_cast<SensorType>(68)), "SENSOR_TYPE_WATER_OXI_RED"},
      {String(static_cast<SensorType>(69)), "SensorType(69)"},
      {String(static_cast<ThermostatMode>(14)), "ThermostatMode(14)"},
      {String(static_cast<ThermostatMode>(31)), "ZW_THRMO_MD_MANF_SPECIFIC"},
      {String(static_cast<ThermostatSetpointType>(3)), "ThermostatSetpointType(3)"},
      {String(static_cast<ControllerCapability>(3)), "ControllerCapability(3)"},
      {String(static_cast<ControllerCapability>(8)), "CONTROLLER_CAPABILITY_IMA"},
      {String(static_cast<CommandClass>(0x79)), "CommandClass(121)"},
      {String(static_cast<CommandClass>(0x84)), "CommandClassWakeUp"},
      {String(static_cast<CommandClass>(0xF0)), "CommandClassNonInteroperable"},
      {String(static_cast<GenericType>(0xA1)), "GenericTypeSensorAlarm"},
      {String(static_cast<LockMode>(0xFE)), "LOCK_UNKNOWN"},
      {String(static_cast<TransmissionStatus>(4)), "TransmissionStatusNoRoute"},
      {String(static_cast<OperationStatus>(203)), "OperationStatusHealthCheckCompleted"},
      {String(static_cast<OperationStatus>(24)), "OperationStatus(24)"},
      {String(static_cast<Operation>(20)), "OP_HEALTH_CHK"},
      {String(static_cast<Operation>(21)), "Operation(21)"},
      {String(static_cast<NodeStatus>(5)), "NodeStatusSleep"},
      {String(static_cast<NodeStatus>(9)), "NodeStatus(9)"},
      {fmt::format("{}", static_cast<MeterType>(4)), "MeterType(4)"},
      {fmt::format("{}", SceneKeyAttributeKeyPressed5Time), "SCENE_KEY_ATTRIB_KEY_PRESSED_5_TIME"},
  };
  // Two of the rows were made with fmt::format instead of String, one value without a name and one
  // with, so the formatter must give the same kind of text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // UnitOf reverses the combination: temperature with unit 1 is 0x0101, and its low byte gives 1
  // again. Celsius is unit 0 and still a nonzero value, 0x0100, because of its type byte.
  EXPECT_EQ(UnitOf(SensorUnitOf(SensorTypeTemp, 1)), 1);
  EXPECT_EQ(SensorUnitOf(SensorTypeTemp, 1), 0x0101);
  EXPECT_EQ(SensorUnitTempCel, 0x0100);
  EXPECT_EQ(AlarmEventLockWindowDoorOpen, 0x0616);
}

TEST(Names, CodesAsErrors) {
  // Code 0 is no error at all.
  EXPECT_OK(CodeError(0));
  // Wrapping only puts a prefix before the text; the code stays with the error, and CodeOf still
  // finds it behind the prefix.
  Error err = Wrap(CodeError(-11), "switch_set");
  EXPECT_EQ(err.Message(), "switch_set: ErrorCodeNoResp");
  ASSERT_TRUE(CodeOf(err));
  EXPECT_EQ(*CodeOf(err), ErrorCodeNoResp);
  // Positive codes other than 0 become errors too, even though RequestAccepted counts 1 to 3 as
  // accepted. A caller that wants to let a queued request pass has to ask RequestAccepted.
  EXPECT_EQ(Wrap(CodeError(1), "config_set").Message(), "config_set: ErrorCodeQueued");
  EXPECT_EQ(CodeError(-5).Message(), "ErrorCode(-5)");
  // An error made from text carries no code, so CodeOf comes back empty.
  EXPECT_FALSE(CodeOf(Error("plain")));
  // Accepted codes are 0 to 3; -1 and 4 are the neighbours just outside that range.
  for (int rc : {0, 1, 2, 3}) EXPECT_TRUE(RequestAccepted(rc)) << rc;
  for (int rc : {-1, 4, -11}) EXPECT_FALSE(RequestAccepted(rc)) << rc;
}

TEST(Names, MeterTable) {
  // Gas has no unit at scale 2 but has one at scale 3, so the table has gaps. A gap and an
  // unlisted meter type both give 0.
  EXPECT_EQ(MeterUnitOf(MeterTypeGas, 2), 0);
  EXPECT_EQ(MeterUnitOf(MeterTypeGas, 3), MeterUnitGasPulseCount);
  EXPECT_EQ(MeterUnitOf(MeterTypeElec, 6), MeterUnitElectricPowerFactor);
  EXPECT_EQ(MeterUnitOf(static_cast<MeterType>(9), 0), 0);
  // Bit n of the mask stands for scale n. 0x0F offers 0 to 3, and gas loses 2 because the table
  // has no unit there; 0x05 offers 0 and 2, and water has both.
  EXPECT_EQ(SupportedMeterScales(MeterTypeGas, 0x0F), (std::vector<uint8_t>{0, 1, 3}));
  EXPECT_EQ(SupportedMeterScales(MeterTypeWater, 0x05), (std::vector<uint8_t>{0, 2}));
  // An unlisted type has no scales, even with all eight bits set.
  EXPECT_TRUE(SupportedMeterScales(static_cast<MeterType>(0), 0xFF).empty());
}

}  // namespace
}  // namespace hubwarden::zwave
