// GET "/i18n/devices" and "/i18n/zwave": the "device." and "zwave." entries of one
// message catalogue (query or form value "lang", "en" when empty), without token.
#pragma once

#include "agent/http/router.h"
#include "agent/http/server.h"

namespace hubwarden::agent::http {

void ConfigureI18n(Group& g, CatalogueLoader loader);

}  // namespace hubwarden::agent::http
