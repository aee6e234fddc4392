/*
 * Answers requests for message catalogues as JSON lists of key and value, one route for each key
 * prefix. Entries first looks for an answer already encoded for the language; failing that it
 * loads the catalogue, filters it by prefix, encodes it and offers it to the route's KeptAnswers.
 * Load errors pass through CatalogueError, which gives them their HTTP status.
 */
#include "front/rest/catalogue_server.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "util/i18n/fs.h"
#include "util/i18n/locale.h"

namespace hubwarden::rest {

using http::Context;
using http::EncodeJSON;
using http::Group;
using http::HTTPError;
using http::JSON;
using http::KeptBytes;

namespace {

// One route's answers by the language asked for: the catalogues do not change while the
// program runs (CatalogueLoader), so each is encoded once. At most kMax languages are
// kept (an error is never kept); beyond, an answer is made for its request alone.
class KeptAnswers {
 public:
  static constexpr size_t kMax = 32;
  std::shared_ptr<const KeptBytes> Find(const std::string& lang) const {
    MutexLock lk(mu_);
    auto it = kept_.find(lang);
    // The shared pointer keeps the bytes alive after the lock is released.
    return it == kept_.end() ? nullptr : it->second;
  }
  void Keep(const std::string& lang, std::shared_ptr<const KeptBytes> answer) {
    MutexLock lk(mu_);
    // emplace leaves an existing entry alone: when two requests encode the same language at once,
    // the first stays and both are answered.
    if (kept_.size() < kMax) kept_.emplace(lang, std::move(answer));
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const KeptBytes>> kept_ ABSL_GUARDED_BY(mu_);
};

Error Entries(Context& c, const CatalogueLoader& loader, std::string_view prefix,
              KeptAnswers& kept) {
  std::string lang = c.FormValue("lang");
  if (lang.empty()) lang = "en";
  if (!loader) return Error("no message catalogues");
  constexpr const char* kType = "application/json; charset=UTF-8";
  if (auto answer = kept.Find(lang)) return c.Kept(200, kType, std::move(answer));
  auto entries = loader(lang);
  if (!entries) return CatalogueError(entries.error(), lang);
  JSON out = JSON::array();
  for (const auto& [k, v] : *entries) {
    // With the prefix "device." a key "device.name" stays and "zwave.name" is dropped. No match
    // gives an empty array, not an error.
    if (!k.starts_with(prefix)) continue;
    JSON e = JSON::object();
    e["key"] = k;
    e["value"] = v;
    out.push_back(std::move(e));
  }
  auto answer = std::make_shared<const KeptBytes>(EncodeJSON(out));
  kept.Keep(lang, answer);
  return c.Kept(200, kType, std::move(answer));
}

}  // namespace

// A malformed tag is the caller's mistake (400) and a missing catalogue a 404; other errors pass
// unchanged.
Error CatalogueError(Error err, std::string_view lang) {
  if (Is(err, i18n::ErrMalformedTag)) return HTTPError(400, err.Message());
  if (Is(err, i18n::ErrNotExist))
    return HTTPError(404, fmt::format("no messages for language \"{}\"", lang));
  return err;
}

CatalogueLoader BuiltinCatalogues() {
  return [](std::string_view lang) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto locale = i18n::LoadFS(i18n::Builtin(), lang);
    if (!locale) return Fail(locale.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& key : locale->Keys()) {
      auto v = locale->Get(key);
      out.emplace_back(key, v ? std::string(*v) : std::string());
    }
    return out;
  };
}

void ConfigureI18n(Group& g, CatalogueLoader loader) {
  // The cache key is the language alone, so each prefix needs its own cache, or one route would
  // serve the other's entries.
  auto devices = std::make_shared<KeptAnswers>();
  auto zwave = std::make_shared<KeptAnswers>();
  g.GET("/i18n/devices",
        [loader, devices](Context& c) { return Entries(c, loader, "device.", *devices); });
  g.GET("/i18n/zwave",
        [loader, zwave](Context& c) { return Entries(c, loader, "zwave.", *zwave); });
}

}  // namespace hubwarden::rest
