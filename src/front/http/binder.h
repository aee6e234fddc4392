// Binding request values into a handler's fields.
//
//   std::string login; ID_ site;
//   Binding b;
//   b.Field("login", &login).Field("siteId", &site);
//   if (auto err = Bind(c, b)) return err;      // 400 / 415 errors of the framework
//
// Bind takes the path parameters, then (GET, DELETE, HEAD) the query, then the body: an
// empty body binds nothing; JSON binds the object's keys; urlencoded and multipart forms
// bind their values followed by the query's (the query counts only with such a body);
// any other content type is 415. A malformed body or a value that does not parse is 400
// with the parser's text. A key given more than once fills a list field with every value
// and a single field with the first. Files of a multipart form bind into FormFile fields.
// Empty texts leave numbers and booleans at zero, like absent keys. JSON nested deeper
// than jsondepth::kMaxDepth levels is refused (400) when it is read, so no later walk over a
// bound value can exhaust the connection's stack. A query or urlencoded form with a bad
// escape ("%ZZ") is 400 with the escape named.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "front/http/context.h"
#include "front/http/values.h"

namespace hubwarden::http {

class Binding {
 public:
  struct Target {
    std::string Name;
    std::function<Error(const std::vector<std::string>&)> FromValues;
    std::function<Error(const JSON&)> FromJSON;
    std::function<void(const std::vector<FormFile>&)> FromFiles;
  };
  Binding& Field(std::string name, std::string* v);
  Binding& Field(std::string name, std::vector<std::string>* v);
  Binding& Field(std::string name, bool* v);
  Binding& Field(std::string name, int32_t* v);
  Binding& Field(std::string name, int64_t* v);
  Binding& Field(std::string name, double* v);
  Binding& Field(std::string name, ID_* v);
  Binding& Field(std::string name, TimeRangeParam* v);
  Binding& Field(std::string name, Coordinate* v);
  Binding& Field(std::string name, Time* v);  // RFC 3339
  Binding& Field(std::string name, FormFile* v);
  const std::vector<Target>& targets() const { return targets_; }

 private:
  std::vector<Target> targets_;
};

// The chart query's request values ("range", "interval", "unit"), bound after a route's
// other fields, then checked and given their defaults (ParseDataQuery, values.h).
struct DataQueryValues {
  std::string Range, Unit;
  int64_t Interval = 0;
  void AddTo(Binding& b) {
    b.Field("range", &Range).Field("interval", &Interval).Field("unit", &Unit);
  }
  Result<DataQuery> Check() { return ParseDataQuery(Range, Interval, std::move(Unit)); }
};

// The one reader of a JSON request body. An empty body reads as an empty object; an
// "application/json" body is parsed within jsondepth::kMaxDepth levels (400 "Syntax error:
// malformed JSON body", or "Syntax error: JSON body nested more than 64 levels"); a form
// body (urlencoded or multipart) has its values read (their 400) and reads as an empty
// object; any other content type is 415.
struct JSONBodyRules {
  bool Form = true;  // false: a form body is 415 as well
  // A value other than an object is 400 "Unmarshal type error: expected=object, got=<type>"
  // (JSONTypeName); false: any value is read.
  bool Object = true;
  // false: the device record's words for a bad body ("invalid JSON body", "JSON body nested
  // more than 64 levels"), which it answered before this reader.
  bool SyntaxWords = true;
};
Result<JSON> ReadJSONBody(Context& c, const JSONBodyRules& rules = {});
// The type of a JSON value as an unmarshal error names it: "number", "bool", "string", ...
std::string JSONTypeName(const JSON& j);

Error BindPathParams(Context& c, const Binding& b);
Error BindQueryParams(Context& c, const Binding& b);
Error BindBody(Context& c, const Binding& b);
Error Bind(Context& c, const Binding& b);

// RFC 3339 with optional fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace hubwarden::http
