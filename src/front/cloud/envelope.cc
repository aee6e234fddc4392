/*
 * Links each operation text to its protobuf method and its request and reply fields, then uses
 * that link to read requests and write replies without code per method. Build walks the schema's
 * services, fails on a mismatch with the two data messages, and leaves the operations sorted by
 * case number; Get keeps one such table for the process. The free functions take an Operation and
 * work through reflection, relying on the type checks Build has made.
 */
#include "front/cloud/envelope.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "schema/register.h"

namespace hubwarden::envelope {

namespace pb = google::protobuf;

const Error kErrDecode = Error::Sentinel(std::string(kDecodeErrorText));

Kind Operation::kind() const {
  if (RPC->client_streaming()) return Kind::kBidiStream;
  return RPC->server_streaming() ? Kind::kServerStream : Kind::kUnary;
}

Result<Table> Table::Build() {
  schema::BuildSchemaFiles();  // looked up by name below; built here anyway
  const auto* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* req_data = ostrelpb::CommandRequestData::descriptor();
  const pb::Descriptor* rep_data = ostrelpb::CommandReplyData::descriptor();

  Table t;
  std::map<std::string, std::string> owner;  // method name -> first service that has it
  for (auto file_name : schema::SchemaFiles()) {
    const pb::FileDescriptor* file = pool->FindFileByName(std::string(file_name));
    if (file == nullptr) return Fail(Errorf("schema file {} not in the pool", file_name));
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = file->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        const pb::MethodDescriptor* rpc = svc->method(m);
        const pb::FieldDescriptor* rq = req_data->FindFieldByName(rpc->name());
        const pb::FieldDescriptor* rp = rep_data->FindFieldByName(rpc->name());
        if (rq == nullptr && rp == nullptr) continue;  // no case (HeartbeatStart, Subscribe)
        // Cases carry no service name, so a second service with the same method would claim the
        // same case. emplace keeps the first owner, which the error then names.
        auto [it, fresh] = owner.emplace(rpc->name(), svc->name());
        if (!fresh) {
          return Fail(
              Errorf("method {} is in both {} and {}", rpc->name(), it->second, svc->name()));
        }
        // A field missing on just one side also fails here. The numbers must agree because
        // number() reads the request field alone and stands for both.
        if (rq == nullptr || rp == nullptr || rq->number() != rp->number()) {
          return Fail(Errorf("case {} differs between request and reply data", rpc->name()));
        }
        // Descriptors of one pool are unique, so comparing pointers compares types. RequestMessage
        // and SetReplyData copy between these types and depend on it.
        if (rq->message_type() != rpc->input_type() || rp->message_type() != rpc->output_type()) {
          return Fail(Errorf("case {} does not carry the types of {}/{}", rpc->name(), svc->name(),
                             rpc->name()));
        }
        if (rq->real_containing_oneof() == nullptr || rp->real_containing_oneof() == nullptr) {
          return Fail(Errorf("case {} is not in the data oneof", rpc->name()));
        }
        t.ops_.push_back(Operation{svc->name() + "/" + rpc->name(), rpc, rq, rp});
      }
    }
  }
  // The loop starts from methods, so a case without a method shows up only in the counts: 80
  // operations against 81 request cases fail here.
  if (static_cast<int>(t.ops_.size()) != req_data->field_count() ||
      req_data->field_count() != rep_data->field_count()) {
    return Fail(Errorf("{} operations for {} request and {} reply cases", t.ops_.size(),
                       req_data->field_count(), rep_data->field_count()));
  }
  // FindByNumber's binary search needs this order.
  std::sort(t.ops_.begin(), t.ops_.end(),
            [](const Operation& a, const Operation& b) { return a.number() < b.number(); });
  return t;
}

const Table& Table::Get() {
  static const Table table = [] {
    auto t = Build();
    if (!t) {
      fmt::print(stderr, "envelope table: {}\n", t.error());
      std::abort();
    }
    return std::move(*t);
  }();
  return table;
}

const Operation* Table::Find(std::string_view method) const {
  for (const auto& op : ops_) {
    if (op.Method == method) return &op;
  }
  return nullptr;
}

const Operation* Table::FindByNumber(int number) const {
  // Finds the first number not below the wanted one, then checks it: with cases 3, 5 and 9, asking
  // for 6 lands on 9 and gives nullptr.
  auto it = std::lower_bound(ops_.begin(), ops_.end(), number,
                             [](const Operation& op, int n) { return op.number() < n; });
  return it != ops_.end() && it->number() == number ? &*it : nullptr;
}

namespace {
std::unique_ptr<pb::Message> NewMessage(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}
}  // namespace

Result<std::unique_ptr<pb::Message>> DecodePayload(const Operation& op, std::string_view payload) {
  auto msg = NewMessage(op.request_type());
  if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Fail(kErrDecode);
  }
  return msg;
}

Result<std::unique_ptr<pb::Message>> RequestMessage(const Operation& op,
                                                    const ostrelpb::CommandRequest& req) {
  if (!req.payload().empty()) return DecodePayload(op, req.payload());
  auto msg = NewMessage(op.request_type());
  const auto* refl = req.data().GetReflection();
  // If the data holds another operation's case, this is false and the result is an empty message,
  // not an error.
  if (refl->HasField(req.data(), op.RequestCase)) {
    msg->CopyFrom(refl->GetMessage(req.data(), op.RequestCase));
  }
  return msg;
}

Error SetReplyData(const Operation& op, const pb::Message& result,
                   ostrelpb::CommandReplyData& out) {
  // CopyFrom needs equal types, so a wrong message is turned into an error before it gets there.
  if (result.GetDescriptor() != op.reply_type()) {
    return Errorf("reply of {} must be {}, not {}", op.Method, op.reply_type()->full_name(),
                  result.GetDescriptor()->full_name());
  }
  // MutableMessage switches the oneof to this case and drops whatever case was set before.
  out.GetReflection()->MutableMessage(&out, op.ReplyCase)->CopyFrom(result);
  return {};
}

}  // namespace hubwarden::envelope
