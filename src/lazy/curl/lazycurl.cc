/*
 * Supplies libcurl's C functions as forwarders over a table of function pointers. A forwarder asks
 * Get() for the table; null means the library is unavailable and selects a failure value,
 * otherwise the call goes through the matching slot. BindAll fills the table by symbol name. The
 * two variadic functions need more work, because their argument has to be read from the list and
 * passed again with its proper type.
 */
#include "lazy/curl/lazycurl.h"

// Our definitions of curl's entry points must not be shadowed by its type-checking macros.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "lazy/lib/lazylib.h"

namespace lazycurl {
namespace {

// Slot types must equal the real signatures, since a symbol looked up by name carries no type. The
// two slots ending in ... must stay variadic, as the calling convention may differ.
struct Api {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// The && chain stops at the first name that fails to bind, so true means every slot is filled. A
// new forwarder needs a slot above and a line here.
bool BindAll(lazylib::Library& l, Api& a) {
  return l.Bind(a.global_init, "curl_global_init") &&
         l.Bind(a.global_cleanup, "curl_global_cleanup") && l.Bind(a.easy_init, "curl_easy_init") &&
         l.Bind(a.easy_cleanup, "curl_easy_cleanup") &&
         l.Bind(a.easy_perform, "curl_easy_perform") && l.Bind(a.easy_setopt, "curl_easy_setopt") &&
         l.Bind(a.easy_getinfo, "curl_easy_getinfo") &&
         l.Bind(a.easy_strerror, "curl_easy_strerror") && l.Bind(a.free, "curl_free") &&
         l.Bind(a.slist_append, "curl_slist_append") &&
         l.Bind(a.slist_free_all, "curl_slist_free_all") && l.Bind(a.url, "curl_url") &&
         l.Bind(a.url_cleanup, "curl_url_cleanup") && l.Bind(a.url_get, "curl_url_get") &&
         l.Bind(a.url_set, "curl_url_set");
}

// constinit rules out run-time construction, so a call made during another file's static
// initialization already finds this object ready.
constinit lazylib::Entries<Api> entries("libcurl.so.4", BindAll);

const Api* Get() { return entries.Get(); }

}  // namespace

lazylib::Loader& Library() { return entries; }

}  // namespace lazycurl

using lazycurl::Get;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* a = Get();
  return a != nullptr ? a->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup() {
  if (const auto* a = Get()) a->global_cleanup();
}

CURL* curl_easy_init() {
  const auto* a = Get();
  return a != nullptr ? a->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* c) {
  if (const auto* a = Get(); a != nullptr && c != nullptr) a->easy_cleanup(c);
}

CURLcode curl_easy_perform(CURL* c) {
  const auto* a = Get();
  return a != nullptr ? a->easy_perform(c) : CURLE_FAILED_INIT;
}

// The one argument's type follows from the option's number range, as in curl itself.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  const auto* a = Get();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The ranges start at 0, 10000, 20000, 30000 and 40000 and are tested in rising order.
  // CURLOPT_NOSIGNAL (99) is read as a long, CURLOPT_URL (10002) as a pointer,
  // CURLOPT_POSTFIELDSIZE_LARGE (30120) as a curl_off_t.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // Callers must really pass a long, as in 1L: reading an int as a long is undefined.
    rc = a->easy_setopt(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a->easy_setopt(c, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = a->easy_setopt(c, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t has 64 bits even where long has 32, so it needs its own branch.
    rc = a->easy_setopt(c, option, va_arg(ap, curl_off_t));
  } else {
    rc = a->easy_setopt(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  const auto* a = Get();
  // The caller's variable stays unwritten here, so Request::Status, which starts from 0, reports
  // 0.
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a->easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* a = Get();
  return a != nullptr ? a->easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (const auto* a = Get(); a != nullptr && p != nullptr) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* a = Get();
  return a != nullptr ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* a = Get(); a != nullptr && list != nullptr) a->slist_free_all(list);
}

CURLU* curl_url() {
  const auto* a = Get();
  return a != nullptr ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (const auto* a = Get(); a != nullptr && u != nullptr) a->url_cleanup(u);
}

// On success `*out` is a string the caller releases with curl_free; the fallback leaves it
// unwritten.
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const auto* a = Get();
  return a != nullptr ? a->url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  const auto* a = Get();
  return a != nullptr ? a->url_set(u, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
