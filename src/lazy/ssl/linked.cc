// The loader for the programs that link OpenSSL themselves (every build but the x86-64 lean one,
// the board's static programs too): it is part of the program, so it is always there.
#include "lazy/ssl/lazyssl.h"

namespace lazyssl {

lazylib::Loader& Library() { return lazylib::Linked(); }

}  // namespace lazyssl
