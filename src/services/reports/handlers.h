// The report handlers: one per stored report kind, tying the kind to its table of the
// reports database (which columns it owns, how a report becomes their values and a row a
// report again). Handlers are stateless and shared; the registry is built once and only
// read afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "ostrelpb/units.pb.h"

namespace hubwarden::reports {

const core::ReportMapper& SwitchHandler();
const core::ReportMapper& PowerMeterHandler();
const core::ReportMapper& OpenCloseHandler();
const core::ReportMapper& SmokeHandler();
const core::ReportMapper& MotionHandler();
const core::ReportMapper& FloodHandler();
const core::ReportMapper& CarbonMonoxideStateHandler();
const core::ReportMapper& TemperatureHandler();
const core::ReportMapper& HumidityHandler();
const core::ReportMapper& IlluminationHandler();
const core::ReportMapper& ColorHandler();
const core::ReportMapper& RemoteHandler();
const core::ReportMapper& RollerShutterLevelHandler();
const core::ReportMapper& CarbonDioxideHandler();
const core::ReportMapper& GateHandler();

// Every handler above in a fixed order, and a handler's place in it (-1 for a mapper that
// is not one of them).
std::span<const core::ReportMapper* const> AllHandlers();
int HandlerIndex(const core::ReportMapper& mapper);

// The handler of the report's case (the case, not the message inside it: gas and water
// meters carry a MeterReport but are not stored). None for a report without a case.
const core::ReportMapper* Handler(const ostrelpb::DeviceReport& report);

// The stored text of an API unit ("celsius", ...; "" for the units without one) and back
// (exact, case-sensitive; anything else is UNKNOWN).
std::string UnitText(ostrelpb::Unit unit);
ostrelpb::Unit UnitFromText(std::string_view text);

}  // namespace hubwarden::reports
