// The daemon's constructors over the board's pins: the serial console's enable line and
// the status LED.
#pragma once

#include <chrono>
#include <memory>

#include "app/agent/board_flags.h"
#include "base/error.h"
#include "drivers/ble/worker.h"
#include "drivers/peripheral/board.h"
#include "drivers/status/status.h"
#include "services/driver/driver.h"
#include "util/log/logger.h"
#include "util/serialcli/port.h"
#include "util/supervisor/supervisor.h"

namespace hubwarden::cmd {

// Drives the board's pin "serial-pin" high ("set serial pin high: ..."); -1 does nothing.
Error EnableCLI(const SerialConfig& config, peripheral::Board& board);

// The serial console's port: the enable line ("enable cli: ..."), then the hex logs of
// "serial-writelog" and "serial-readlog" when set (created with mode 0600; "cannot create
// write log: ...", "cannot create read log: ..."), closed by shutdown hooks.
Result<std::shared_ptr<serialcli::Port>> NewSerial(const log::LoggerPtr& logger,
                                                   supervisor::Supervisor& sup,
                                                   peripheral::Board& board,
                                                   const SerialConfig& config);

// The Wi-Fi station driver as the BLE worker sees it: the names of the scanned networks in
// the scan's order, and Connect passed on ("wifi driver not found" without a driver).
std::shared_ptr<ble::WiFi> NewBLEWiFi(std::shared_ptr<driver::WiFi> wifi);

// The status LED on the board's pin `pin`, a Morse operator of `unit` time units; none
// when skipped. `logger` is not used.
std::shared_ptr<status::Status> NewStatus(const log::LoggerPtr& logger, peripheral::Board& board,
                                          bool skip, int pin, std::chrono::nanoseconds unit);

}  // namespace hubwarden::cmd
