/*
 * Looks up merchants by RPC and answers from memory when the call fails. GetMch only blocks on
 * GetMchAsync, which joins overlapping lookups by merchant id in fetches_ and lets one of them run
 * fetch. A success there overwrites the entry in known_, and a failure reads it back, with mu_
 * guarding both.
 */
#include "merchant/merchant.h"

#include <mutex>

#include "base/log.h"
#include "config/entity.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "shards/runtime.h"

namespace share::merchant {

errs::Result<std::unique_ptr<Directory>> Directory::New(const config::EntityServer& cfg) {
  if (!cfg.Nacos) return std::unexpected(errs::Error::New("nacos is not configured"));
  const auto& n = *cfg.Nacos;
  auto [registry, err] = norvane::NewRegistryWithDefaultConfig(n.NamespaceID, n.IP, static_cast<uint64_t>(n.Port));
  if (err) return std::unexpected(errs::Error::New(err.Text()));
  return std::make_unique<Directory>(registry, cfg.MchSrv);
}

// service_ is declared before the method names, so it is already set when they are built from it.
Directory::Directory(std::shared_ptr<norvane::Registry> registry, std::string service)
    : client_(std::make_unique<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(std::move(registry))}))),
      service_(service.empty() ? config::kDefaultMchSrv : std::move(service)),
      get_mch_info_(service_ + ".GetMchInfo"),
      get_app_list_(service_ + ".GetAppList"),
      get_channel_list_(service_ + ".GetChannelList") {}

Directory::~Directory() { client_->Close(); }

boost::asio::awaitable<errs::Result<pb::MchInfo>> Directory::GetMchAsync(Deadline deadline, std::string mch_id) {
  auto load = [this, deadline, &mch_id] { return fetch(deadline, mch_id); };
  auto got = co_await fetches_.Do(mch_id, load);
  co_return got;
}

errs::Result<pb::MchInfo> Directory::GetMch(Deadline deadline, const std::string& mch_id) {
  return shards::Wait(GetMchAsync(deadline, mch_id));
}

boost::asio::awaitable<errs::Result<pb::MchInfo>> Directory::fetch(Deadline deadline, std::string mch_id) {
  // A caller with 40 ms left gets 40 ms, one with 2 s left gets 100 ms.
  const Deadline budget = deadline.Min(Deadline::After(kFetchBudget));
  norvane::CallContext ctx;
  ctx.deadline = budget.When();
  pb::ArgMch arg;
  arg.set_name(mch_id);
  pb::MchInfo reply;
  auto call = client_->CallAsync(ctx, get_mch_info_, arg, &reply);
  // No lock is held here, because the coroutine may be suspended for the whole budget.
  norvane::Error err = co_await std::move(call);
  if (!err) {
    auto fresh = std::make_shared<const pb::MchInfo>(reply);
    std::unique_lock l(mu_);
    known_[mch_id] = std::move(fresh);
    co_return reply;
  }
  log::Warn("RPC ERROR: " + get_mch_info_, "error", err.Text());
  {
    std::shared_lock l(mu_);
    auto it = known_.find(mch_id);
    // The old record comes back as a plain success, so the log line above is the only sign of the
    // failure.
    if (it != known_.end()) co_return *it->second;
  }
  co_return std::unexpected(errs::Wrap(errs::RPC, err.Text()));
}

}  // namespace share::merchant
