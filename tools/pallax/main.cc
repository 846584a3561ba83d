// pallax: the platform service for development and tests. A norvane server with InsertSLS,
// UpdatePromotionData and AddUserRelation that appends every call it gets as one JSON line to
// its --data file and answers status 0.
#include "proto/mch.pb.h"
#include "proto/pallax.pb.h"
#include "standin/standin.h"

namespace {

const char* kUsage =
    "usage: pallax --data FILE [--listen HOST:PORT] [--nacos HOST:PORT [--namespace ID]] [--name NAME]\n"
    "  --data FILE        append every call as a JSON line to this file\n"
    "  --listen HOST:PORT where to serve (default :9110, all interfaces)\n"
    "  --nacos HOST:PORT  register in this Nacos naming server\n"
    "  --namespace ID     Nacos namespace id (default empty: public)\n"
    "  --name NAME        service name (default pallax)\n";

// The three handlers differ in their argument type and in the name they hand to ok(), which does
// the work. The class keeps a reference to the journal, not a copy, so the journal must outlive
// it.
class Pallax {
 public:
  explicit Pallax(standin::Journal& j) : journal_(j) {}
  norvane::Error InsertSLS(const norvane::CallContext& ctx, const pb::ArgSLS& arg, pb::ReplyCommon* reply) {
    return ok("InsertSLS", ctx, arg, reply);
  }
  norvane::Error UpdatePromotionData(const norvane::CallContext& ctx, const pb::ArgPromotionUpdateData& arg,
                                     pb::ReplyCommon* reply) {
    return ok("UpdatePromotionData", ctx, arg, reply);
  }
  norvane::Error AddUserRelation(const norvane::CallContext& ctx, const pb::ArgAddUserRelation& arg,
                                 pb::ReplyCommon* reply) {
    return ok("AddUserRelation", ctx, arg, reply);
  }

 private:
  // Takes the argument as the protobuf base class, so one body serves all three request types. The
  // call is journaled before the reply is filled in. The empty return value means the RPC itself
  // succeeded, while status 0 in the reply is the service's own result; callers see both.
  norvane::Error ok(const std::string& method, const norvane::CallContext& ctx, const google::protobuf::Message& arg,
                    pb::ReplyCommon* reply) {
    journal_.Append(method, ctx, arg);
    reply->set_status(0);
    reply->set_msg("ok");
    return {};
  }
  standin::Journal& journal_;
};

}  // namespace

int main(int argc, char** argv) {
  standin::Flags f = standin::Parse(argc, argv, "pallax", kUsage, {.listen = ":9110", .name = "pallax"});
  standin::Journal journal(f.data);
  // Checked before serving starts: without its data file the service would have nowhere to record
  // calls, so it exits with 2.
  if (!journal.Ok()) {
    std::cerr << "pallax: cannot open " << f.data << "\n";
    return 2;
  }
  Pallax svc(journal);
  // The strings are the names callers ask for, separate from the C++ names, so renaming a member
  // function leaves the wire name as it is. The names written to the journal are literals in the
  // handlers and have to be kept in step by hand. Both svc and journal are locals of main and live
  // until Serve returns.
  return standin::Serve("pallax", f,
                        norvane::Methods<Pallax>(&svc, "Pallax")
                            .Add("InsertSLS", &Pallax::InsertSLS)
                            .Add("UpdatePromotionData", &Pallax::UpdatePromotionData)
                            .Add("AddUserRelation", &Pallax::AddUserRelation));
}
