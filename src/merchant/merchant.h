#pragma once
// The merchant directory: a merchant's record (award policy, HTTP signing secret) fetched from
// the merchant service over norvane, with the last record fetched kept in memory so that a
// merchant service that is down or slow does not stop requests for merchants we have seen.
//
//   auto dir = merchant::Directory::New(*cfg);                    // once, at start-up
//   auto mch = co_await (*dir)->GetMchAsync(deadline, "m001");    // at most 100 ms of the deadline
//   if (mch) use(mch->only_success());
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "proto/mch.pb.h"
#include "shards/single_flight.h"

namespace norvane {
class Client;
class Registry;
}  // namespace norvane
namespace share::config {
struct EntityServer;
}

namespace share::merchant {

// How long one fetch may take at most, whatever the caller's deadline.
inline constexpr std::chrono::milliseconds kFetchBudget{100};

class Directory {
 public:
  // The merchant-service client with a Nacos registry of its own, from `mch_srv` and `nacos`.
  // A registry that cannot be created is an error: the process cannot work without merchants.
  static errs::Result<std::unique_ptr<Directory>> New(const config::EntityServer& cfg);

  // Over any registry (tests). `service` empty means "mchsrv".
  Directory(std::shared_ptr<norvane::Registry> registry, std::string service);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The merchant's record from the merchant service, within kFetchBudget of now (or the
  // caller's deadline when that is earlier). When the service cannot answer, the last record
  // fetched for this merchant; a merchant never fetched gives errs::RPC wrapping the failure.
  // A caller that arrives while a lookup of the same merchant runs takes that lookup's outcome.
  // On a shard the call stays on it (the client's connection of that shard); elsewhere it runs
  // on the client's home shard.
  boost::asio::awaitable<errs::Result<pb::MchInfo>> GetMchAsync(Deadline deadline, std::string mch_id);
  // The same for a thread that may block (tools, tests). Not on a shard.
  errs::Result<pb::MchInfo> GetMch(Deadline deadline, const std::string& mch_id);

  // "mchsrv.GetMchInfo", or the configured service's.
  const std::string& GetMchInfoMethod() const { return get_mch_info_; }

 private:
  boost::asio::awaitable<errs::Result<pb::MchInfo>> fetch(Deadline deadline, std::string mch_id);

  // Lookups of one merchant that overlap share one call: every signed HTTP request looks its
  // merchant up, and a burst for one merchant would otherwise send the merchant service one
  // call per request, all with the same answer.
  shards::SingleFlight<errs::Result<pb::MchInfo>> fetches_;
  std::unique_ptr<norvane::Client> client_;
  std::string service_;
  std::string get_mch_info_;
  // Built with the others for the merchant service's interface; nothing calls them.
  std::string get_app_list_;
  std::string get_channel_list_;

  std::shared_mutex mu_;
  // Last record fetched per merchant, replaced whole; never expires.
  std::unordered_map<std::string, std::shared_ptr<const pb::MchInfo>> known_;
};

}  // namespace share::merchant
