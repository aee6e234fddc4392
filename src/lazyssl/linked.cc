// Load() for the programs that link OpenSSL themselves (every build but the lean one): the
// loader has mapped it before main, so it is always there.
#include "lazyssl/lazyssl.h"

namespace lazyssl {

bool Load() { return true; }

std::string LoadError() { return {}; }

void SetLibraryForTesting(const char*) {}

}  // namespace lazyssl
