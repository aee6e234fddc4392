/*
 * Fills a handler's variables from path parameters, query, form or JSON body. Each Field overload
 * adds a Target holding a name and the setters for the sources it supports; the Bind functions
 * look each name up in a source and call the matching setter. Targets keep plain pointers, so the
 * variables must outlive the Binding's use. A name absent from the source leaves its variable as
 * it was, which lets callers preset defaults. Binding stops at the first error, and variables set
 * before it keep their new values.
 */
#include "front/http/binder.h"

#include <absl/time/time.h>

#include "base/text.h"
#include "util/jsondepth/jsondepth.h"

namespace hubwarden::http {
namespace {

Error BadRequest(const Error& err) { return HTTPError(400, err.Message()); }

template <typename T, typename Parse>
Binding::Target Scalar(std::string name, T* v, Parse parse) {
  Binding::Target t;
  t.Name = name;
  // Only the first value counts: "?n=1&n=2" yields 1. An empty list changes nothing.
  t.FromValues = [v, parse](const std::vector<std::string>& vals) -> Error {
    if (vals.empty()) return {};
    return parse(vals.front(), v);
  };
  return t;
}

Error JSONType(const JSON& j, std::string_view want, const std::string& name) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", j.type_name(), name, want);
}

}  // namespace

std::string JSONTypeName(const JSON& j) {
  if (j.is_number()) return "number";
  // type_name() would say "boolean" here.
  if (j.is_boolean()) return "bool";
  return j.type_name();
}

Result<JSON> ReadJSONBody(Context& c, const JSONBodyRules& rules) {
  // Tested before the content type, so a request without a body counts as {} and never gets the
  // 415 below.
  if (c.Body.empty()) return JSON::object();
  if (rules.Form && c.IsFormBody()) {
    // The form is parsed only to report a malformed one; the caller gets an empty object, not the
    // form's fields.
    auto form = c.Form();
    if (!form) return Fail(form.error());
    return JSON::object();
  }
  if (c.ContentType() != "application/json") return Fail(HTTPError(415));
  const std::string_view words = rules.SyntaxWords ? "Syntax error: " : "";
  bool too_deep = false;
  JSON j = jsondepth::Parse<JSON>(c.Body, jsondepth::kMaxDepth, &too_deep);
  // Tested before is_discarded(), so that a body nested too deeply gets its own message and not
  // the general syntax error.
  if (too_deep) {
    return Fail(HTTPError(
        400, fmt::format("{}JSON body nested more than {} levels", words, jsondepth::kMaxDepth)));
  }
  if (j.is_discarded()) {
    return Fail(HTTPError(
        400, rules.SyntaxWords ? "Syntax error: malformed JSON body" : "invalid JSON body"));
  }
  if (rules.Object && !j.is_object()) {
    return Fail(HTTPError(400, "Unmarshal type error: expected=object, got=" + JSONTypeName(j)));
  }
  return j;
}

Result<Time> ParseRFC3339(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    return Fail(Errorf("parsing time \"{}\" as RFC 3339: {}", text, err));
  }
  return Time::FromAbsl(t);
}

Binding& Binding::Field(std::string name, std::string* v) {
  auto t = Scalar(name, v, [](const std::string& s, std::string* d) -> Error {
    *d = s;
    return {};
  });
  t.FromJSON = [v, name](const JSON& j) -> Error {
    // Null is treated like an absent field and keeps the current value, as in most of the JSON
    // setters below.
    if (j.is_null()) return {};
    if (!j.is_string()) return JSONType(j, "string", name);
    *v = j.get<std::string>();
    return {};
  };
  targets_.push_back(std::move(t));
  return *this;
}

Binding& Binding::Field(std::string name, std::vector<std::string>* v) {
  Target t;
  t.Name = name;
  // Unlike the scalar fields, this takes all values of a repeated name.
  t.FromValues = [v](const std::vector<std::string>& vals) -> Error {
    *v = vals;
    return {};
  };
  t.FromJSON = [v, name](const JSON& j) -> Error {
    if (j.is_null()) return {};
    if (!j.is_array()) return JSONType(j, "[]string", name);
    // The array replaces any preset entries and does not add to them.
    v->clear();
    for (const auto& e : j) {
      if (!e.is_string()) return JSONType(e, "string", name);
      v->push_back(e.get<std::string>());
    }
    return {};
  };
  targets_.push_back(std::move(t));
  return *this;
}

Binding& Binding::Field(std::string name, bool* v) {
  auto t = Scalar(name, v, [](const std::string& s, bool* d) -> Error {
    // An empty text such as "?flag=" means false; ParseBool does not see it.
    if (s.empty()) {
      *d = false;
      return {};
    }
    auto b = ParseBool(s);
    if (!b) return b.error();
    *d = *b;
    return {};
  });
  t.FromJSON = [v, name](const JSON& j) -> Error {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return JSONType(j, "bool", name);
    *v = j.get<bool>();
    return {};
  };
  targets_.push_back(std::move(t));
  return *this;
}

// Shared by both integer widths; `bits` goes to ParseInt for text and selects the range check and
// type name for JSON.
template <typename I>
static Binding::Target IntTarget(std::string name, I* v, int bits) {
  auto t = Scalar(name, v, [bits](const std::string& s, I* d) -> Error {
    if (s.empty()) {
      *d = 0;
      return {};
    }
    auto n = ParseInt(s, 10, bits);
    if (!n) return n.error();
    *d = static_cast<I>(*n);
    return {};
  });
  t.FromJSON = [v, name, bits](const JSON& j) -> Error {
    if (j.is_null()) return {};
    // A JSON number written with a fraction, such as 2.0, is stored as a float and is refused
    // here.
    if (!j.is_number_integer()) return JSONType(j, bits == 32 ? "int32" : "int64", name);
    int64_t x = j.get<int64_t>();
    // Checked on the 64-bit value before narrowing: 3000000000 is above 2147483647, so with 32
    // bits it is an error and not a wrapped number.
    if (bits == 32 && (x < INT32_MIN || x > INT32_MAX)) return JSONType(j, "int32", name);
    *v = static_cast<I>(x);
    return {};
  };
  return t;
}

Binding& Binding::Field(std::string name, int32_t* v) {
  targets_.push_back(IntTarget(std::move(name), v, 32));
  return *this;
}

Binding& Binding::Field(std::string name, int64_t* v) {
  targets_.push_back(IntTarget(std::move(name), v, 64));
  return *this;
}

Binding& Binding::Field(std::string name, double* v) {
  auto t = Scalar(name, v, [](const std::string& s, double* d) -> Error {
    if (s.empty()) {
      *d = 0;
      return {};
    }
    auto f = ParseFloat(s);
    if (!f) return f.error();
    *d = *f;
    return {};
  });
  t.FromJSON = [v, name](const JSON& j) -> Error {
    if (j.is_null()) return {};
    // Whole numbers pass too, so 3 is stored as 3.0.
    if (!j.is_number()) return JSONType(j, "float64", name);
    *v = j.get<double>();
    return {};
  };
  targets_.push_back(std::move(t));
  return *this;
}

// For types that parse themselves: V needs UnmarshalParam for text and UnmarshalJSON for JSON. A
// JSON null is passed on to the type, not skipped here.
template <typename V>
static Binding::Target Unmarshaler(std::string name, V* v) {
  auto t = Scalar(name, v, [](const std::string& s, V* d) { return d->UnmarshalParam(s); });
  t.FromJSON = [v](const JSON& j) -> Error { return v->UnmarshalJSON(j); };
  return t;
}

Binding& Binding::Field(std::string name, ID_* v) {
  targets_.push_back(Unmarshaler(std::move(name), v));
  return *this;
}

Binding& Binding::Field(std::string name, Coordinate* v) {
  targets_.push_back(Unmarshaler(std::move(name), v));
  return *this;
}

Binding& Binding::Field(std::string name, TimeRangeParam* v) {
  auto t =
      Scalar(name, v, [](const std::string& s, TimeRangeParam* d) { return d->UnmarshalParam(s); });
  t.FromJSON = [v, name](const JSON& j) -> Error {
    // No null exception here: null is reported as a type error.
    if (!j.is_string()) return JSONType(j, "string", name);
    return v->UnmarshalParam(j.get<std::string>());
  };
  targets_.push_back(std::move(t));
  return *this;
}

Binding& Binding::Field(std::string name, Time* v) {
  auto parse = [](const std::string& s, Time* d) -> Error {
    // An empty text keeps the current time, whereas the number and bool fields are reset by one.
    if (s.empty()) return {};
    auto t = ParseRFC3339(s);
    if (!t) return t.error();
    *d = *t;
    return {};
  };
  auto t = Scalar(name, v, parse);
  t.FromJSON = [v, name, parse](const JSON& j) -> Error {
    if (j.is_null()) return {};
    if (!j.is_string()) return JSONType(j, "time", name);
    return parse(j.get<std::string>(), v);
  };
  targets_.push_back(std::move(t));
  return *this;
}

Binding& Binding::Field(std::string name, FormFile* v) {
  Target t;
  t.Name = std::move(name);
  // Only FromFiles is set, so value and JSON binding pass this target over. Of several files under
  // one name the first is taken.
  t.FromFiles = [v](const std::vector<FormFile>& files) {
    if (!files.empty()) *v = files.front();
  };
  targets_.push_back(std::move(t));
  return *this;
}

namespace {

Error BindValues(const Values& values, const Binding& b) {
  for (const auto& t : b.targets()) {
    if (!t.FromValues) continue;
    auto it = values.find(t.Name);
    if (it == values.end()) continue;
    // The parser's own message goes to the client with status 400.
    if (auto err = t.FromValues(it->second)) return BadRequest(err);
  }
  return {};
}

}  // namespace

Error BindPathParams(Context& c, const Binding& b) {
  Values v;
  // Wraps each parameter in a one-element list, so that path and query share BindValues.
  for (const auto& [k, val] : c.Params) v[k].push_back(val);
  return BindValues(v, b);
}

Error BindQueryParams(Context& c, const Binding& b) {
  const Values& q = c.Query();
  // Checked before any value of `q` is used, so a query reported as bad binds nothing.
  if (auto err = c.ValuesError()) return err;
  return BindValues(q, b);
}

Error BindBody(Context& c, const Binding& b) {
  if (c.Body.empty()) return {};
  std::string ct = c.ContentType();
  if (ct == "application/json") {
    // The object rule is switched off because the check below words the type its own way: a body
    // of true gives "got=boolean" here, but "got=bool" from ReadJSONBody.
    auto j = ReadJSONBody(c, {.Object = false});
    if (!j) return j.error();
    if (!j->is_object()) {
      return HTTPError(400,
                       std::string("Unmarshal type error: expected=object, got=") + j->type_name());
    }
    for (const auto& t : b.targets()) {
      if (!t.FromJSON) continue;
      auto it = j->find(t.Name);
      if (it == j->end()) continue;
      if (auto err = t.FromJSON(*it)) return BadRequest(err);
    }
    return {};
  }
  if (c.IsFormBody()) {
    auto form = c.Form();
    if (!form) return form.error();
    // Text values are bound before files, so a bad value returns before the uploads are looked at.
    if (auto err = BindValues(**form, b)) return err;
    auto files = c.Files();
    if (!files) return files.error();
    for (const auto& t : b.targets()) {
      if (!t.FromFiles) continue;
      auto it = (*files)->find(t.Name);
      if (it != (*files)->end()) t.FromFiles(it->second);
    }
    return {};
  }
  return HTTPError(415);
}

// Sources are applied in a fixed order, and a later one overwrites an earlier one: with "id" as 5
// in the path and 7 in the JSON body, an integer field ends as 7. The query is read for GET,
// DELETE and HEAD only; for other methods, a handler that needs it must call BindQueryParams
// itself.
Error Bind(Context& c, const Binding& b) {
  if (auto err = BindPathParams(c, b)) return err;
  if (c.Method == "GET" || c.Method == "DELETE" || c.Method == "HEAD") {
    if (auto err = BindQueryParams(c, b)) return err;
  }
  return BindBody(c, b);
}

}  // namespace hubwarden::http
