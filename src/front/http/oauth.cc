/*
 * Signs users in and hands out OAuth tokens for the code, implicit, password, client credentials
 * and refresh grants. In the browser flow /oauth/authorize parks the request in the session as
 * ReturnUri, the login adds UserID, and the next call to /oauth/authorize takes both out and
 * redirects with a code or a token; /oauth/token then trades the code for tokens. TokenStore turns
 * TokenInfo into stored rows and back, SessionStore keeps sessions in memory under one mutex, and
 * ValidationBearerToken checks the access token a request carries. RegistrationServer stands apart
 * and registers a site with its user.
 */
#include "front/http/oauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <semaphore>
#include <stdexcept>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "front/http/binder.h"
#include "front/http/server.h"
#include "services/events/events.h"
#include "services/store/gateway_store.h"
#include "services/store/password.h"
#include "util/jsondepth/jsondepth.h"

namespace hubwarden::http {

// FromRow gives this one for a missing row, and HandleToken tells it from a failing store by it:
// the first is answered with 400, the second with 500.
const Error ErrTokenNotFound = Error::Sentinel("token not found");
const Error ErrInvalidAccessToken = Error::Sentinel("invalid access token");
const Error ErrExpiredAccessToken = Error::Sentinel("expired access token");
const Error ErrExpiredRefreshToken = Error::Sentinel("expired refresh token");
const char* const kWrongLogin = "wrong login or password";

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// How long tokens live, by grant. A password login gets 24 * 365 = 8760 hours for both tokens; a
// traded code gets two hours of access and three days to refresh. Client credentials and the
// implicit grant get no refresh token, so they have no second value.
constexpr hours kCodeAccess{2}, kCodeRefresh{72};
constexpr hours kPasswordAccess{24 * 365}, kPasswordRefresh{24 * 365};
constexpr hours kClientAccess{2};
constexpr hours kImplicitAccess{2};
constexpr std::chrono::minutes kCodeLifetime{10};

// Base64 with the URL alphabet and no padding: three bytes give four characters, a rest of one
// gives two and a rest of two gives three. So 32 bytes are ten groups and a rest of two, 43
// characters.
std::string B64URL(const unsigned char* p, size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlpha[(v >> (6 * k)) & 63];
  }
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

std::string TimeText(const Time& t) { return t.UTC().Format(); }

// A life of zero or less means no expiry. The moment created + life itself still counts as valid,
// since only a later `now` makes it expired.
bool Expired(const Time& created, nanoseconds life, const Time& now) {
  return life.count() > 0 && created.Add(life).Before(now);
}

// Covers both quote characters too, so the result fits inside a quoted attribute as well as
// between tags.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Self-contained pages (nothing is loaded from another origin), laid out for a phone's
// width first: the fields and the button one column, as wide as the card.
constexpr const char* kHead =
    "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">"
    "<style>*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:flex-start;justify-content:center;"
    "background:#eef1f4;color:#1d2733;font:17px/1.45 system-ui,-apple-system,\"Segoe "
    "UI\",Roboto,sans-serif}"
    "main{width:100%;max-width:24rem;margin:8vh 1rem 2rem;padding:1.5rem;background:#fff;"
    "border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08)}"
    "h1{margin:0 0 1rem;font-size:1.5rem}"
    "h2{margin:0 0 1rem;padding:.6rem .8rem;font-size:1rem;color:#8a1c1c;background:#fdecec;"
    "border-radius:8px}"
    "p{margin:0 0 1rem}.client{font-weight:600;word-break:break-all}"
    "label{display:block;margin:.8rem 0 .3rem;font-weight:600}"
    "input,button{display:block;width:100%;font:inherit;border-radius:8px}"
    "input{padding:.7rem .8rem;border:1px solid #9aa5b1}"
    "input:focus{outline:2px solid #2a6;outline-offset:1px}"
    "button{margin-top:1.4rem;padding:.8rem;border:0;background:#1f7a4d;color:#fff;font-weight:600}"
    "</style>";

// An empty error leaves the alert out, which is how the page looks on the first visit. The text is
// escaped here, so callers pass it raw.
std::string LoginPage(std::string_view error) {
  std::string p = "<!DOCTYPE html>\n<html lang=\"en\"><head>";
  p += kHead;
  p += "<title>Login</title></head><body><main><h1>Login In</h1>";
  if (!error.empty()) p += "<h2 role=\"alert\">ERROR: " + HTMLEscape(error) + "</h2>";
  p +=
      "<form action=\"/login\" method=\"POST\">"
      "<label for=\"login\">Login</label><input type=\"text\" id=\"login\" name=\"login\" required "
      "autocomplete=\"username\" autocapitalize=\"none\" autocorrect=\"off\" spellcheck=\"false\">"
      "<label for=\"password\">Password</label><input type=\"password\" id=\"password\" "
      "name=\"password\" autocomplete=\"current-password\">"
      "<button type=\"submit\">Login</button></form></main></body></html>\n";
  return p;
}

// `client`: the id of the client whose authorization request waits, or empty.
std::string AuthPage(std::string_view client) {
  std::string p = "<!DOCTYPE html>\n<html lang=\"en\"><head>";
  p += kHead;
  p += "<title>Auth</title></head><body><main><h1>Authorize</h1>";
  // The id comes from a request's query, so it is escaped like any other foreign text.
  if (!client.empty())
    p += "<p>Client: <span class=\"client\">" + HTMLEscape(client) + "</span></p>";
  p += "<p>The client would like to perform actions on your behalf.</p>"
       "<form action=\"/oauth/authorize\" method=\"POST\"><button "
       "type=\"submit\">Allow</button></form>"
       "</main></body></html>\n";
  return p;
}

// One OAuth error answer: `code` is the machine-readable name sent as "error", `status` is used
// when the answer goes straight to the caller. When HandleAuthorize sends the error through a
// redirect, only the code and the description travel and the status stays unused.
struct OAuthError {
  std::string code;
  int status;
  std::string description;
};

const OAuthError kInvalidRequest{
    "invalid_request", 400,
    "The request is missing a required parameter, includes an invalid parameter value, includes a "
    "parameter more than once, or is otherwise malformed"};
const OAuthError kInvalidClient{"invalid_client", 401, "Client authentication failed"};
const OAuthError kInvalidGrant{
    "invalid_grant", 400,
    "The provided authorization grant (e.g., authorization code, resource owner credentials) or "
    "refresh token is invalid, expired, revoked, does not match the redirection URI used in the "
    "authorization request, or was issued to another client"};
const OAuthError kUnsupportedGrant{
    "unsupported_grant_type", 400,
    "The authorization grant type is not supported by the authorization server"};
const OAuthError kUnsupportedResponse{
    "unsupported_response_type", 400,
    "The authorization server does not support obtaining an authorization code using this method"};
const OAuthError kUnauthorizedClient{
    "unauthorized_client", 400,
    "The client is not authorized to request an authorization code using this method"};
const OAuthError kServerError{"server_error", 500,
                              "The authorization server encountered an unexpected condition that "
                              "prevented it from fulfilling the request"};

// Answers the caller directly, as JSON that must not be cached. A 401 has to name the scheme to
// use, and HandleToken accepts Basic.
Error WriteOAuthError(Context& c, const OAuthError& e) {
  JSON j = JSON::object();
  j["error"] = e.code;
  j["error_description"] = e.description;
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  if (e.status == 401) c.SetHeader("WWW-Authenticate", "Basic realm=\"oauth\"");
  return c.JSON(e.status, j);
}

// The first value of a parameter, or "" when it is absent. Callers therefore cannot tell a missing
// parameter from an empty one, and a repeated one counts with its first value.
std::string First(const Values& v, const std::string& k) {
  auto it = v.find(k);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

// CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its time does not depend on
// where the bytes differ, unlike ==, which could show how much of a secret was guessed right.
bool ConstantEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Bounds how many password checks run at once, over the whole process; CheckPassword takes a slot
// and gives it back.
std::counting_semaphore<2> password_slots{2};

}  // namespace

// `n` counts random bytes, not characters; the text is about a third longer. Without randomness it
// throws, so no caller goes on with a guessable token.
std::string RandomToken(size_t n) {
  std::string buf(n, '\0');
  if (Error err = RandomBytes(buf.data(), n)) {
    throw std::runtime_error("random token: " + err.Message());
  }
  return B64URL(reinterpret_cast<const unsigned char*>(buf.data()), n);
}

// The "S256" transform of a code verifier: SHA-256, then unpadded URL base64, which gives 43
// characters. HandleToken compares the result with the challenge text as it was sent, so alphabet
// and padding have to match exactly.
Result<std::string> S256Challenge(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    return Fail(Error("code challenge: SHA-256 failed"));
  }
  return B64URL(md, len);
}

bool RedirectAllowed(std::string_view domain, std::string_view redirect) {
  if (domain.empty()) return true;
  auto base = ParseURL(domain);
  auto target = ParseURL(redirect);
  if (!base || !target) return false;
  // An opaque URL has no real host to compare, and user info before the host can make an address
  // look like another, so both are refused along with a different scheme.
  if (target->Scheme != base->Scheme || target->Host.empty() || target->Opaque.size() ||
      target->User) {
    return false;
  }
  if (target->Port() != base->Port()) return false;
  std::string bh = AsciiLower(base->Hostname()), th = AsciiLower(target->Hostname());
  // The same host or a subdomain of it. The dot check keeps the match on a label border: for the
  // base hub.test, app.hub.test passes, but myhub.test fails because the character before the
  // match is "y".
  return th == bh ||
         (th.size() > bh.size() && th.ends_with(bh) && th[th.size() - bh.size() - 1] == '.');
}

Error CheckPassword(core::UserService& users, const Ctx& ctx, std::string_view login,
                    std::string_view password) {
  // Blocks the calling thread while both slots are taken.
  password_slots.acquire();
  // Gives the slot back on every way out, an exception from ValidatePassword included. A lost slot
  // would never return, and after two of them each login would hang.
  struct Release {
    ~Release() { password_slots.release(); }
  } release;
  return users.ValidatePassword(ctx, login, password);
}

// The text kept in a token row's Data. DecodeTokenInfo looks the fields up by these same keys and
// skips absent ones silently, so renaming a key here drops that field from rows already stored.
// Lives are written as counts of nanoseconds, times as text.
std::string EncodeTokenInfo(const TokenInfo& i) {
  JSON j = JSON::object();
  j["ClientID"] = i.ClientID;
  j["UserID"] = i.UserID;
  j["RedirectURI"] = i.RedirectURI;
  j["Scope"] = i.Scope;
  j["Code"] = i.Code;
  j["CodeChallenge"] = i.CodeChallenge;
  j["CodeChallengeMethod"] = i.CodeChallengeMethod;
  j["CodeCreateAt"] = TimeText(i.CodeCreateAt);
  j["CodeExpiresIn"] = i.CodeExpiresIn.count();
  j["Access"] = i.Access;
  j["AccessCreateAt"] = TimeText(i.AccessCreateAt);
  j["AccessExpiresIn"] = i.AccessExpiresIn.count();
  j["Refresh"] = i.Refresh;
  j["RefreshCreateAt"] = TimeText(i.RefreshCreateAt);
  j["RefreshExpiresIn"] = i.RefreshExpiresIn.count();
  return j.dump();
}

// Lenient about fields, strict about the whole: a missing field or one of the wrong type leaves
// TokenInfo's default, while text that is not a JSON object, or a time that does not parse, fails
// the decoding.
Result<TokenInfo> DecodeTokenInfo(std::string_view data) {
  JSON j = jsondepth::Parse<JSON>(data);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("decode token: invalid JSON"));
  TokenInfo i;
  auto text = [&](const char* k, std::string& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) dst = it->get<std::string>();
  };
  auto life = [&](const char* k, nanoseconds& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer())
      dst = nanoseconds(it->get<int64_t>());
  };
  Error err;
  // Cannot return the failure itself, so it leaves it in `err`, which is looked at once all fields
  // are read. With several bad times the last one is reported.
  auto when = [&](const char* k, Time& dst) {
    std::string s;
    text(k, s);
    if (s.empty()) return;
    auto t = ParseRFC3339(s);
    if (!t) {
      err = Wrap(t.error(), "decode token");
      return;
    }
    dst = *t;
  };
  text("ClientID", i.ClientID);
  text("UserID", i.UserID);
  text("RedirectURI", i.RedirectURI);
  text("Scope", i.Scope);
  text("Code", i.Code);
  text("CodeChallenge", i.CodeChallenge);
  text("CodeChallengeMethod", i.CodeChallengeMethod);
  when("CodeCreateAt", i.CodeCreateAt);
  life("CodeExpiresIn", i.CodeExpiresIn);
  text("Access", i.Access);
  when("AccessCreateAt", i.AccessCreateAt);
  life("AccessExpiresIn", i.AccessExpiresIn);
  text("Refresh", i.Refresh);
  when("RefreshCreateAt", i.RefreshCreateAt);
  life("RefreshExpiresIn", i.RefreshExpiresIn);
  if (err) return Fail(err);
  return i;
}

// Code, access and refresh text are also set as fields of their own, next to Data, because the
// service finds and deletes rows by them.
Error TokenStore::Create(const Ctx&, const TokenInfo& info) {
  core::Token t;
  t.Code = info.Code;
  t.Access = info.Access;
  t.Refresh = info.Refresh;
  t.Data = EncodeTokenInfo(info);
  return service_->Create(t);
}

namespace {
// Sorts a lookup into three outcomes: a store failure is passed on as it is, a null row becomes
// ErrTokenNotFound, and a found row is decoded from its Data.
Result<TokenInfo> FromRow(Result<core::Ref<core::Token>> row) {
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrTokenNotFound);
  return DecodeTokenInfo((*row)->Data);
}
}  // namespace

Result<TokenInfo> TokenStore::GetByCode(const Ctx&, std::string_view v) {
  auto i = FromRow(service_->FindByCode(v));
  if (i) i->Code = std::string(v);  // the store keeps hashes; the caller knows the text
  return i;
}
// versioned_ is null when the service does not implement core::Versioned; GetByAccess then sees
// generation 0 and keeps nothing. The cast reads service_, so service_ has to be declared before
// versioned_ in the class.
TokenStore::TokenStore(std::shared_ptr<core::TokenService> service)
    : service_(std::move(service)),
      versioned_(dynamic_cast<const core::Versioned*>(service_.get())) {}

namespace {
// The key a kept access lookup is found by: the token's SHA-256, never its text.
std::string AccessDigest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key tells GetByAccess to go round the kept records for this lookup, so a failed
  // digest costs only speed.
  if (EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), n);
}
}  // namespace

// Answers from the kept records when it can, as each request with a bearer token comes through
// here. The generation is taken before the store is read: if the store changes in between, the
// record is filed under the old generation and the next lookup at the new one drops it.
Result<TokenInfo> TokenStore::GetByAccess(const Ctx&, std::string_view v) {
  uint64_t generation = versioned_ ? versioned_->Generation() : 0;
  std::string key = generation != 0 ? AccessDigest(v) : std::string();
  if (!key.empty()) {
    if (auto kept = kept_.Find(generation, key)) {
      // Time passing does not change the store's generation, so a kept record has to be checked
      // for expiry on each hit. An expired one is forgotten and the store is asked again.
      if (!Expired(kept->AccessCreateAt, kept->AccessExpiresIn, Time::Now())) {
        kept->Access = std::string(v);
        return *kept;
      }
      kept_.Forget(key);
    }
  }
  auto i = FromRow(service_->FindByAccess(v));
  if (!i) return i;
  if (!key.empty() && !Expired(i->AccessCreateAt, i->AccessExpiresIn, Time::Now())) {
    // The kept copy goes without the access token's text, which is put back from the caller's
    // argument on a hit. An expired record is not kept at all, as the next hit would only throw it
    // out.
    TokenInfo kept = *i;
    kept.Access.clear();
    kept_.Keep(generation, key, std::move(kept));
  }
  i->Access = std::string(v);
  return i;
}
Result<TokenInfo> TokenStore::GetByRefresh(const Ctx&, std::string_view v) {
  auto i = FromRow(service_->FindByRefresh(v));
  if (i) i->Refresh = std::string(v);
  return i;
}
Error TokenStore::RemoveByCode(const Ctx&, std::string_view v) { return service_->DeleteByCode(v); }
Error TokenStore::RemoveByAccess(const Ctx&, std::string_view v) {
  return service_->DeleteByAccess(v);
}
Error TokenStore::RemoveByRefresh(const Ctx&, std::string_view v) {
  return service_->DeleteByRefresh(v);
}

// Drops idle sessions, then the least recently used ones until there is room for one more. The
// caller holds mu_. It stops below kMaxSessions, not at it, because Save inserts right afterwards.
void SessionStore::Sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.used > kIdle ? sessions_.erase(it) : std::next(it);
  }
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    sessions_.erase(oldest);
  }
}

// Finds the request's session or makes a new one. The caller gets its own copy of the values:
// changes to it, and a new session altogether, reach the store only through Save.
SessionStore::Session SessionStore::Start(Context& c) {
  std::string id;
  std::string_view cookies = c.RequestHeader("Cookie");
  std::string prefix = std::string(kCookie) + "=";
  for (size_t pos = 0; pos < cookies.size();) {
    while (pos < cookies.size() && (cookies[pos] == ' ' || cookies[pos] == ';')) ++pos;
    auto end = cookies.find(';', pos);
    std::string_view one =
        cookies.substr(pos, end == std::string_view::npos ? cookies.npos : end - pos);
    // The loop goes on after a match, so with several cookies of this name the last one counts.
    if (one.starts_with(prefix)) id = std::string(one.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (id.empty()) id = c.QueryParam(kCookie);
  auto now = std::chrono::steady_clock::now();
  MutexLock lk(mu_);
  if (!id.empty()) {
    // An id is taken over only when it is known here and not idle for too long. For an unknown or
    // stale one the session gets a fresh random id, so a client cannot choose its own.
    auto it = sessions_.find(id);
    if (it != sessions_.end() && now - it->second.used <= kIdle) {
      it->second.used = now;
      return Session{id, it->second.values};
    }
  }
  return Session{RandomToken(), {}};
}

// Replaces the whole stored entry with the caller's values and marks it as used now. The cookie is
// sent again each time, which also restarts its age.
void SessionStore::Save(Context& c, const Session& s) {
  auto now = std::chrono::steady_clock::now();
  {
    MutexLock lk(mu_);
    // Only a new id makes the map grow, so the sweep, which walks all sessions, is spared for
    // known ones. It must run before the insert to hold the size at kMaxSessions.
    if (!sessions_.contains(s.ID)) Sweep(now);
    sessions_[s.ID] = Entry{s.Values, now};
  }
  // Max-Age is seven days in seconds. SameSite=Lax still sends the cookie when a client's site
  // leads the browser to /oauth/authorize by a link or redirect, but not with a form posted from
  // another site.
  c.SetHeader("Set-Cookie", std::string(kCookie) + "=" + s.ID +
                                "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
}

// Removes the old id at once but does not store the new one: the caller has to call Save
// afterwards or the session is lost. The values stay in `s`, so a waiting ReturnUri outlives the
// login.
void SessionStore::Regenerate(Context&, Session& s) {
  MutexLock lk(mu_);
  sessions_.erase(s.ID);
  s.ID = RandomToken();
}

// Ends sessions signed in as `login`. HandleAuthorize takes UserID out again, so this reaches the
// ones between login and authorization; tokens already handed out are not touched.
void SessionStore::ForgetLogin(std::string_view login) {
  MutexLock lk(mu_);
  std::erase_if(sessions_, [&](const auto& kv) {
    auto it = kv.second.values.find("UserID");
    return it != kv.second.values.end() && it->second == login;
  });
}

size_t SessionStore::Size() {
  MutexLock lk(mu_);
  return sessions_.size();
}

OAuthServer::OAuthServer(log::LoggerPtr logger, std::shared_ptr<core::TokenService> tokens,
                         std::shared_ptr<core::UserService> users, const Secrets& secrets)
    : logger_(std::move(logger)), users_(std::move(users)), store_(std::move(tokens)) {
  // A client without a configured secret is not entered at all, so FindClient does not know it and
  // an empty secret can never authenticate.
  if (!secrets.PostmanSecret.empty()) {
    clients_["postman"] = Client{"postman", secrets.PostmanSecret, secrets.PostmanDomain};
  }
  if (!secrets.MobileSecret.empty())
    clients_["mobile"] = Client{"mobile", secrets.MobileSecret, ""};
}

// The pointer leads into clients_ and holds as long as its entry stays there; null means an
// unknown id.
const OAuthServer::Client* OAuthServer::FindClient(std::string_view id) const {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}

void OAuthServer::Configure(Router& root) {
  auto g = root.Root();
  g.GET("/login", [this](Context& c) { return HandleLoginPage(c); });
  g.POST("/login", [this](Context& c) { return HandleLogin(c); });
  g.GET("/auth", [this](Context& c) { return HandleAuthPage(c); });
  auto o = root.MakeGroup("/oauth");
  o.Any("/authorize", [this](Context& c) { return HandleAuthorize(c); });
  o.Any("/token", [this](Context& c) { return HandleToken(c); });
}

Error OAuthServer::HandleLoginPage(Context& c) { return c.HTML(200, LoginPage("")); }

Error OAuthServer::HandleAuthPage(Context& c) {
  // The waiting request's client, named only when it is one of ours.
  auto s = sessions_.Start(c);
  std::string client;
  if (auto it = s.Values.find("ReturnUri"); it != s.Values.end()) {
    // An unreadable query or an unknown client leaves the name empty, and the page then shows no
    // client line.
    if (auto v = ParseQuery(it->second); v && FindClient(First(*v, "client_id"))) {
      client = First(*v, "client_id");
    }
  }
  return c.HTML(200, AuthPage(client));
}

// Checks the form and, on success, records the login in the session for HandleAuthorize to find.
// The redirect goes to /auth, whose button posts to /oauth/authorize without any parameters; the
// request itself waits in ReturnUri.
Error OAuthServer::HandleLogin(Context& c) {
  auto s = sessions_.Start(c);
  std::string login = c.FormValue("login");
  std::string password = c.FormValue("password");
  if (auto err = CheckPassword(*users_, c.Ctx, login, password)) {
    // One answer for an unknown login and a wrong password, so the page tells no one which
    // logins exist; anything else is the log's business, not the visitor's.
    if (!Is(err, core::ErrUserNotFound) && !Is(err, store::kMismatchedHashAndPassword)) {
      logger_->With({{"err", err}})->Error("cannot check password");
    }
    return c.HTML(200, LoginPage(kWrongLogin));
  }
  // A fresh id once signed in: an id known before the login is worth nothing after it.
  sessions_.Regenerate(c, s);
  s.Values["UserID"] = login;
  sessions_.Save(c, s);
  return c.Redirect(302, "/auth");
}

// Runs twice in a normal sign-in. The first call finds no UserID, stores its parameters as
// ReturnUri and sends the browser to /login; the second, from the button on /auth, takes them back
// and issues the code or token. The checks run on both passes, as they come before the look at
// UserID.
Error OAuthServer::HandleAuthorize(Context& c) {
  auto s = sessions_.Start(c);
  Values values;
  if (auto it = s.Values.find("ReturnUri"); it != s.Values.end()) {
    auto v = ParseQuery(it->second);
    if (v) values = std::move(*v);
    // Taken out before anything is checked, so a parked request that turns out bad does not come
    // back on the next call.
    s.Values.erase(it);
    sessions_.Save(c, s);
  } else {
    auto form = c.Form();
    if (!form) return form.error();
    values = c.IsFormBody() ? **form : c.Query();
  }
  std::string response_type = First(values, "response_type");
  std::string client_id = First(values, "client_id");
  std::string redirect = First(values, "redirect_uri");
  std::string state = First(values, "state");
  std::string scope = First(values, "scope");
  std::string challenge = First(values, "code_challenge");
  std::string method = First(values, "code_challenge_method");

  // Client and redirect first: an error never goes to an address the client may not use.
  const Client* client = FindClient(client_id);
  if (!client) return WriteOAuthError(c, kInvalidClient);
  // A request without redirect_uri goes to the client's Domain; if that is empty as well, there is
  // nowhere to send the answer and the request is refused.
  if (redirect.empty()) redirect = client->Domain;
  if (redirect.empty() || !RedirectAllowed(client->Domain, redirect)) {
    return WriteOAuthError(c, kInvalidRequest);
  }
  auto redirect_with = [&](const Values& v, bool fragment) {
    // Codes and errors go into the query, joined with "&" when the redirect already has one. The
    // implicit token goes into the fragment, which browsers do not send to the server.
    std::string sep = fragment ? "#" : (redirect.find('?') == std::string::npos ? "?" : "&");
    return c.Redirect(302, redirect + sep + EncodeValues(v));
  };
  // Usable only from here on, with client and redirect checked. The state is handed back so that
  // the client can match the error to its request.
  auto fail = [&](const OAuthError& e) {
    Values v{{"error", {e.code}}, {"error_description", {e.description}}};
    if (!state.empty()) v["state"] = {state};
    return redirect_with(v, false);
  };
  if (response_type != "code" && response_type != "token") return fail(kUnsupportedResponse);
  // A challenge without a method counts as "plain", the default of the PKCE standard, which also
  // sets the length limits of 43 and 128 checked below.
  if (!challenge.empty() && method.empty()) method = "plain";
  if (!method.empty() && method != "plain" && method != "S256") return fail(kInvalidRequest);
  if (!challenge.empty() && (challenge.size() < 43 || challenge.size() > 128))
    return fail(kInvalidRequest);

  auto user = s.Values.find("UserID");
  if (user == s.Values.end()) {
    // The whole request is kept as query text, so the second pass reads it with ParseQuery and
    // sees the same parameters.
    s.Values["ReturnUri"] = EncodeValues(values);
    sessions_.Save(c, s);
    return c.Redirect(302, "/login");
  }
  std::string login = user->second;
  // The login is used up here: the next authorization in this session needs a new one. It is saved
  // before the token is stored, so that holds even when storing fails.
  s.Values.erase(user);
  sessions_.Save(c, s);

  Time now = Time::Now();
  TokenInfo info;
  info.ClientID = client->ID;
  info.UserID = login;
  info.RedirectURI = redirect;
  info.Scope = scope;
  if (response_type == "code") {
    info.Code = RandomToken();
    info.CodeCreateAt = now;
    info.CodeExpiresIn = kCodeLifetime;
    info.CodeChallenge = challenge;
    // A method sent without a challenge is dropped, since HandleToken checks the verifier only
    // when a challenge is stored.
    info.CodeChallengeMethod = challenge.empty() ? "" : method;
    if (auto err = store_.Create(c.Ctx, info)) {
      logger_->Printf("http, internal error: {}", err);
      return WriteOAuthError(c, kServerError);
    }
    Values v{{"code", {info.Code}}};
    if (!state.empty()) v["state"] = {state};
    return redirect_with(v, false);
  }
  info.Access = RandomToken();
  info.AccessCreateAt = now;
  info.AccessExpiresIn = kImplicitAccess;
  if (auto err = store_.Create(c.Ctx, info)) {
    logger_->Printf("http, internal error: {}", err);
    return WriteOAuthError(c, kServerError);
  }
  Values v{
      {"access_token", {info.Access}},
      {"token_type", {"Bearer"}},
      {"expires_in",
       {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kImplicitAccess).count())}},
      {"scopes", {"read"}}};
  if (!scope.empty()) v["scope"] = {scope};
  if (!state.empty()) v["state"] = {state};
  return redirect_with(v, true);
}

// Authenticates the client, then lets the grant decide whose token it is and how long it lives,
// and only then makes and stores the tokens. The branches fill `info` and return early on failure,
// so no token exists before its grant is accepted.
Error OAuthServer::HandleToken(Context& c) {
  Values values;
  if (c.IsFormBody()) {
    auto form = c.Form();
    if (!form) return WriteOAuthError(c, kInvalidRequest);
    values = **form;
  } else {
    values = c.Query();
  }
  // Client authentication: HTTP basic.
  std::string_view auth = c.RequestHeader("Authorization");
  const Client* client = nullptr;
  if (auth.size() > 6 && (auth.substr(0, 6) == "Basic " || auth.substr(0, 6) == "basic ")) {
    auto decoded = Base64Decode(auth.substr(6));
    if (decoded) {
      auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        // Split first, unescape after: id and secret are form-encoded, so a colon inside the id
        // arrives as %3A. "a%3Ab:s" splits at the real colon and gives the id "a:b" and the secret
        // "s".
        auto id = QueryUnescape(decoded->substr(0, colon));
        auto secret = QueryUnescape(decoded->substr(colon + 1));
        const Client* found = id ? FindClient(*id) : nullptr;
        if (found && secret && ConstantEquals(found->Secret, *secret)) client = found;
      }
    }
  }
  if (!client) return WriteOAuthError(c, kInvalidClient);

  std::string grant = First(values, "grant_type");
  Time now = Time::Now();
  TokenInfo info;
  info.ClientID = client->ID;
  // Stands for the password and client credentials grants. The code and refresh branches overwrite
  // it with the stored scope, so a client cannot widen what was granted by asking for more.
  info.Scope = First(values, "scope");
  bool with_refresh = true;
  std::string old_refresh;
  // A grant the store lacks is the client's mistake; anything else is ours.
  auto lookup_failed = [&](const Error& err) {
    if (Is(err, ErrTokenNotFound)) return WriteOAuthError(c, kInvalidGrant);
    logger_->Printf("http, internal error: {}", err);
    return WriteOAuthError(c, kServerError);
  };

  if (grant == "authorization_code") {
    std::string code = First(values, "code");
    if (code.empty()) return WriteOAuthError(c, kInvalidRequest);
    auto stored = store_.GetByCode(c.Ctx, code);
    if (!stored) return lookup_failed(stored.error());
    // A code is good once, whatever comes of this request.
    (void)store_.RemoveByCode(c.Ctx, code);
    std::string redirect = First(values, "redirect_uri");
    std::string verifier = First(values, "code_verifier");
    bool ok = stored->ClientID == client->ID &&
              !Expired(stored->CodeCreateAt, stored->CodeExpiresIn, now) &&
              (redirect.empty() || redirect == stored->RedirectURI);
    if (ok && !stored->CodeChallenge.empty()) {
      // For "plain" the verifier itself has to equal the challenge; for "S256" its digest does. An
      // empty verifier fails in both cases.
      std::string want = verifier;
      if (stored->CodeChallengeMethod == "S256") {
        auto digest = S256Challenge(verifier);
        if (!digest) {
          logger_->Printf("http, internal error: {}", digest.error());
          return WriteOAuthError(c, kServerError);
        }
        want = std::move(*digest);
      }
      ok = !verifier.empty() && ConstantEquals(want, stored->CodeChallenge);
    }
    if (!ok) return WriteOAuthError(c, kInvalidGrant);
    info.UserID = stored->UserID;
    info.RedirectURI = stored->RedirectURI;
    info.Scope = stored->Scope;
    info.AccessExpiresIn = kCodeAccess;
    info.RefreshExpiresIn = kCodeRefresh;
  } else if (grant == "password") {
    std::string username = First(values, "username");
    if (username.empty()) return WriteOAuthError(c, kInvalidRequest);
    if (CheckPassword(*users_, c.Ctx, username, First(values, "password"))) {
      return WriteOAuthError(c, kInvalidGrant);
    }
    info.UserID = username;
    info.AccessExpiresIn = kPasswordAccess;
    info.RefreshExpiresIn = kPasswordRefresh;
  } else if (grant == "client_credentials") {
    // No user stands behind this grant, so UserID stays empty. It has no refresh token either, as
    // the client can ask again with its own secret.
    info.AccessExpiresIn = kClientAccess;
    with_refresh = false;
  } else if (grant == "refresh_token") {
    old_refresh = First(values, "refresh_token");
    if (old_refresh.empty()) return WriteOAuthError(c, kInvalidRequest);
    auto stored = store_.GetByRefresh(c.Ctx, old_refresh);
    if (!stored) return lookup_failed(stored.error());
    // A refresh token works only for the client it was issued to, even if another registered
    // client presents it.
    if (stored->ClientID != client->ID ||
        Expired(stored->RefreshCreateAt, stored->RefreshExpiresIn, now)) {
      return WriteOAuthError(c, kInvalidGrant);
    }
    info.UserID = stored->UserID;
    info.RedirectURI = stored->RedirectURI;
    info.Scope = stored->Scope;
    // The lives carry over from the old token while both creation times are set to now below. A
    // token of the code grant thus gets a new 72 hours with each refresh.
    info.AccessExpiresIn = stored->AccessExpiresIn;
    info.RefreshExpiresIn = stored->RefreshExpiresIn;
  } else if (grant.empty()) {
    return WriteOAuthError(c, kInvalidRequest);
  } else {
    return WriteOAuthError(c, kUnsupportedGrant);
  }
  info.Access = RandomToken();
  info.AccessCreateAt = now;
  if (with_refresh) {
    info.Refresh = RandomToken();
    info.RefreshCreateAt = now;
  }
  if (auto err = store_.Create(c.Ctx, info)) {
    logger_->Printf("http, internal error: {}", err);
    return WriteOAuthError(c, kServerError);
  }
  // Comes after Create on purpose: if the new tokens cannot be stored, the client still has its
  // old refresh token to try again with.
  if (!old_refresh.empty()) (void)store_.RemoveByRefresh(c.Ctx, old_refresh);
  JSON j = JSON::object();
  j["access_token"] = info.Access;
  // Clients expect seconds, while TokenInfo counts nanoseconds: two hours become 7200.
  j["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(info.AccessExpiresIn).count();
  if (with_refresh) j["refresh_token"] = info.Refresh;
  if (!info.Scope.empty()) j["scope"] = info.Scope;
  j["scopes"] = "read";
  j["token_type"] = "Bearer";
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
  return c.JSON(200, j);
}

// Takes the token from the Authorization header, or from the access_token form value when there is
// no "Bearer " prefix. The header wins even when nothing follows the prefix.
Result<TokenInfo> OAuthServer::ValidationBearerToken(Context& c) {
  std::string token;
  std::string_view auth = c.RequestHeader("Authorization");
  if (auth.starts_with("Bearer ")) {
    token = std::string(auth.substr(7));
  } else {
    token = c.FormValue("access_token");
  }
  if (token.empty()) return Fail(ErrInvalidAccessToken);
  auto info = store_.GetByAccess(c.Ctx, token);
  if (!info) return info;
  Time now = Time::Now();
  if (Expired(info->AccessCreateAt, info->AccessExpiresIn, now)) return Fail(ErrExpiredAccessToken);
  // An access token also stops working once the refresh token issued with it has expired. Tokens
  // without a refresh part skip this check.
  if (!info->Refresh.empty() && Expired(info->RefreshCreateAt, info->RefreshExpiresIn, now)) {
    return Fail(ErrExpiredRefreshToken);
  }
  return info;
}

void RegistrationServer::Configure(Router& root) {
  root.Root().POST("/register", [this](Context& c) { return Register(c); });
}

// Stores the registration first, then announces the new user and has the enforcer reload. Both of
// these are optional and skipped when null. A success is answered with an empty JSON array.
Error RegistrationServer::Register(Context& c) {
  std::string site, login, password;
  Binding b;
  b.Field("site", &site).Field("login", &login).Field("password", &password);
  if (auto err = Bind(c, b)) return err;
  auto r = service_->Register(core::RegistrationOptions{site, login, password});
  if (!r) {
    // This box has an owner already: no second registration through the open endpoint.
    if (Is(r.error(), store::ErrGatewayAlreadyRegistered)) {
      return HTTPError(403, r.error().Message());
    }
    return r.error();
  }
  if (emitter_)
    emitter_->Emit(c.Ctx, std::make_shared<events::UserCreated>(Time::Now(), r->Site, r->User));
  if (enforcer_) enforcer_->Reload();
  return c.JSON(200, JSON::array());
}

}  // namespace hubwarden::http
