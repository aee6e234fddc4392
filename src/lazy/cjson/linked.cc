// The loader for the programs that link cJSON themselves (every build but the x86-64 lean one,
// the board's static programs too): it is part of the program, so it is always there.
#include "lazy/cjson/lazycjson.h"

namespace lazycjson {

lazylib::Loader& Library() { return lazylib::Linked(); }

}  // namespace lazycjson
