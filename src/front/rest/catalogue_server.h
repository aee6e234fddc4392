// GET "/i18n/devices" and "/i18n/zwave": the "device." and "zwave." entries of one
// message catalogue (query or form value "lang", "en" when empty), without token. Each
// language's answer is made once and kept (the catalogues never change at run time).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "front/http/router.h"

namespace hubwarden::rest {

// One catalogue's entries in file order, for a language tag ("" is not passed: the
// handler asks for "en"); the catalogue's error for an unknown or malformed tag. A tag's
// entries are the same on every call (the routes keep their answers).
using CatalogueLoader =
    std::function<Result<std::vector<std::pair<std::string, std::string>>>(std::string_view)>;

void ConfigureI18n(http::Group& g, CatalogueLoader loader);

// A catalogue's error as the client's answer: a malformed tag is 400, a language without
// catalogue 404 (both with the reason), any other error stays as it is.
Error CatalogueError(Error err, std::string_view lang);

// The catalogues built into the program: the language tag is parsed (its error returned),
// the catalogue loaded anew on each call, entries in file order.
CatalogueLoader BuiltinCatalogues();

}  // namespace hubwarden::rest
