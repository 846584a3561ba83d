// relation: the relation service for development and tests. A norvane server with AddFriend
// that appends every call (with its metadata, where the caller's "appid" travels) as one JSON
// line to its --data file and answers status 0.
#include "proto/mch.pb.h"
#include "standin/standin.h"

namespace {

const char* kUsage =
    "usage: relation --data FILE [--listen HOST:PORT] [--nacos HOST:PORT [--namespace ID]] [--name NAME]\n"
    "  --data FILE        append every call as a JSON line to this file\n"
    "  --listen HOST:PORT where to serve (default :9120, all interfaces)\n"
    "  --nacos HOST:PORT  register in this Nacos naming server\n"
    "  --namespace ID     Nacos namespace id (default empty: public)\n"
    "  --name NAME        service name (default imsdk_relation)\n";

class Relation {
 public:
  explicit Relation(standin::Journal& j) : journal_(j) {}
  norvane::Error AddFriend(const norvane::CallContext& ctx, const pb::UserFriend& arg, pb::ReplyCommon* reply) {
    journal_.Append("AddFriend", ctx, arg);
    reply->set_status(0);
    reply->set_msg("ok");
    return {};
  }

 private:
  standin::Journal& journal_;
};

}  // namespace

int main(int argc, char** argv) {
  standin::Flags f = standin::Parse(argc, argv, "relation", kUsage, {.listen = ":9120", .name = "imsdk_relation"});
  standin::Journal journal(f.data);
  if (!journal.Ok()) {
    std::cerr << "relation: cannot open " << f.data << "\n";
    return 2;
  }
  Relation svc(journal);
  return standin::Serve("relation", f,
                        norvane::Methods<Relation>(&svc, "Relation").Add("AddFriend", &Relation::AddFriend));
}
