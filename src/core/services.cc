#include "agent/services.h"

namespace hubwarden::agent {

const Error ErrMetadataNotSupported = Error::Sentinel("metadata is not supported");
const Error ErrUserNotFound = Error::Sentinel("user not found");

}  // namespace hubwarden::agent
