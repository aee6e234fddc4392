// Load() for the programs that link OpenSSL themselves (every build but the x86-64 lean one,
// the board's static programs too): it is part of the program, so it is always there.
#include "lazy/ssl/lazyssl.h"

namespace lazyssl {

bool Load() { return true; }

std::string LoadError() { return {}; }

void SetLibraryForTesting(const char*) {}

}  // namespace lazyssl
