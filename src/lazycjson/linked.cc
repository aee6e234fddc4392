// Load() for the programs that link cJSON themselves (every build but the lean one): the
// loader has mapped it before main, so it is always there.
#include "lazycjson/lazycjson.h"

namespace lazycjson {

bool Load() { return true; }

std::string LoadError() { return {}; }

void SetLibraryForTesting(const char*) {}

}  // namespace lazycjson
