// The JSON text of API messages as `zigbee add` prints them: the schema's field names in
// schema order, zero values left out, enumerations as numbers, a one-of as
// {"Metadata": {"Zwave": {...}}}, two-space indentation, <, > and & escaped.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace hubwarden::cmd {

// One array of the messages, or null for none, with a final newline.
Result<std::string> EncodeMessagesJSON(
    const std::vector<const google::protobuf::Message*>& messages);

}  // namespace hubwarden::cmd
