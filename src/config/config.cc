/*
 * Turns the configuration document held by the orvetta client into a shared, read-only snapshot
 * and answers the program's questions from it. Load starts the client, subscribes to changes and
 * makes the first Refresh; later change events take the same path through Decode and Apply. Apply
 * stores a snapshot only after its checks pass, so a rejected document leaves the previous one in
 * force. The getters at the end read the current snapshot and return copies, falling back to
 * defaults or empty values when it or a section is absent.
 */
#include "config/config.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>

#include "base/log.h"
#include "orvetta/client.h"
#include "orvetta/log.h"

namespace share::config {
namespace {

// Takes conf by value so that the decoded server can be moved into the snapshot. Being const from
// then on, its fields can be read from several threads without a lock.
errs::Result<std::shared_ptr<const EntityServer>> FromConf(EntityConf conf, std::string_view tag_name) {
  // Decoding can succeed and still leave Server empty, so that case gets an error of its own here,
  // naming the tag that was used.
  if (!conf.Server) {
    return errs::Unexpected(errs::Error::New(
        std::string(kNamespace) + ": no configuration decoded (the namespace is absent or empty, or its keys are "
        "not matched by the tag name \"" + std::string(tag_name) +
        "\": set orvetta_tagname=yaml); missing required section(s): mysql, redis, award_redis, nacos, log"));
  }
  return std::make_shared<const EntityServer>(std::move(*conf.Server));
}

// Converts the client library's error into the program's own type, with the namespace in front to
// show which document failed.
errs::Error Decoded(const orvetta::Error& e) { return errs::Error::New("decode " + std::string(kNamespace) + ": " + e.Message()); }

// Forwards the client library's messages to the service's logger at the matching level. The text
// goes to the plain functions rather than the printf-style ones, so a percent sign in it is not
// taken as a format.
void RouteClientLog() {
  orvetta::SetLogSink([](orvetta::LogLevel level, std::string_view message) {
    std::string text = "orvetta: " + std::string(message);
    switch (level) {
      case orvetta::LogLevel::Debug: log::Debug(text); break;
      case orvetta::LogLevel::Info: log::Info(text); break;
      case orvetta::LogLevel::Warn: log::Warn(text); break;
      case orvetta::LogLevel::Error: log::Error(text); break;
    }
  });
}

// The mask has a fixed length, so it does not reveal the secret's; an empty secret stays empty,
// which shows that none was configured.
std::string Mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

boost::json::array Strings(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

boost::json::object Redis(const EntityRedis& r) {
  return {{"addr", r.Addr}, {"password", Mask(r.Pwd)}, {"db", r.DB}, {"pool_size", r.PoolSize},
          {"pool_timeout", r.PoolTimeout}};
}

boost::json::object Oss(const EntityOss& o) {
  return {{"endpoint", o.Endpoint}, {"bucket", o.Bucket}, {"domain", o.Domain}, {"scheme", o.Scheme}};
}

// The returned pointer shares ownership, so the snapshot outlives a replacement made while a
// getter reads it. Each getter calls this once, so that its test and its read see the same
// document. The result can be null.
std::shared_ptr<const EntityServer> Cur() { return Global().Current(); }

}  // namespace

Holder& Global() {
  static Holder holder;
  return holder;
}

namespace {
// The sections without which the service cannot run.
errs::Error ValidateSections(const EntityServer& s) {
  std::string missing;
  // Collects the missing keys instead of stopping at the first: a document without redis and log
  // ends in "redis, log".
  auto need = [&](bool present, const char* key) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  need(s.Mysql.has_value(), "mysql");
  need(s.Redis.has_value(), "redis");
  need(s.AwardRedis.has_value(), "award_redis");
  need(s.Nacos.has_value(), "nacos");
  need(s.Log.has_value(), "log");
  if (!missing.empty()) {
    return errs::Error::New(std::string(kNamespace) + ": missing required section(s): " + missing);
  }
  return {};
}
}  // namespace

errs::Error Validate(const EntityServer& s) {
  // The sections come first because the level check below dereferences s.Log, which is known to be
  // present only after this passes.
  if (errs::Error e = ValidateSections(s)) return e;
  if (auto level = log::ParseLevel(s.Log->Level); !level) {
    return errs::Wrap(level.error(), std::string(kNamespace) + ": log.level");
  }
  return {};
}

errs::Error Holder::Apply(std::shared_ptr<const EntityServer> next) {
  if (!next) return errs::Error::New(std::string(kNamespace) + ": no configuration");
  // Covers the checks, the logger change and the store, so that two calls cannot mix the level of
  // one document with the snapshot of another.
  std::lock_guard lock(apply_mu_);
  if (!applied_) {
    // At start-up a level the logger cannot take is the logger's failure, said as such
    // ("init log failed: unrecognized level ..."), so its check is left to log::Init.
    if (errs::Error e = ValidateSections(*next)) return e;
    // If this fails, applied_ stays false and nothing is stored, so the next call goes through the
    // start-up branch again.
    if (errs::Error e = log::Init(next->Log->File, next->Log->Level)) return errs::Wrap(e, "init log failed");
    applied_ = true;
  } else {
    // Validate has already parsed the level, which is why the result of ParseLevel can be
    // dereferenced below without a test.
    if (errs::Error e = Validate(*next)) return e;
    // The output stays where it was first opened; only the level follows the document.
    log::SetLevel(*log::ParseLevel(next->Log->Level));
  }
  current_.store(std::move(next));
  return {};
}

errs::Error Holder::Refresh(const orvetta::Client& client) {
  // Held across both decode and apply. Otherwise one thread could decode an older document, be
  // overtaken by another, and then store the old one over the new. Apply takes apply_mu_ inside
  // this lock, so code holding apply_mu_ must not call Refresh.
  std::lock_guard lock(refresh_mu_);
  auto next = Decode(client);
  if (!next) return next.error();
  return Apply(std::move(*next));
}

errs::Result<std::shared_ptr<const EntityServer>> Decode(const orvetta::Client& client) {
  EntityConf conf;
  if (orvetta::Error e = client.Unmarshal(conf)) return errs::Unexpected(Decoded(e));
  return FromConf(std::move(conf), client.conf().TagName);
}

errs::Result<std::shared_ptr<const EntityServer>> DecodeYaml(std::string_view yaml, std::string_view tag_name) {
  orvetta::NamespaceCache cache;
  // A cache with a single entry, built by hand, sends the text through the library's decoder and
  // FromConf without needing a running client.
  cache[kNamespace]["content"] = std::string(yaml);
  EntityConf conf;
  if (orvetta::Error e = orvetta::Decode(cache, false, tag_name, conf)) return errs::Unexpected(Decoded(e));
  return FromConf(std::move(conf), tag_name);
}

// Handles a change event. A failed refresh is only reported, and the service goes on with the
// snapshot it had.
void OnChange(Holder& holder, const orvetta::Client& client) {
  if (errs::Error e = holder.Refresh(client)) {
    std::printf("fail to update cfg,err %s\n", e.Text().c_str());
    // Standard output is usually block-buffered when it is not a terminal; the flush makes the
    // line appear at once.
    std::fflush(stdout);
    log::Error("fail to update cfg", "error", e);
    return;
  }
  // At debug level so that an operator who turns debug on sees the switch take effect.
  log::Debug("configuration updated", "namespace", kNamespace);
}

errs::Result<std::unique_ptr<orvetta::Client>> Load(Holder& holder) { return Load(holder, orvetta::Options{}); }

errs::Result<std::unique_ptr<orvetta::Client>> Load(Holder& holder, const orvetta::Options& options) {
  auto client = orvetta::Start(options);
  if (!client) return errs::Unexpected(errs::Error::New(client.error().Message()));
  // The client object stays at this address when its unique_ptr is moved to the caller, so the
  // callback may keep the raw pointer. It also keeps a reference to holder, which must therefore
  // live as long as change events can arrive.
  orvetta::Client* c = client->get();
  // Subscribe before the first decode, so that no version published in between is missed;
  // Refresh keeps the two paths in order.
  c->OnConfigChange([&holder, c](const orvetta::ChangeEvent&) { OnChange(holder, *c); });
  // On failure the client is destroyed on return and the caller receives just the error.
  if (errs::Error e = holder.Refresh(*c)) return errs::Unexpected(e);
  // Comes after Refresh because the first successful Apply is what initialises the logger that the
  // sink writes to.
  RouteClientLog();
  return std::move(*client);
}

std::string ToJson(const EntityOss& oss) { return boost::json::serialize(Oss(oss)); }

// Optional sections that are absent are left out rather than written as null. The MySQL and Redis
// passwords pass through Mask, and a secret added to this output needs the same treatment.
std::string RedactedJson(const EntityServer& s) {
  boost::json::object o{{"runmode", s.RunMode}, {"name", s.Name},         {"brand", s.Brand},
                        {"rpc_port", s.RPCPort}, {"http_port", s.HTTPPort}, {"bms_port", s.BMSPort},
                        {"mch_srv", s.MchSrv},   {"awards_srv", s.AwardsSrv}, {"uc_domain", s.UCDomain}};
  if (s.Mysql) {
    o["mysql"] = boost::json::object{{"addr", s.Mysql->Addr},         {"user", s.Mysql->UserName},
                                     {"password", Mask(s.Mysql->Password)}, {"db", Strings(s.Mysql->Db)},
                                     {"max_open", s.Mysql->MaxOpen},  {"max_idle", s.Mysql->MaxIdle}};
  }
  if (s.Redis) o["redis"] = Redis(*s.Redis);
  if (s.AwardRedis) o["award_redis"] = Redis(*s.AwardRedis);
  if (s.Oss) o["oss"] = Oss(*s.Oss);
  if (s.Nacos) {
    o["nacos"] = boost::json::object{{"namespace_id", s.Nacos->NamespaceID}, {"ip", s.Nacos->IP}, {"port", s.Nacos->Port}};
  }
  if (s.Log) o["log"] = boost::json::object{{"file", s.Log->File}, {"level", s.Log->Level}};
  // Shows the keys as the document gives them, so one that is empty here may still have a default
  // in GetKeys.
  o["keys"] = boost::json::object{{"func_event", s.Keys.FuncEvent},
                                  {"limit_event", s.Keys.LimitEvent},
                                  {"resolve_img_queue", s.Keys.ResolveImgQueue}};
  if (s.PropServer) {
    o["prop_server"] =
        boost::json::object{{"addr", s.PropServer->Addr}, {"port", s.PropServer->Port}, {"timeout", s.PropServer->TimeOut}};
  }
  if (s.KafKa) {
    o["kafka"] = boost::json::object{{"brokers", Strings(s.KafKa->Brokers)}, {"topic_statistics", s.KafKa->TopicStatistics}};
  }
  if (s.IMSdk) o["imsdk"] = boost::json::object{{"srv_name", s.IMSdk->SrvName}, {"app_id", s.IMSdk->APPId}};
  return boost::json::serialize(o);
}

// An absent section and an absent snapshot both give a default-constructed value, so the caller
// cannot tell them apart.
EntityMysql GetMysql() {
  auto s = Cur();
  return s && s->Mysql ? *s->Mysql : EntityMysql{};
}
EntityRedis GetRedis() {
  auto s = Cur();
  return s && s->Redis ? *s->Redis : EntityRedis{};
}
EntityRedis GetAwardRedisConf() {
  auto s = Cur();
  return s && s->AwardRedis ? *s->AwardRedis : EntityRedis{};
}
EntityNacos GetNacos() {
  auto s = Cur();
  return s && s->Nacos ? *s->Nacos : EntityNacos{};
}
EntityKeys GetKeys() {
  auto s = Cur();
  EntityKeys k = s ? s->Keys : EntityKeys{};
  // Defaults apply field by field: a document that sets just LimitEvent keeps it and gets the
  // default FuncEvent. ResolveImgQueue has no default and may be empty.
  if (k.FuncEvent.empty()) k.FuncEvent = kDefaultFuncEvent;
  if (k.LimitEvent.empty()) k.LimitEvent = kDefaultLimitEvent;
  return k;
}
std::optional<EntityPropServer> GetPropServer() {
  auto s = Cur();
  return s ? s->PropServer : std::nullopt;
}
std::optional<EntityKafka> GetKafka() {
  auto s = Cur();
  return s ? s->KafKa : std::nullopt;
}
std::optional<EntityIMSdk> GetIMSdk() {
  auto s = Cur();
  return s ? s->IMSdk : std::nullopt;
}
std::string GetMchSrvName() {
  auto s = Cur();
  // An empty name counts as unset, so the default covers both a missing snapshot and a blank
  // field.
  return s && !s->MchSrv.empty() ? s->MchSrv : std::string(kDefaultMchSrv);
}
std::string GetName() {
  auto s = Cur();
  return s ? s->Name : std::string();
}
int GetRPCPort() {
  auto s = Cur();
  // Without a snapshot the port reads as 0, so the configuration has to be loaded before a
  // listener relies on it.
  return s ? s->RPCPort : 0;
}
int HTTPPort() {
  auto s = Cur();
  return s ? s->HTTPPort : 0;
}
std::string RunMode() {
  auto s = Cur();
  return s ? s->RunMode : std::string();
}
int GetBrand() {
  auto s = Cur();
  return s ? s->Brand : 0;
}
std::string RelationSrvName() {
  auto s = Cur();
  // The tests run in this order because each one makes the next dereference valid; failing any of
  // them gives the default name.
  return s && s->IMSdk && !s->IMSdk->SrvName.empty() ? s->IMSdk->SrvName : std::string(kDefaultRelationSrv);
}
std::string RelationAppID() {
  auto s = Cur();
  // Unlike the service name, the id has no default, so callers must expect an empty string.
  return s && s->IMSdk ? s->IMSdk->APPId : std::string();
}

}  // namespace share::config
