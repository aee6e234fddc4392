// The executor's method table (inside the cloud link): one row per method name, in the
// order the names are compared. A row's function turns the request message into one
// command-layer call; a one-shot row leaves its response in `reply` (the dispatch sends it
// as DATA), a stream row sends its own DATA and EOF; a returned error becomes ERROR.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <span>
#include <string_view>

#include "front/cloud/envelope.h"
#include "front/cloud/executor.h"

namespace hubwarden::cloud {

struct Call {
  const Ctx& ctx;
  const commands::Handler& h;
  events::Bus* events;
  const envelope::Operation& op;
  const google::protobuf::Message& msg;
  Responder& r;
  std::unique_ptr<google::protobuf::Message> reply;

  template <typename T>
  const T& Req() const {
    return static_cast<const T&>(msg);
  }
  template <typename T>
  T& Reply() {
    reply = std::make_unique<T>();
    return static_cast<T&>(*reply);
  }
  // Puts one stream message into the reply case and sends DATA.
  Error SendData(const google::protobuf::Message& m);
};

using MethodFn = Error (*)(Call&);

struct MethodRow {
  std::string_view Method;
  MethodFn Run;
  MethodFn EndOfStream = nullptr;  // the end-of-stream handler (type EOF), firmware rows only
};

std::span<const MethodRow> Methods();
const MethodRow* FindMethod(std::string_view method);

}  // namespace hubwarden::cloud
