// The cloud command envelope, read from the schema's descriptors.
//
// A CommandRequest names its operation as "Service/Method" ("Switch/SwitchOn",
// "FirmwareService/FirmwareUpdate"); CommandRequestData and CommandReplyData hold one
// case per operation, named like the method, whose types are the method's request and
// response (for a stream, the stream's message). This table maps the method text to
// those cases and types. It does not run anything: executing a command is the cloud
// link's job.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrelpb/pubsub.pb.h"

namespace hubwarden::envelope {

// The one text the project reports for a message that does not decode. The protobuf C++
// runtime tells only that parsing failed, so every decoder of outside bytes (the
// envelope's payload, the cloud link's messages) reports this same text.
inline constexpr std::string_view kDecodeErrorText = "proto: cannot parse invalid wire-format data";

// Sentinel for a payload that does not decode; its message is kDecodeErrorText.
extern const Error kErrDecode;

enum class Kind {
  kUnary,         // one request, one response
  kServerStream,  // one request, a stream of responses
  kBidiStream,    // both sides stream (the firmware uploads)
};

struct Operation {
  std::string Method;                                    // "Service/Method"
  const google::protobuf::MethodDescriptor* RPC;         // the schema's method
  const google::protobuf::FieldDescriptor* RequestCase;  // field of CommandRequestData
  const google::protobuf::FieldDescriptor* ReplyCase;    // field of CommandReplyData

  int number() const { return RequestCase->number(); }
  const google::protobuf::Descriptor* request_type() const { return RPC->input_type(); }
  const google::protobuf::Descriptor* reply_type() const { return RPC->output_type(); }
  Kind kind() const;
};

class Table {
 public:
  // Builds the table from the generated pool: every method of every API service whose
  // name is a case of CommandRequestData. Fails when the two data messages and the
  // services disagree (a case without a method, a type that differs from the method's,
  // a method name used by two services).
  static Result<Table> Build();

  // The table of the generated pool, built on first use. The schema is fixed at build
  // time and tested, so a failure here is a broken build and aborts.
  static const Table& Get();

  // The operation of a method text, compared whole and case-sensitively; nullptr for an
  // unknown one ("/ostrelpb.Switch/SwitchOn", "switch/switchon", "Reports/Subscribe").
  const Operation* Find(std::string_view method) const;
  // The operation of a case number of CommandRequestData / CommandReplyData.
  const Operation* FindByNumber(int number) const;
  // Every operation, in case-number order.
  std::span<const Operation> operations() const { return ops_; }

 private:
  std::vector<Operation> ops_;
};

// Decodes `payload` as the operation's request message. A payload that does not decode
// gives kErrDecode.
Result<std::unique_ptr<google::protobuf::Message>> DecodePayload(const Operation& op,
                                                                 std::string_view payload);

// The request message that `req` carries for `op`: its payload decoded when the payload
// is not empty (which replaces the data case), else a copy of the data case's message,
// else an empty request message.
Result<std::unique_ptr<google::protobuf::Message>> RequestMessage(
    const Operation& op, const ostrelpb::CommandRequest& req);

// Puts `result` (which must be of the operation's reply type) into its case of `out`.
Error SetReplyData(const Operation& op, const google::protobuf::Message& result,
                   ostrelpb::CommandReplyData& out);

}  // namespace hubwarden::envelope
