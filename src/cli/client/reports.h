// `reports`: the daemon's report stream, one aligned line per report.
#pragma once

#include <memory>
#include <ostream>

#include "cli/client/leaf.h"
#include "ostrelpb/reports.pb.h"

namespace hubwarden::cmd {

class ReportPrinter {
 public:
  virtual ~ReportPrinter() = default;
  virtual Error Print(const ostrelpb::DeviceReport& report) = 0;
};

// Writes "%20s  %6s  %6s  %20s  %s" lines: time, address kind, address, name, detail.
class reportPrinter : public ReportPrinter {
 public:
  explicit reportPrinter(std::ostream& out) : out_(&out) {}
  Error Print(const ostrelpb::DeviceReport& report) override;

 private:
  std::ostream* out_;
};

struct ReportsConfig {
  metadata::Filter Filter;
  std::shared_ptr<ReportPrinter> Printer;

  Error Exec(const Ctx& ctx, Client& client);
};

flag::CommandPtr NewReports(const ConfigPtr& root, std::shared_ptr<ReportPrinter> printer);

// The name and detail texts of a report ("TEMPERATURE", "21.50 [℃]"); a colour report
// has one detail per value, none without values.
struct ReportText {
  std::string name;
  std::vector<std::string> details;
};
ReportText DescribeReport(const ostrelpb::DeviceReport& report);

}  // namespace hubwarden::cmd
