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

// A JSON request body: its value, or the binder's 400 (malformed, or nested deeper than
// jsondepth::kMaxDepth).
Result<JSON> ParseJSONBody(std::string_view text);

Error BindPathParams(Context& c, const Binding& b);
Error BindQueryParams(Context& c, const Binding& b);
Error BindBody(Context& c, const Binding& b);
Error Bind(Context& c, const Binding& b);

// RFC 3339 with optional fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace hubwarden::http
