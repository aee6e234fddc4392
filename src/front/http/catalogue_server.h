// GET "/i18n/devices" and "/i18n/zwave": the "device." and "zwave." entries of one
// message catalogue (query or form value "lang", "en" when empty), without token. Each
// language's answer is made once and kept (the catalogues never change at run time).
#pragma once

#include "front/http/router.h"
#include "front/http/server.h"

namespace hubwarden::http {

void ConfigureI18n(Group& g, CatalogueLoader loader);

// The catalogues built into the program: the language tag is parsed (its error returned),
// the catalogue loaded anew on each call, entries in file order.
CatalogueLoader BuiltinCatalogues();

}  // namespace hubwarden::http
