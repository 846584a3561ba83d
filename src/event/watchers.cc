/*
 * Carries published configuration changes into the in-memory caches. WatchEvent starts one thread
 * per row of its subscription table; each blocks in the store's Watch and passes every event to
 * one Handlers method, which decodes the payload if needed and updates or resets a cache. The
 * threads share one Handlers object and point into the Watchers members, so Stop has to join them
 * before those members go away.
 */
#include "event/watchers.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "content/content.h"
#include "domain/domain.h"

namespace share::event {

namespace {

// The payload as text in log lines; the back office sends JSON (or a bare id), so this is
// readable in practice, and the logger escapes whatever else arrives.
std::string_view Text(const pb::Event& ev) { return ev.value(); }

void WarnUndecodable(const errs::Error& err, const pb::Event& ev) {
  log::Warn(err.Text(), "key", ev.key(), "evType", publish::TypeName(ev.type()));
}

}  // namespace

errs::Error Connect(publish::Store& store, const config::EntityRedis& redis) {
  // A negative pool size cast straight to uint64_t would wrap, -1 becoming 18446744073709551615,
  // so anything not above zero is passed as 0.
  return store.Dial({redis.Addr}, redis.Pwd,
                    {publish::MaxConn(redis.PoolSize > 0 ? static_cast<uint64_t>(redis.PoolSize) : 0),
                     publish::TimeOut(std::chrono::seconds(redis.PoolTimeout)),
                     publish::DataBase(std::to_string(redis.DB))});
}

void Handlers::OnFuncChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err) {
  if (err || !ev) return;
  log::Info("埋点配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()), "value", Text(*ev));
  auto fe = DecodeFuncEvent(ev->value());
  if (!fe) {
    WarnUndecodable(fe.error(), *ev);
    return;
  }
  // Without a conf there is no tag to update or delete, so the awards are not reloaded either.
  if (!fe->Conf) return;
  // Copied because the PUT branch moves the whole conf away; a reference would then name a
  // moved-from string.
  const std::string tag = fe->Conf->Tag;
  switch (ev->type()) {
    case pb::PUT:
      // For a merchant evicted from the cache this may first load its points from the database,
      // blocking this watcher's thread.
      t_.funcs.UpdateFunc(fe->MchID, tag, std::make_shared<const funcpoint::FuncConf>(std::move(*fe->Conf)));
      break;
    case pb::DELETE:
      t_.funcs.DeleteFunc(fe->MchID, tag);
      break;
    default:
      return;
  }
  // Runs after the cache change so that a reload can see the new points; other event types have
  // already returned.
  if (t_.reload_awards) t_.reload_awards();
}

void Handlers::OnLimitChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err) {
  if (err || !ev) return;
  log::Info("limit 配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()), "value", Text(*ev));
  auto le = DecodeLimitEvent(ev->value());
  if (!le) {
    WarnUndecodable(le.error(), *ev);
    return;
  }
  // Limits are only ever replaced: a merchant without limits cannot be served, so a removal from
  // the back office leaves the record the service has.
  if (ev->type() != pb::PUT || !le->Conf) return;
  t_.limits.UpdateLimitCache(le->MchID, std::make_shared<const limit::Limit>(std::move(*le->Conf)));
}

void Handlers::OnDomainChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err) {
  if (err || !ev) return;
  log::Info("domain 配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()), "value", Text(*ev));
  // The value is the merchant id itself, so nothing is decoded.
  t_.domains.Reset(ev->value());
}

void Handlers::OnContentChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err) {
  if (err || !ev) return;
  log::Info("内容配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()), "value", Text(*ev));
  auto ce = DecodeContentEvent(ev->value());
  if (!ce) {
    WarnUndecodable(ce.error(), *ev);
    return;
  }
  t_.catalogue.ResetContentCache(ce->MchID, ce->Tag, ce->All);
}

void Handlers::OnSpecialChannelChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err) {
  if (err || !ev) return;
  auto se = DecodeSpecialChannelEvent(ev->value());
  if (!se) {
    WarnUndecodable(se.error(), *ev);
    return;
  }
  t_.catalogue.ResetSpecialChannelCache(se->MchID);
}

Watchers::Watchers(publish::Store& store, Channels channels, Targets targets)
    : store_(store), channels_(std::move(channels)), handlers_(std::move(targets)) {}

// The jthread destructors would request a stop and join, but would not stop the store.
Watchers::~Watchers() { Stop(); }

void Watchers::WatchEvent() {
  // A non-empty vector marks the watchers as started. No lock guards it, so WatchEvent and Stop
  // must not run concurrently.
  if (!threads_.empty()) return;
  using Member = void (Handlers::*)(const std::shared_ptr<const pb::Event>&, const errs::Error&);
  struct Subscription {
    const std::string* channel;
    Member handler;
    // False only for function points, the one handler that acts on a deletion.
    bool ignore_delete;
    const char* failed;
  };
  const Subscription subscriptions[] = {
      {&channels_.Func, &Handlers::OnFuncChange, false, "watch funcTag change event failed"},
      {&channels_.Limit, &Handlers::OnLimitChange, true, "watch limit change event failed"},
      {&channels_.Domain, &Handlers::OnDomainChange, true, "watch domain change event failed"},
      {&channels_.Content, &Handlers::OnContentChange, true, "watch content change event failed"},
      {&channels_.Special, &Handlers::OnSpecialChannelChange, true, "watch special channel change event failed"},
  };
  for (const Subscription& s : subscriptions) {
    // The row is captured by value because the table dies when WatchEvent returns; its channel
    // pointer stays valid, as it refers to a member.
    threads_.emplace_back([this, s](std::stop_token st) {
      std::vector<publish::WatchOption> opts;
      if (s.ignore_delete) opts.push_back(publish::IgnoreDelete());
      try {
        auto handler = [this, h = s.handler](std::shared_ptr<const pb::Event> ev, errs::Error err) {
          (handlers_.*h)(ev, err);
        };
        if (errs::Error err = store_.Watch(st, *s.channel, handler, opts)) log::Error(s.failed, "error", err);
      } catch (const std::exception& e) {
        // A failure escaping a handler ends this watcher only; the others and the requests go on.
        log::Info(s.failed, "error", e.what());
      } catch (...) {
        log::Info(s.failed, "error", "unknown exception");
      }
    });
  }
}

void Watchers::Stop() {
  // Comes before the joins, since a thread still inside Watch would keep join waiting. Never call
  // this from a handler: its thread would be joining itself.
  store_.Stop();
  for (auto& t : threads_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace share::event
