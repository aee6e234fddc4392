/*
 * Writes devices as JSON in two parallel forms, a value tree and text appended straight to a
 * string, and reads a device record back from a client's JSON. Both forms take a capability's
 * attributes from JSONAttributes, which maps the newest stored report through a table keyed by
 * capability. The text form can also note where the clock's seconds stand, and ListingCache uses
 * those positions to bring a kept answer up to a later second without reading the store again. A
 * cache key is taken before the text is made, and one caller at a time makes the text of a slot
 * while others wait for it.
 */
#include "front/rest/device_json.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/time.h"
#include "core/versioned.h"
#include "front/http/values.h"
#include "ostrelpb/reports.pb.h"
#include "services/reports/handlers.h"

namespace hubwarden::rest {

using http::AppendJSON;
using http::AppendJSONString;
using http::FormatID;
using http::ID_;
using http::JSON;
using http::JSONMeasurement;
using http::KeptBytes;

namespace {

using ostrelpb::DeviceReport;

int64_t ReportSeconds(const DeviceReport& r) { return r.timestamp().seconds(); }

// Fills the attribute object from the newest report of the capability's kind.
using AttributeMapper = std::function<void(const DeviceReport&, JSON&)>;

// The handler tells the report store which kind of report to look for, and the mapper writes that
// report's fields. Both must speak of the same kind, or the mapper finds its field unset and
// writes nothing.
struct AttributeRow {
  const core::ReportMapper* handler;
  AttributeMapper map;
};

// Shared form of the simple sensors: the value with its unit under the key, and the report's time
// beside it.
void MeasuredAttribute(const char* key, double value, ostrelpb::Unit unit, const DeviceReport& r,
                       JSON& a) {
  a[key] = JSONMeasurement(value, UnitName(unit));
  a["timestamp"] = ReportSeconds(r);
}

std::string ColorKey(ostrelpb::ColorComponent c) {
  switch (c) {
    case ostrelpb::COLOR_WARM_WHITE:
      return "warm";
    case ostrelpb::COLOR_COLD_WHITE:
      return "cold";
    case ostrelpb::COLOR_RED:
      return "red";
    case ostrelpb::COLOR_GREEN:
      return "green";
    case ostrelpb::COLOR_BLUE:
      return "blue";
    default: {
      // For a number outside the enum, protobuf's name function returns an empty string. The
      // number itself then becomes the key, so unknown components do not collapse into one.
      std::string name = ostrelpb::ColorComponent_Name(c);
      return name.empty() ? std::to_string(static_cast<int>(c)) : name;
    }
  }
}

// Built on first use, once; read only afterwards.
const std::map<std::string, AttributeRow, std::less<>>& AttributeMappers() {
  namespace rp = reports;
  static const std::map<std::string, AttributeRow, std::less<>> kRows = {
      {"switch",
       {&rp::SwitchHandler(),
        [](const DeviceReport& r, JSON& a) {
          // Each mapper tests for its own field first. A report without it leaves the object empty
          // instead of showing protobuf's default value as if it had been measured.
          if (!r.has_switch_()) return;
          auto v = r.switch_().value();
          a["state"] = v == ostrelpb::SWITCH_ON ? "ON" : v == ostrelpb::SWITCH_OFF ? "OFF" : "???";
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"colorControl",
       {&rp::ColorHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_color()) return;
          // One key per component, so a component listed twice shows its later value. No timestamp
          // is written for colours.
          for (const auto& cv : r.color().values()) a[ColorKey(cv.component())] = cv.value();
        }}},
      {"powerMeter",
       {&rp::PowerMeterHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_power_meter()) return;
          const auto& m = r.power_meter();
          // The newest report carries a single unit, so at most one of power, voltage and current
          // appears, and a report in another unit leaves the object empty.
          switch (m.unit()) {
            case ostrelpb::WATT:
              a["power"] = JSONMeasurement(m.value(), "watt");
              break;
            case ostrelpb::VOLT:
              a["voltage"] = JSONMeasurement(m.value(), "V");
              break;
            case ostrelpb::AMPERE:
              a["current"] = JSONMeasurement(m.value(), "A");
              break;
            default:
              break;
          }
        }}},
      {"remote",
       {&rp::RemoteHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_remote()) return;
          const auto& m = r.remote();
          switch (m.event()) {
            case ostrelpb::RemoteReport::PRESSED:
              a["event"] = "PRESSED";
              break;
            case ostrelpb::RemoteReport::RELEASED:
              a["event"] = "RELEASED";
              break;
            case ostrelpb::RemoteReport::HELD_DOWN:
              a["event"] = "HELD_DOWN";
              break;
            // An unlisted event leaves "event" out, while key and count are still written.
            default:
              break;
          }
          a["key"] = m.key();
          a["count"] = m.count();
        }}},
      {"rollerShutter",
       {&rp::RollerShutterLevelHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_roller_shutter_level()) return;
          JSON level = JSON::object();
          level["value"] = r.roller_shutter_level().value();
          level["timestamp"] = ReportSeconds(r);
          a["level"] = std::move(level);
          // The same time as inside "level", given once more at the top where most other
          // capabilities have it.
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"gate",
       {&rp::GateHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_gate()) return;
          auto s = r.gate().state();
          a["state"] = s == ostrelpb::GATE_OPENED   ? "opened"
                       : s == ostrelpb::GATE_CLOSED ? "closed"
                       : s == ostrelpb::GATE_CYCLED ? "cycled"
                                                    : "???";
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"temperature",
       {&rp::TemperatureHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_temperature()) return;
          MeasuredAttribute("temperature", r.temperature().value(), r.temperature().unit(), r, a);
        }}},
      {"humidity",
       {&rp::HumidityHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_humidity()) return;
          MeasuredAttribute("humidity", r.humidity().value(), r.humidity().unit(), r, a);
        }}},
      {"illumination",
       {&rp::IlluminationHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_illumination()) return;
          MeasuredAttribute("illumination", r.illumination().value(), r.illumination().unit(), r,
                            a);
        }}},
      {"openClose",
       {&rp::OpenCloseHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_open_close()) return;
          auto s = r.open_close().state();
          a["state"] = s == ostrelpb::OPEN_CLOSE_STATE_OPEN     ? "opened"
                       : s == ostrelpb::OPEN_CLOSE_STATE_CLOSED ? "closed"
                                                                : "";
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"motionDetector",
       {&rp::MotionHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_motion()) return;
          a["motion"] = r.motion().state() == ostrelpb::MotionReport::DETECTED;
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"floodDetector",
       {&rp::FloodHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_flood()) return;
          a["flood"] = r.flood().state() == ostrelpb::FloodReport::FLOOD;
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"smokeDetector",
       {&rp::SmokeHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_smoke()) return;
          auto s = r.smoke().state();
          // A test alarm shows as smoke, so pressing the test button is visible to clients. The
          // two gas detectors below treat tests the same way.
          a["smoke"] = s == ostrelpb::SMOKE_STATE_DETECTED || s == ostrelpb::SMOKE_STATE_TEST;
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"coDetector",
       {&rp::CarbonMonoxideStateHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_carbon_monoxide_state()) return;
          auto s = r.carbon_monoxide_state().state();
          a["co"] = s == ostrelpb::CARBON_MONOXIDE_STATE_DETECTED ||
                    s == ostrelpb::CARBON_MONOXIDE_STATE_TEST;
          a["timestamp"] = ReportSeconds(r);
        }}},
      {"co2Detector",
       {&rp::CarbonDioxideHandler(),
        [](const DeviceReport& r, JSON& a) {
          if (!r.has_carbon_dioxide()) return;
          auto s = r.carbon_dioxide().state();
          a["co2"] = s == ostrelpb::CARBON_DIOXIDE_STATE_DETECTED ||
                     s == ostrelpb::CARBON_DIOXIDE_STATE_TEST;
          a["timestamp"] = ReportSeconds(r);
        }}},
  };
  return kRows;
}

// An empty set becomes null and not an empty array. SortedOrNullText must keep to the same choice.
JSON SortedOrNull(const std::set<std::string>& items) {
  if (items.empty()) return nullptr;
  return JSON(std::vector<std::string>(items.begin(), items.end()));  // std::set is sorted
}

Error WrongType(const char* key, const JSON& j, const char* want) {
  return Errorf("json: cannot unmarshal {} into Go struct field Device_.{} of type {}",
                j.type_name(), key, want);
}

// Null counts as an empty list. A single element that is no string fails the whole list, and the
// error then names that element's type.
Result<std::vector<std::string>> StringList(const JSON& j, const char* key) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(WrongType(key, j, "[]string"));
  for (const auto& v : j) {
    if (!v.is_string()) return Fail(WrongType(key, v, "string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing or null member is 0 and no error. A number written with a fraction is refused, even
// 3.0, because the JSON library holds it as floating point.
Result<int32_t> Int32Field(const JSON& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return 0;
  const JSON& v = obj[key];
  if (!v.is_number_integer()) return Fail(WrongType(key, v, "int32"));
  // Read at 64 bits so that a value such as 2147483648 is caught by the range test and not
  // silently narrowed.
  auto n = v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX)
    return Fail(Errorf(
        "json: cannot unmarshal number {} into Go struct field ZWaveMetadata.{} of type int32", n,
        key));
  return static_cast<int32_t>(n);
}

}  // namespace

std::string UnitName(ostrelpb::Unit unit) { return reports::UnitText(unit); }

// Has no way to fail: whatever is missing leaves an empty object, so one capability cannot spoil a
// whole listing.
JSON JSONAttributes(const core::Capability& capability, const core::Metadata* metadata,
                    core::ReportService* reports) {
  JSON a = JSON::object();
  // Answered without the store, with the present time as timestamp. This is the one attribute that
  // changes while no report does, and it is why AppendDevice records stamps.
  if (capability == core::capability::kGateway) {
    a["online"] = true;
    a["timestamp"] = Time::Now().UnixSeconds();
    a["uid"] = metadata && metadata->Gateway ? metadata->Gateway->UID : "";
    return a;
  }
  const auto& rows = AttributeMappers();
  auto it = rows.find(capability);
  if (it == rows.end() || !reports || !metadata) return a;
  auto last = reports->Last(*metadata, *it->second.handler);
  // Two layers again: the read may fail, or succeed without a report. Both look the same to the
  // client.
  if (!last || !*last) return a;
  it->second.map(**last, a);
  return a;
}

// The gateway wins when both kinds are set. Its empty members are left out, while the Z-Wave
// numbers are written even when 0. Without either kind the object stays empty.
JSON JSONMetadata(const core::Metadata* md) {
  JSON j = JSON::object();
  if (md && md->Gateway) {
    JSON g = JSON::object();
    if (!md->Gateway->Kind.empty()) g["kind"] = md->Gateway->Kind;
    if (!md->Gateway->Brand.empty()) g["brand"] = md->Gateway->Brand;
    if (!md->Gateway->UID.empty()) g["uid"] = md->Gateway->UID;
    if (!md->Gateway->Mac.empty()) g["mac"] = md->Gateway->Mac;
    j["gateway"] = std::move(g);
  } else if (md && md->ZWave) {
    JSON z = JSON::object();
    z["deviceId"] = md->ZWave->DeviceID;
    z["channelId"] = md->ZWave->ChannelID;
    j["zwave"] = std::move(z);
  }
  return j;
}

// AppendDevice writes the same members as text, so a member added or changed here has to change
// there as well.
JSON JSONDevice(const core::Device& d, core::ReportService* reports) {
  JSON j = JSON::object();
  j["id"] = FormatID(d.ID);
  j["name"] = d.Name;
  j["description"] = d.Description;
  if (d.Location) {
    JSON loc = JSON::object();
    loc["id"] = FormatID(d.Location->ID);
    loc["name"] = d.Location->Name;
    j["location"] = std::move(loc);
  } else {
    j["location"] = nullptr;
  }
  j["groups"] = SortedOrNull(d.Groups);
  JSON caps = JSON::object();
  for (const auto& c : d.Capabilities) caps[c] = JSONAttributes(c, d.Metadata.get(), reports);
  j["capabilities"] = std::move(caps);
  j["tags"] = SortedOrNull(d.Tags);
  j["virtual"] = false;
  j["disabled"] = false;
  j["icon"] = d.Icon;
  j["i18n"] = d.I18N;
  j["created"] = "";
  j["gatewayUid"] = d.Metadata && d.Metadata->Gateway ? d.Metadata->Gateway->UID : "";
  j["metadata"] = JSONMetadata(d.Metadata.get());
  return j;
}

// Null entries are skipped, so the array can be shorter than the list. No devices gives an empty
// array, not null.
JSON JSONDeviceArray(const core::List<core::Device>& devices, core::ReportService* reports) {
  JSON out = JSON::array();
  for (const auto& d : devices) {
    if (d) out.push_back(JSONDevice(*d, reports));
  }
  return out;
}

namespace {

// "key": with the comma before it unless it is the first.
void Key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;  // our own keys: plain ASCII
  out += "\":";
}

// Text twin of SortedOrNull, relying on the set's own order.
void SortedOrNullText(std::string& out, const std::set<std::string>& items) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& i : items) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, i);
  }
  out += ']';
}

// Appends one device to `out`, which may already hold others. The recorded stamps are offsets into
// the whole of `out`, so the text must not be shifted afterwards. A null `stamps` records nothing.
void AppendDevice(std::string& out, const core::Device& d, core::ReportService* reports,
                  std::vector<size_t>* stamps) {
  Key(out.append("{"), "id", true);
  AppendJSONString(out, FormatID(d.ID));
  Key(out, "name");
  AppendJSONString(out, d.Name);
  Key(out, "description");
  AppendJSONString(out, d.Description);
  Key(out, "location");
  if (d.Location) {
    Key(out.append("{"), "id", true);
    AppendJSONString(out, FormatID(d.Location->ID));
    Key(out, "name");
    AppendJSONString(out, d.Location->Name);
    out += '}';
  } else {
    out += "null";
  }
  Key(out, "groups");
  SortedOrNullText(out, d.Groups);
  Key(out, "capabilities");
  out += '{';
  bool first = true;
  for (const auto& c : d.Capabilities) {  // sorted, each once
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, c);
    out += ':';
    // Marks where this capability's value begins. Searching from the start of the text would find
    // the timestamp of an earlier capability or device.
    const size_t at = out.size();
    AppendJSON(out, JSONAttributes(c, d.Metadata.get(), reports));
    // Other capabilities carry the time of their report, which stays right until the report
    // store's generation changes, so only the gateway's clock time is recorded.
    if (stamps && c == core::capability::kGateway) {
      constexpr std::string_view kStamp = "\"timestamp\":";
      // Points at the first digit, past the 12 characters of the marker: found at offset 100, the
      // stamp is 112. This relies on AppendJSON writing no space after the colon.
      if (auto found = out.find(kStamp, at); found != std::string::npos)
        stamps->push_back(found + kStamp.size());
    }
  }
  out += '}';
  Key(out, "tags");
  SortedOrNullText(out, d.Tags);
  out += ",\"virtual\":false,\"disabled\":false";
  Key(out, "icon");
  AppendJSONString(out, d.Icon);
  Key(out, "i18n");
  AppendJSONString(out, d.I18N);
  out += ",\"created\":\"\"";
  Key(out, "gatewayUid");
  AppendJSONString(out,
                   d.Metadata && d.Metadata->Gateway ? d.Metadata->Gateway->UID : std::string());
  Key(out, "metadata");
  AppendJSON(out, JSONMetadata(d.Metadata.get()));
  out += '}';
}

}  // namespace

std::string DeviceText(const core::Device& device, core::ReportService* reports,
                       std::vector<size_t>* stamps) {
  std::string out;
  out.reserve(512);
  AppendDevice(out, device, reports, stamps);
  out += '\n';
  return out;
}

std::string DeviceArrayText(const core::List<core::Device>& devices, core::ReportService* reports,
                            std::vector<size_t>* stamps) {
  std::string out;
  // Only a capacity guess to save reallocations; longer devices simply make the string grow.
  out.reserve(devices.size() * 400 + 4);
  out += '[';
  bool first = true;
  for (const auto& d : devices) {
    if (!d) continue;
    if (!first) out += ',';
    // Cleared only once a device is written, so a null entry at the front does not leave a comma
    // behind the bracket.
    first = false;
    AppendDevice(out, *d, reports, stamps);
  }
  out += "]\n";
  return out;
}

// Gives no key when the state of either store cannot be told, and the caller then has nothing to
// ask the cache with. Take the key before reading any data: a change during the reading then
// leaves the answer under the old generation, where later keys do not match it.
std::optional<ListingCache::Key> ListingCache::Take(int64_t site,
                                                    const core::DeviceService* devices,
                                                    const core::ReportService* reports,
                                                    int64_t device) {
  const auto* d = dynamic_cast<const core::Versioned*>(devices);
  const auto* r = dynamic_cast<const core::Versioned*>(reports);
  // A null store ends here too, because dynamic_cast of a null pointer gives null.
  if (!d || !r) return std::nullopt;
  Key key{site, device, d->Generation(), r->Generation(), 0};
  if (key.Devices == 0 || key.Reports == 0) return std::nullopt;
  key.Second = Time::Now().UnixSeconds();
  return key;
}

// Needs the mutex held. It has three outcomes: a usable answer, null with `move` filled when only
// the stamps are out of date, or null alone when the text must be made. The digit count matters
// because going from 999999999 to 1000000000 would lengthen the text and shift the later stamps.
std::shared_ptr<const KeptBytes> ListingCache::Find(const Key& key, Entry* move) const {
  auto it = kept_.find({key.Site, key.Device});
  if (it == kept_.end()) return nullptr;
  const Entry& e = it->second;
  // Levels the seconds so that the comparison covers everything in the key except the time.
  Key same_second = key;
  same_second.Second = e.key.Second;
  if (e.key != same_second) return nullptr;  // other generations
  // Of a later second: what a reading now would show too (its stamps are the clock's).
  if (e.key.Second >= key.Second || e.stamps.empty()) return e.kept;
  // Its stamps are all of its own second (Keep holds that): moved on in place when the
  // new second's digits are as many.
  if (std::to_string(e.key.Second).size() == std::to_string(key.Second).size()) *move = e;
  return nullptr;
}

// Needs the mutex held. An entry for device 0 is spared by the clean-up, and its slot is simply
// overwritten by the next answer.
void ListingCache::Keep(const Key& key, Entry entry) {
  // The devices' answers of older generations go: what is kept stays bounded by the
  // devices there are.
  if (key.Device != 0) {
    std::erase_if(kept_, [&](const auto& e) {
      const Key& k = e.second.key;
      return k.Device != 0 && (k.Devices != key.Devices || k.Reports != key.Reports);
    });
  }
  kept_[{key.Site, key.Device}] = std::move(entry);
}

// Lets one caller make a slot's text while callers for the same slot wait and then share it. Other
// slots are not held up, since the mutex is free during the making.
Result<std::shared_ptr<const KeptBytes>> ListingCache::Answer(const Key& key, const Maker& make) {
  const Slot slot{key.Site, key.Device};
  Entry source;
  {
    MutexLock lk(mu_);
    for (;;) {
      // Asked again after each wake-up. If the maker failed or its answer was not kept, nothing is
      // found, and one of the waiters becomes the next maker.
      if (auto kept = Find(key, &source)) return kept;
      if (!making_.contains(slot)) break;
      // All slots share one condition variable, so a wake-up may concern another slot or nothing
      // at all. The loop then goes back to waiting.
      made_.wait(lk.Native());  // someone makes it: shared once made
    }
    // Under the same lock as the test above, so two callers cannot both claim the slot.
    making_.insert(slot);
  }
  // Made outside the mutex; the slot is free again however this ends.
  struct Done {
    ListingCache& cache;
    const Slot& slot;
    Entry entry;
    // Runs on success, on an error return and on an exception, so waiters are not left behind. The
    // key's second was taken before the making, so if it is still the present one, stamps read in
    // between bear it too. With a key of second 100 and an end in second 101, the answer is
    // returned but not kept.
    ~Done() {
      MutexLock lk(cache.mu_);
      cache.making_.erase(slot);
      // Kept only while the second of its stamps is the present one.
      if (entry.kept && Time::Now().UnixSeconds() == entry.key.Second)
        cache.Keep(entry.key, std::move(entry));
      cache.made_.notify_all();
    }
  } done{*this, slot, {}};
  // Set before anything can fail, because the destructor reads it.
  done.entry.key = key;
  if (source.kept) {
    // Works on a copy, since the kept text is shared with answers handed out earlier.
    std::string text = source.kept->Text;
    const std::string digits = std::to_string(key.Second);
    // Find has made sure that old and new digits are equally many, so each replacement keeps the
    // length and the remaining offsets stay valid. 1700000009 becomes 1700000010 in place, and the
    // same stamps serve the new entry.
    for (size_t at : source.stamps) text.replace(at, digits.size(), digits);
    done.entry.stamps = std::move(source.stamps);
    done.entry.kept = std::make_shared<const KeptBytes>(std::move(text));
  } else {
    auto made = make();
    // Nothing has been put in the entry's text yet, so the destructor keeps nothing and only frees
    // the slot.
    if (!made) return Fail(made.error());
    done.entry.stamps = std::move(made->Stamps);
    done.entry.kept = std::make_shared<const KeptBytes>(std::move(made->Text));
  }
  // The returned pointer is copied before the destructor of `done` moves the entry into the cache.
  return done.entry.kept;
}

// Reads only the members a client may set and ignores unknown ones. A missing or null member
// leaves the record's default, while a wrong type in the members checked here fails the whole
// record.
Result<DeviceRecord> ParseDeviceRecord(const JSON& j) {
  if (!j.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type Device_", j.type_name()));
  DeviceRecord r;
  auto text = [&](const char* key, std::string& out) -> Error {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return WrongType(key, j[key], "string");
    out = j[key].get<std::string>();
    return {};
  };
  if (auto err = text("name", r.Name)) return Fail(err);
  if (auto err = text("description", r.Description)) return Fail(err);
  if (j.contains("location") && !j["location"].is_null()) {
    const JSON& loc = j["location"];
    if (!loc.is_object()) return Fail(WrongType("location", loc, "Location"));
    // A location object without an identifier counts as no location, and HasLocation stays as it
    // was.
    if (loc.contains("id") && !loc["id"].is_null()) {
      ID_ id;
      if (auto err = id.UnmarshalJSON(loc["id"])) return Fail(err);
      r.HasLocation = true;
      r.LocationID = id.Value;
    }
  }
  for (auto [key, out] : {std::pair{"groups", &r.Groups}, std::pair{"tags", &r.Tags}}) {
    if (!j.contains(key)) continue;
    // A member present as null passes through StringList and gives an empty list, the same as a
    // missing one.
    auto list = StringList(j[key], key);
    if (!list) return Fail(list.error());
    *out = std::move(*list);
  }
  if (j.contains("capabilities") && !j["capabilities"].is_null()) {
    const JSON& caps = j["capabilities"];
    if (!caps.is_object()) return Fail(WrongType("capabilities", caps, "Capabilities_"));
    // Only the names matter. The attributes below them are dropped, so an object in the form
    // JSONDevice writes can be sent back.
    for (const auto& [name, _] : caps.items()) r.Capabilities.push_back(name);
  }
  // More lenient than the members above: metadata or "zwave" of another type is passed over
  // without an error. Gateway metadata is not read.
  if (j.contains("metadata") && j["metadata"].is_object() && j["metadata"].contains("zwave") &&
      j["metadata"]["zwave"].is_object()) {
    const JSON& z = j["metadata"]["zwave"];
    auto dev = Int32Field(z, "deviceId");
    if (!dev) return Fail(dev.error());
    auto ch = Int32Field(z, "channelId");
    if (!ch) return Fail(ch.error());
    // Set only after both numbers have parsed. A missing number is 0, so an empty "zwave" object
    // still counts as Z-Wave metadata, with device 0 and channel 0.
    r.HasZWave = true;
    r.ZWaveDeviceID = *dev;
    r.ZWaveChannelID = *ch;
  }
  return r;
}

}  // namespace hubwarden::rest
