// Information, Wi-Fi, BLE, Zigbee, user, add-on, debug, configuration and device-class
// leaves against both fakes.
#include <fstream>

#include "cli_fixture.h"

namespace hubwarden::testing {
namespace {

// Builds the text expected for one recorded call: the method path, a space, then the request in
// text form. The space is there even for an empty request, so Req(kInfo) gives
// "/ostrelpb.Info/Info " and matches only a call that carried no fields.
std::string Req(const std::string& method, const std::string& request = "") { return method + " " + request; }
// The request text for commands run with "-zwave 5,1": the shared address first, then the other
// fields after a single space. With nothing to add, no space is appended, since a stray one would
// break the comparison with the recorded request.
std::string ZW51(const std::string& rest = "") {
  return rest.empty() ? std::string(kZW51) : std::string(kZW51) + " " + rest;
}
// Reads a whole file with its newlines kept. A file that cannot be opened gives an empty string
// and no error, so a missing expected-output file shows up as an output mismatch in the row that
// uses it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shared by the version, info and firmware check rows, which all ask the daemon for the same
// record.
constexpr const char* kInfo = "/ostrelpb.Info/Info";

// The version and info commands send the same request but treat failure differently: version
// leaves out the daemon part, prints the client part and exits with 0, while info prints nothing,
// reports the error and exits with 1. In the Wi-Fi rows durations arrive in nanoseconds:
// 90000000000 is 90 s, shown as 1m30s, and 1500000000 is 1.5s. An interface without stations gets
// no stations heading. Zigbee addresses print as signed hex, so -255 becomes -ff and 4660 becomes
// 1234.
TEST_P(CliTable, InformationAndRadios) {
  // The firmware version is left out here and appended by the rows that need it, since its line
  // appears in the version output only when the daemon reports one. The common name is in lower
  // case on purpose: info must print it as AA:BB:CC. Dots in the expected patterns are escaped
  // because "9.1" would otherwise match other text too.
  const std::string info = "common_name: \"aa:bb:cc\" version: \"9.1\" git_commit: \"abc\" build_time: \"T1\"";
  // Each row holds a name, the arguments, the prepared replies, the exit status, the expected
  // output, the expected requests in order and, for failures, the error text. An output that
  // starts with "re:" is a pattern, used where the client's own version and build data vary; other
  // outputs are literal. Rows with a wrong argument count or a malformed number list neither
  // replies nor requests, which states that the command must give up before it contacts a server.
  // An error text may be just a part of the message, such as "invalid syntax".
  RunRows({
      {"version", {"version"}, {Ok(kInfo, {info + " firmware_version: \"2.0\""})}, 0,
       "re:Daemon\n  Version: 9\\.1\n  Git Commit: abc\n  Build Time: T1\n  Firmware Version: 2\\.0\nClient\n  Version: "
       "[0-9.]+\n  Git Commit: .*\n  Build Time: .*\n(  Firmware Version: .*\n)?",
       {Req(kInfo)}},
      {"version without daemon firmware", {"version"}, {Ok(kInfo, {info})}, 0,
       "re:Daemon\n  Version: 9\\.1\n  Git Commit: abc\n  Build Time: T1\nClient\n(.|\n)*", {Req(kInfo)}},
      {"version hides a failing info", {"version"}, {Failing(kInfo, 14, "gone")}, 0, "re:Client\n(.|\n)*", {Req(kInfo)}},
      {"info", {"info"}, {Ok(kInfo, {info + " firmware_version: \"2.0\""})}, 0,
       "re:Common Name: AA:BB:CC\nDaemon\n  Version: 9\\.1\n  Git Commit: abc\n  Build Time: T1\nClient\n  Version: "
       "[0-9.]+\n  Git Commit: .*\n  Build Time: .*\n",
       {Req(kInfo)}},
      {"info fails", {"info"}, {Failing(kInfo, 14, "gone")}, 1, "", {Req(kInfo)},
       "ERROR: rpc error: code = Unavailable desc = gone"},
      {"update", {"update", "1.2.3"}, {Ok("/ostrelpb.FirmwareService/FirmwareUpdate")}, 0, "",
       {Req("/ostrelpb.FirmwareService/FirmwareUpdate", "version: \"1.2.3\"")}},
      {"update without version", {"update"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 0"},
      {"firmware update", {"firmware", "update", "2"}, {Ok("/ostrelpb.FirmwareService/FirmwareUpdate")}, 0, "",
       {Req("/ostrelpb.FirmwareService/FirmwareUpdate", "version: \"2\"")}},
      {"firmware check",
       {"firmware", "check"},
       {Ok(kInfo, {info + " firmware_version: \"2.0\""}),
        Ok("/ostrelpb.FirmwareService/FirmwareLatestVersion", {"version: \"2.1\""})},
       0, "Current version: 2.0\nLatest version:  2.1\n",
       {Req(kInfo), Req("/ostrelpb.FirmwareService/FirmwareLatestVersion")}},
      {"wifi query",
       {"wifi", "query"},
       {Ok("/ostrelpb.WiFi/WiFiQuery",
           {"timestamp { seconds: 1704164645 nanos: 5 } interfaces { name: \"wlan0\" hardware_addr: \"\\x00\\x1a\\xff\""
            " bss { ssid: \"home\" frequency: 2412 } stations { hardware_addr: \"\\x01\\x02\" signal: -40"
            " connected: 90000000000 inactive: 1500000000 } } interfaces { name: \"wlan1\" }"})},
       0,
       "timestamp: 2024-01-02T03:04:05Z\n- interface-name: wlan0\n  interface-hwaddr: 00:1a:ff\n  bss-ssid: home\n"
       "  bss-freq: 2412\n  stations:\n  - station-hwaddr: 01:02\n    station-signal [dBm]: -40\n"
       "    station-connected: 1m30s\n    station-inactive: 1.5s\n"
       "- interface-name: wlan1\n  interface-hwaddr: \n  bss-ssid: \n  bss-freq: 0\n",
       {Req("/ostrelpb.WiFi/WiFiQuery")}},
      {"wifi scan", {"wifi", "scan"}, {Ok("/ostrelpb.WiFi/WiFiScan", {"bsss { ssid: \"a\" } bsss { ssid: \"b\" }"})}, 0,
       "a\nb\n", {Req("/ostrelpb.WiFi/WiFiScan")}},
      {"wifi connect", {"wifi", "connect", "home", "secret"}, {Ok("/ostrelpb.WiFi/WiFiConnect")}, 0, "",
       {Req("/ostrelpb.WiFi/WiFiConnect", "ssid: \"home\" psk: \"secret\"")}},
      {"wifi connect with one argument", {"wifi", "connect", "home"}, {}, 1, "", {},
       "command requires exactly 2 argument(s), but you provided 1"},
      {"ble on", {"ble", "advertising", "on"}, {Ok("/ostrelpb.BLEService/EnableAdvertising")}, 0, "",
       {Req("/ostrelpb.BLEService/EnableAdvertising")}},
      {"ble off", {"ble", "advertising", "off"}, {Ok("/ostrelpb.BLEService/DisableAdvertising")}, 0, "",
       {Req("/ostrelpb.BLEService/DisableAdvertising")}},
      {"zigbee print", {"zigbee", "print"},
       {Ok("/ostrelpb.Zigbee/ZigbeeGetNodes",
           {"nodes { ieee_addr: -255 eui64_addr: \"00:11\" endpoint: 1 clusters: 6 clusters: 8 clusters: 768 }"
            " nodes { ieee_addr: 4660 }"})},
       0, "ieee: -ff, eui64: 00:11, endpoint: 1, clusters: [6 8 768]\nieee: 1234, eui64: , endpoint: 0, clusters: []\n",
       {Req("/ostrelpb.Zigbee/ZigbeeGetNodes")}},
      {"zigbee add",
       {"zigbee", "add"},
       {Ok("/ostrelpb.Zigbee/ZigbeeInclude",
           {"devices { name: \"Plug <1> & co\" metadata { zigbee { eui64_addr: \"00:11\" endpoint: 1 } }"
            " capabilities { switch {} } capabilities { power_meter { units: WATT units: KWH reset: true } }"
            " capabilities { color { } } group: POWER } devices { metadata { zwave { } } }"})},
       0, Slurp(HW_TESTDATA "/zigbee_add.json"), {Req("/ostrelpb.Zigbee/ZigbeeInclude")}},
      {"zigbee add, nothing added", {"zigbee", "add"}, {Ok("/ostrelpb.Zigbee/ZigbeeInclude")}, 0, "null\n",
       {Req("/ostrelpb.Zigbee/ZigbeeInclude")}},
      {"zigbee rm", {"zigbee", "rm", "00:11", "2"}, {Ok("/ostrelpb.Zigbee/ZigbeeExclude")}, 0, "REMOVED NODE: 00:11/2\n",
       {Req("/ostrelpb.Zigbee/ZigbeeExclude", "metadata { eui64_addr: \"00:11\" endpoint: 2 }")}},
      {"zigbee rm, endpoint not a number", {"zigbee", "rm", "00:11", "x"}, {}, 1, "", {}, "invalid syntax"},
  });
}

// The order of checks differs between two neighbouring commands and decides which error is seen.
// With neither arguments nor address, "configuration get" complains about the argument count.
// "configuration set 7" lacks an address and also one of its arguments, yet the missing address is
// what it reports. The motion state follows Go's ParseBool, which accepts "True" but not "yes".
// The power meter command takes only the value and fills in the unit "watt" itself.
TEST_P(CliTable, UsersAddonsDebugConfiguration) {
  // Ends in a slash so that a method name can be appended directly: cfg + "ConfigurationGet" gives
  // the full path, used both for the prepared reply and for the expected request. The user, add-on
  // and debug rows belong to other services and spell their paths out.
  const std::string cfg = "/ostrelpb.Configuration/";
  // The size option picks the scalar field and with it the range: 1 sends uint8, so 0xff is 255
  // and 256 is refused; 2 sends int16; 4 sends int32, down to -0x80000000, which is -2147483648.
  // Size 3 and a missing size give different errors. The value "-1" is not mistaken for an option
  // because option parsing ends at the first plain argument, here the index 7. When reading, a
  // float32 prints as 0.1 without digits from widening, 1500000 prints with an exponent, and a
  // reply without a scalar prints nothing and succeeds.
  RunRows({
      {"user ls", {"user", "ls"}, {Ok("/serverpb.UserService/List", {"users { login: \"ann\" } users { login: \"bob\" }"})},
       0, "ann\nbob\n", {Req("/serverpb.UserService/List")}},
      {"user set-login", {"user", "set-login", "ann", "anna"}, {Ok("/serverpb.UserService/SetLogin")}, 0, "",
       {Req("/serverpb.UserService/SetLogin", "login: \"ann\" new_login: \"anna\"")}},
      {"user set-password", {"user", "set-password", "ann", "pw"}, {Ok("/serverpb.UserService/SetPassword")}, 0, "",
       {Req("/serverpb.UserService/SetPassword", "login: \"ann\" password: \"pw\"")}},
      {"user set-password, one argument", {"user", "set-password", "ann"}, {}, 1, "", {},
       "command requires exactly 2 argument(s), but you provided 1"},
      {"addon ls", {"addon", "ls"},
       {Ok("/ostrelpb.Addon/AddonList",
           {"addons { uuid: \"u1\" thermostat { input_filename: \"in\" output_filename: \"out\" } } addons { uuid: \"u2\" }"})},
       0, "u1\n  thermostat (in=in,out=out)\nu2\n", {Req("/ostrelpb.Addon/AddonList")}},
      {"addon thermostat add", {"addon", "thermostat", "add", "in", "out"},
       {Ok("/ostrelpb.Addon/AddonAddThermostat", {"uuid: \"u9\""})}, 0, "u9\n",
       {Req("/ostrelpb.Addon/AddonAddThermostat", "thermostat { input_filename: \"in\" output_filename: \"out\" }")}},
      {"addon thermostat add, one file", {"addon", "thermostat", "add", "in"}, {}, 1, "", {},
       "command requires exactly 2 argument(s), but you provided 1"},
      {"motion state", {"debug", "set-motion-state", "-zwave", "5,1", "True"}, {Ok("/serverpb.ZWaveService/SetMotionState")},
       0, "", {Req("/serverpb.ZWaveService/SetMotionState", "node_id: 5 ep_id: 1 detected: true")}},
      {"motion state yes", {"debug", "set-motion-state", "-zwave", "5,1", "yes"}, {}, 1, "", {},
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"power meter value", {"debug", "set-power-meter-value", "-zwave", "5,1", "12.5"},
       {Ok("/serverpb.ZWaveService/SetPowerMeterValue")}, 0, "",
       {Req("/serverpb.ZWaveService/SetPowerMeterValue", "node_id: 5 ep_id: 1 value: 12.5 unit: \"watt\"")}},
      {"power meter value, two arguments", {"debug", "set-power-meter-value", "-zwave", "5,1", "1", "2"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 2"},
      {"configuration ls", {"configuration", "ls", "-zwave", "5,1"},
       {Ok(cfg + "ConfigurationList",
           {"options { index: 3 label: \"LED\" type: CONFIGURATION_VALUE_TYPE_UINT8 } options { index: 4 label: \"X\" type: 99 }"})},
       0, "3: LED (CONFIGURATION_VALUE_TYPE_UINT8)\n4: X (99)\n", {Req(cfg + "ConfigurationList", ZW51())}},
      {"configuration get float32", {"configuration", "get", "-zwave", "5,1", "3"},
       {Ok(cfg + "ConfigurationGet", {"value { scalar { float32_value: 0.1 } }"})}, 0, "0.1\n",
       {Req(cfg + "ConfigurationGet", ZW51("index: 3"))}},
      {"configuration get float64", {"configuration", "get", "-zwave", "5,1", "3"},
       {Ok(cfg + "ConfigurationGet", {"value { scalar { float64_value: 1500000 } }"})}, 0, "1.5e+06\n",
       {Req(cfg + "ConfigurationGet", ZW51("index: 3"))}},
      {"configuration get small", {"configuration", "get", "-zwave", "5,1", "3"},
       {Ok(cfg + "ConfigurationGet", {"value { scalar { float64_value: 2e-05 } }"})}, 0, "2e-05\n",
       {Req(cfg + "ConfigurationGet", ZW51("index: 3"))}},
      {"configuration get bool", {"configuration", "get", "-zwave", "5,1", "3"},
       {Ok(cfg + "ConfigurationGet", {"value { scalar { bool_value: false } }"})}, 0, "false\n",
       {Req(cfg + "ConfigurationGet", ZW51("index: 3"))}},
      {"configuration get without scalar", {"configuration", "get", "-zwave", "5,1", "3"}, {Ok(cfg + "ConfigurationGet")},
       0, "", {Req(cfg + "ConfigurationGet", ZW51("index: 3"))}},
      {"configuration get counts first", {"configuration", "get"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 0"},
      {"configuration set int16", {"configuration", "set", "-size", "2", "-zwave", "5,1", "7", "-1"},
       {Ok(cfg + "ConfigurationSet")}, 0, "",
       {Req(cfg + "ConfigurationSet", ZW51("index: 7 value { scalar { int16_value: -1 } }"))}},
      {"configuration set uint8 hex", {"configuration", "set", "-size", "1", "-zwave", "5,1", "7", "0xff"},
       {Ok(cfg + "ConfigurationSet")}, 0, "",
       {Req(cfg + "ConfigurationSet", ZW51("index: 7 value { scalar { uint8_value: 255 } }"))}},
      {"configuration set int32", {"configuration", "set", "-size", "4", "-zwave", "5,1", "7", "-0x80000000"},
       {Ok(cfg + "ConfigurationSet")}, 0, "",
       {Req(cfg + "ConfigurationSet", ZW51("index: 7 value { scalar { int32_value: -2147483648 } }"))}},
      {"configuration set uint8 out of range", {"configuration", "set", "-size", "1", "-zwave", "5,1", "7", "256"}, {}, 1,
       "", {}, "value out of range"},
      {"configuration set size 3", {"configuration", "set", "-size", "3", "-zwave", "5,1", "7", "1"}, {}, 1, "", {},
       "ERROR: unsupported size=3"},
      {"configuration set without size", {"configuration", "set", "-zwave", "5,1", "7", "1"}, {}, 1, "", {},
       "ERROR: specify size"},
      {"configuration set without address", {"configuration", "set", "7"}, {}, 1, "", {},
       "ERROR: command requires metadata, but you provided none"},
  });
}

// Options must come before plain arguments: in "21.5 -unit F" parsing stops at 21.5, so three
// arguments are counted. For the same reason the shutter level -5 needs "--" in front, or it would
// be read as an option. "siren play" chooses its call by argument: with a number it plays that
// tone, without one it calls SirenPlayDefaultTone. "remote push" starts with key down and, when
// that fails, sends no key up. An unknown option exits with 2, other failures with 1.
TEST_P(CliTable, DeviceClassLeaves) {
  // The switch commands with -a start with this request. It is listed first among their expected
  // requests because the devices to switch are taken from its reply. An empty reply leaves nothing
  // to switch and still counts as success.
  const std::string dl = "/ostrelpb.Devices/DevicesList";
  // The adjacent literals join into one reply with three devices. A has a switch, B only a level,
  // and C has a switch listed after its level, so finding C means looking past the first
  // capability. "switch on -a" must therefore call A and C, in list order, and skip B. C is
  // addressed by alias to show that the listed address is sent on as it is, and the "-zwave 9,9"
  // given beside -a appears in no request. If the call for A fails, C is never called.
  const char* two_switches =
      "devices { name: \"A\" metadata { zwave { node_id: 2 } } capabilities { switch {} } }"
      "devices { name: \"B\" metadata { zwave { node_id: 3 endpoint_id: 1 } } capabilities { level {} } }"
      "devices { name: \"C\" metadata { alias { name: \"c\" } } capabilities { level {} } capabilities { switch {} } }";
  // Numbers may be given in hex: level 0x80 is sent as 128, while 256 does not fit its eight bits.
  // Durations are split into seconds and nanos, so 1.5s becomes 1 and 500000000, and 200ms has
  // nanos only. Without the options, "level dec" still sends both durations, present but empty.
  // The colour #ff8000 splits into 255, 128 and 0, and the blue entry shows no value because zero
  // is omitted from the text form. Readings are rounded to two decimals: 21.456 prints as 21.46.
  // Unnamed thermostat modes print as numbers.
  RunRows({
      {"switch on", {"switch", "on", "-zwave", "5,1"}, {Ok("/ostrelpb.Switch/SwitchOn")}, 0, "",
       {Req("/ostrelpb.Switch/SwitchOn", kZW51)}},
      {"switch off without address", {"switch", "off"}, {}, 1, "", {}, "command requires metadata, but you provided none"},
      {"switch on -a", {"switch", "on", "-a", "-zwave", "9,9"}, {Ok(dl, {two_switches}), Ok("/ostrelpb.Switch/SwitchOn")}, 0,
       "",
       {Req(dl), Req("/ostrelpb.Switch/SwitchOn", "metadata { zwave { node_id: 2 } }"),
        Req("/ostrelpb.Switch/SwitchOn", "metadata { alias { name: \"c\" } }")}},
      {"switch off -a without switches", {"switch", "off", "-a"}, {Ok(dl)}, 0, "", {Req(dl)}},
      {"switch on -a stops at the first error", {"switch", "on", "-a"},
       {Ok(dl, {two_switches}), Failing("/ostrelpb.Switch/SwitchOn", 5, "driver not found")}, 1, "",
       {Req(dl), Req("/ostrelpb.Switch/SwitchOn", "metadata { zwave { node_id: 2 } }")}, "desc = driver not found"},
      {"level get", {"level", "get", "-zwave", "5,1"}, {Ok("/ostrelpb.Level/LevelGet", {"value: 42"})}, 0, "42\n",
       {Req("/ostrelpb.Level/LevelGet", kZW51)}},
      {"level step", {"level", "step", "-zwave", "5,1"}, {Ok("/ostrelpb.Level/LevelGetStep", {"value: 3"})}, 0, "3\n",
       {Req("/ostrelpb.Level/LevelGetStep", kZW51)}},
      {"level set 0x80", {"level", "set", "-zwave", "5,1", "0x80"}, {Ok("/ostrelpb.Level/LevelSet")}, 0, "",
       {Req("/ostrelpb.Level/LevelSet", ZW51("value: 128"))}},
      {"level set 256", {"level", "set", "-zwave", "5,1", "256"}, {}, 1, "", {},
       "strconv.ParseUint: parsing \"256\": value out of range"},
      {"level up", {"level", "up", "-dim", "1.5s", "-down", "200ms", "-zwave", "5,1"}, {Ok("/ostrelpb.Level/LevelUp")}, 0,
       "", {Req("/ostrelpb.Level/LevelUp", ZW51("dim { seconds: 1 nanos: 500000000 } down { nanos: 200000000 }"))}},
      {"level dec", {"level", "dec", "-zwave", "5,1"}, {Ok("/ostrelpb.Level/LevelDecrease")}, 0, "",
       {Req("/ostrelpb.Level/LevelDecrease", ZW51("dim { } down { }"))}},
      {"color set-warm", {"color", "set-warm", "-duration", "2s", "-zwave", "5,1", "0x10"}, {Ok("/ostrelpb.Color/ColorSet")},
       0, "", {Req("/ostrelpb.Color/ColorSet", ZW51("values { component: COLOR_WARM_WHITE value: 16 } duration { seconds: 2 }"))}},
      {"color set-rgb", {"color", "set-rgb", "-zwave", "5,1", "#ff8000"}, {Ok("/ostrelpb.Color/ColorSet")}, 0, "",
       {Req("/ostrelpb.Color/ColorSet",
            ZW51("values { component: COLOR_RED value: 255 } values { component: COLOR_GREEN value: 128 } values { "
                 "component: COLOR_BLUE } duration { }"))}},
      {"color set-rgb, bad colour", {"color", "set-rgb", "-zwave", "5,1", "#ff80001122aa"}, {}, 1, "", {},
       "unsupported color format"},
      {"thermostat modes", {"thermostat", "mode", "ls", "-zwave", "5,1"},
       {Ok("/ostrelpb.Thermostat/ThermostatModeSupGet", {"modes: THERMOSTAT_MODE_HEAT modes: 7"})}, 0,
       "THERMOSTAT_MODE_HEAT\n7\n", {Req("/ostrelpb.Thermostat/ThermostatModeSupGet", kZW51)}},
      {"thermostat mode set", {"thermostat", "mode", "set", "-zwave", "5,1", "0x9"},
       {Ok("/ostrelpb.Thermostat/ThermostatModeSet")}, 0, "", {Req("/ostrelpb.Thermostat/ThermostatModeSet", ZW51("mode: 9"))}},
      {"thermostat mode set-cool", {"thermostat", "mode", "set-cool", "-zwave", "5,1"},
       {Ok("/ostrelpb.Thermostat/ThermostatModeSet")}, 0, "",
       {Req("/ostrelpb.Thermostat/ThermostatModeSet", ZW51("mode: THERMOSTAT_MODE_COOL"))}},
      {"setpoint set-cool in F", {"thermostat", "setpoint", "set-cool", "-unit", "F", "-zwave", "5,1", "21.5"},
       {Ok("/ostrelpb.Thermostat/ThermostatSetpointSet")}, 0, "",
       {Req("/ostrelpb.Thermostat/ThermostatSetpointSet",
            ZW51("type: THERMOSTAT_SETPOINT_TYPE_COOL setpoint { value: 21.5 unit: FAHRENHEIT precision: 1 }"))}},
      {"setpoint options after the value", {"thermostat", "setpoint", "set-cool", "-zwave", "5,1", "21.5", "-unit", "F"}, {},
       1, "", {}, "command requires exactly 1 argument(s), but you provided 3"},
      {"setpoint unit K", {"thermostat", "setpoint", "set-auto", "-unit", "K", "-zwave", "5,1", "20"}, {}, 1, "", {},
       "ERROR: invalid unit: K"},
      {"meter get watts", {"meter", "get", "-zwave", "5,1", "watts"},
       {Ok("/ostrelpb.Meter/MeterGet", {"value: 1.5 unit: WATT"})}, 0, "1.50 [W]", {Req("/ostrelpb.Meter/MeterGet", kZW51)}},
      {"meter get kwh", {"meter", "get", "-zwave", "5,1", "KWH"}, {Ok("/ostrelpb.Meter/MeterGet", {"value: 2 unit: KWH"})}, 0,
       "2.00 [kWh]", {Req("/ostrelpb.Meter/MeterGet", ZW51("unit: KWH"))}},
      {"meter reset", {"meter", "reset", "-zwave", "5,1"}, {Ok("/ostrelpb.Meter/MeterReset")}, 0, "",
       {Req("/ostrelpb.Meter/MeterReset", kZW51)}},
      {"temperature get", {"temperature", "get", "-refresh=false", "-zwave", "5,1"},
       {Ok("/ostrelpb.Temperature/TemperatureGet", {"value: 21.456 unit: CELSIUS"})}, 0, "21.46\u2103\n",
       {Req("/ostrelpb.Temperature/TemperatureGet", kZW51)}},
      {"ultraviolet get", {"ultraviolet", "get", "-zwave", "5,1"},
       {Ok("/ostrelpb.UltravioletService/UltravioletGet", {"value: 3 unit: UNKNOWN"})}, 0, "3.00UNKNOWN\n",
       {Req("/ostrelpb.UltravioletService/UltravioletGet", kZW51)}},
      {"co get", {"co", "get", "-zwave", "5,1"},
       {Ok("/ostrelpb.CarbonMonoxideService/CarbonMonoxideGet", {"value: 9 unit: PARTS_PER_MILLION"})}, 0, "9.00 [PPM]\n",
       {Req("/ostrelpb.CarbonMonoxideService/CarbonMonoxideGet", kZW51)}},
      {"siren tones", {"siren", "tones", "-zwave", "5,1"},
       {Ok("/ostrelpb.Siren/SirenGetTones", {"tones { index: 1 label: \"bell\" } tones { index: 2 label: \"horn\" }"})}, 0,
       "bell\nhorn\n", {Req("/ostrelpb.Siren/SirenGetTones", kZW51)}},
      {"siren play", {"siren", "play", "-zwave", "5,1", "2"}, {Ok("/ostrelpb.Siren/SirenPlayTone")}, 0, "",
       {Req("/ostrelpb.Siren/SirenPlayTone", ZW51("tone_index: 2"))}},
      {"siren play without argument", {"siren", "play", "-zwave", "5,1"}, {Ok("/ostrelpb.Siren/SirenPlayDefaultTone")}, 0,
       "", {Req("/ostrelpb.Siren/SirenPlayDefaultTone", kZW51)}},
      {"siren play x", {"siren", "play", "-zwave", "5,1", "x"}, {}, 1, "", {}, "invalid syntax"},
      {"siren volume get", {"siren", "volume", "get", "-zwave", "5,1"}, {Ok("/ostrelpb.Siren/SirenGetVolume", {"volume: 7"})},
       0, "7\n", {Req("/ostrelpb.Siren/SirenGetVolume", kZW51)}},
      {"siren volume set", {"siren", "volume", "set", "-zwave", "5,1", "8", "extra"}, {Ok("/ostrelpb.Siren/SirenSetVolume")},
       0, "", {Req("/ostrelpb.Siren/SirenSetVolume", ZW51("volume: 8"))}},
      {"siren volume set without argument", {"siren", "volume", "set", "-zwave", "5,1"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 0"},
      {"siren default get", {"siren", "default", "get", "-zwave", "5,1"},
       {Ok("/ostrelpb.Siren/SirenGetDefaultTone", {"tone { label: \"bell\" }"})}, 0, "bell\n",
       {Req("/ostrelpb.Siren/SirenGetDefaultTone", kZW51)}},
      {"siren default set", {"siren", "default", "set", "-zwave", "5,1", "3"}, {Ok("/ostrelpb.Siren/SirenSetDefaultTone")}, 0,
       "", {Req("/ostrelpb.Siren/SirenSetDefaultTone", ZW51("tone_index: 3"))}},
      {"siren default set without argument", {"siren", "default", "set", "-zwave", "5,1"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 0"},
      {"battery", {"battery", "get", "-zwave", "5,1"}, {Ok("/ostrelpb.Battery/BatteryGet", {"level: 80"})}, 0, "LEVEL: 80\n",
       {Req("/ostrelpb.Battery/BatteryGet", kZW51)}},
      {"rollershutter open", {"rollershutter", "open", "-zwave", "5,1"}, {Ok("/ostrelpb.RollerShutter/RollerShutterOpen")}, 0,
       "", {Req("/ostrelpb.RollerShutter/RollerShutterOpen", kZW51)}},
      {"rollershutter close", {"rollershutter", "close", "-zwave", "5,1"},
       {Ok("/ostrelpb.RollerShutter/RollerShutterClose")}, 0, "", {Req("/ostrelpb.RollerShutter/RollerShutterClose", kZW51)}},
      {"rollershutter set", {"rollershutter", "set", "-zwave", "5,1", "--", "-5"}, {Ok("/ostrelpb.RollerShutter/RollerShutterSet")},
       0, "", {Req("/ostrelpb.RollerShutter/RollerShutterSet", ZW51("level: -5"))}},
      {"rollershutter set without argument", {"rollershutter", "set", "-zwave", "5,1"}, {}, 1, "", {},
       "command requires exactly 1 argument(s), but you provided 0"},
      {"remote up", {"remote", "up", "-zwave", "5,1", "0x10"}, {Ok("/ostrelpb.RemoteService/KeyUp")}, 0, "",
       {Req("/ostrelpb.RemoteService/KeyUp", ZW51("key: 16"))}},
      {"remote down", {"remote", "down", "-zwave", "5,1", "7"}, {Ok("/ostrelpb.RemoteService/KeyDown")}, 0, "",
       {Req("/ostrelpb.RemoteService/KeyDown", ZW51("key: 7"))}},
      {"remote push, failing key down", {"remote", "push", "-zwave", "5,1", "7"},
       {Failing("/ostrelpb.RemoteService/KeyDown", 5, "driver not found")}, 1, "",
       {Req("/ostrelpb.RemoteService/KeyDown", ZW51("key: 7"))}, "driver not found"},
      {"remote push, bad option names its flag set", {"remote", "push", "-x"}, {}, 2, "", {},
       "flag provided but not defined: -x"},
  });
}

}  // namespace
}  // namespace hubwarden::testing
