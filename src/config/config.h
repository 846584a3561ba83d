#pragma once
// The process-wide configuration holder, its readers, and the loading of "server.yaml" from the
// configuration center.
//
// At start-up, main calls Load(): it starts the configuration-center client from the
// environment (or orvetta.json), decodes "server.yaml", checks it, applies it (which builds the
// logger) and subscribes to later versions. Keep the returned client alive until exit; its
// destructor stops the poller.
//
//   auto client = share::config::Load();
//   if (!client) { std::printf("%s\n", client.error().Text().c_str()); return 1; }
//
// Readers return copies of the current values: a reader never sees half a document, and a
// value it returned stays valid whatever the configuration center does next.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errs.h"
#include "config/entity.h"

namespace orvetta {
class Client;
struct Options;
}  // namespace orvetta

namespace share::config {

class Holder {
 public:
  // The current document; null before the first apply.
  std::shared_ptr<const EntityServer> Current() const { return current_.load(); }

  // Checks the document and makes it current. The first apply builds the logger from
  // `log.file` and `log.level` ("init log failed: ..." when it cannot); later ones change only
  // the level. A refused document (missing section, unknown level) changes nothing.
  errs::Error Apply(std::shared_ptr<const EntityServer> next);

  // Decodes the client's cache and applies it. Start-up and the change callback both come
  // through here, one at a time, so an older decode can never be applied over a newer one.
  errs::Error Refresh(const orvetta::Client& client);

 private:
  std::atomic<std::shared_ptr<const EntityServer>> current_;
  std::mutex refresh_mu_;
  std::mutex apply_mu_;  // one writer at a time
  bool applied_ = false;
};

// The process-wide holder that the readers below read.
Holder& Global();

// No error when `s` can run the service: the sections mysql, redis, award_redis, nacos and log
// are present and log.level names a level.
errs::Error Validate(const EntityServer& s);

// Decodes the client's current cache into a document ("server.yaml" with the client's tag
// name and one-namespace mode). Content that does not parse is an error.
errs::Result<std::shared_ptr<const EntityServer>> Decode(const orvetta::Client& client);

// Decodes YAML text as the namespace "server.yaml" would be, with the given tag name.
errs::Result<std::shared_ptr<const EntityServer>> DecodeYaml(std::string_view yaml, std::string_view tag_name = "yaml");

// The change callback: decodes the client's cache and applies it; on failure prints
// "fail to update cfg,err <error>" and keeps the configuration in force.
void OnChange(Holder& holder, const orvetta::Client& client);

// First load and subscription, for main. The error is what start-up prints before exit 1.
errs::Result<std::unique_ptr<orvetta::Client>> Load(Holder& holder = Global());
errs::Result<std::unique_ptr<orvetta::Client>> Load(Holder& holder, const orvetta::Options& options);

// The document as JSON for diagnostics: passwords are masked and the storage keys left out.
std::string RedactedJson(const EntityServer& s);
// The storage section as JSON: never holds access_key or access_secret.
std::string ToJson(const EntityOss& oss);

// Readers of the global holder; each reads the holder once, at the call.
EntityMysql GetMysql();
EntityRedis GetRedis();
EntityRedis GetAwardRedisConf();
EntityNacos GetNacos();
EntityKeys GetKeys();  // empty channel names replaced by their defaults
std::optional<EntityPropServer> GetPropServer();
std::optional<EntityKafka> GetKafka();
std::optional<EntityIMSdk> GetIMSdk();
std::string GetMchSrvName();  // "mchsrv" when empty
std::string GetName();
int GetRPCPort();
int HTTPPort();
std::string RunMode();
int GetBrand();

// The relation service: imsdk.srv_name, else "imsdk_relation"; its app id, empty without imsdk.
std::string RelationSrvName();
std::string RelationAppID();

}  // namespace share::config
