/*
 * Describes the service's settings as plain value records that are filled by a visitor. Each
 * record's Fields template hands the visitor a member's name, its tag string and a reference to
 * the member, so a single listing drives the decoding. Decoding starts at EntityConf, goes into
 * EntityServer and from there into the nested sections. Optional sections keep "absent" apart from
 * "present with defaults", while plain members simply stay empty or zero. The records neither lock
 * nor check anything; Validate and Holder do that for a finished document.
 */
#pragma once
// The service configuration: the YAML document of the namespace "server.yaml". Each record
// lists its fields once (name and tags); the configuration-center client decodes by the tag
// named in "orvetta_tagname", which deployments set to yaml.
#include <optional>
#include <string>
#include <vector>

namespace share::config {

// The same text is written out in the tag of EntityConf::Server, so the two have to change
// together.
inline constexpr const char* kNamespace = "server.yaml";
// Decoding does not put these fallbacks into the records, whose strings start empty. Readers
// substitute them: GetMchSrvName answers "mchsrv" when mch_srv is empty.
inline constexpr const char* kDefaultMchSrv = "mchsrv";
inline constexpr const char* kDefaultFuncEvent = "sharev2:event:@FuncChange";
inline constexpr const char* kDefaultLimitEvent = "sharev2:event:@LimitChange";
inline constexpr const char* kDefaultRelationSrv = "imsdk_relation";

// Holds the password as written in the document, so diagnostics should go through RedactedJson
// rather than print the record.
struct EntityMysql {
  std::string Addr;
  std::string UserName;
  std::string Password;
  std::vector<std::string> Db;
  int MaxOpen = 0;
  int MaxIdle = 0;
  // The visitor gets members by mutable reference, which lets it write them; a const record
  // therefore cannot be visited. A member added without a line here keeps its default whatever the
  // document says.
  template <class V>
  void Fields(V& v) {
    v("Addr", R"(yaml:"addr")", Addr);
    v("UserName", R"(yaml:"user")", UserName);
    v("Password", R"(yaml:"password")", Password);
    v("Db", R"(yaml:"db")", Db);
    v("MaxOpen", R"(yaml:"max_open")", MaxOpen);
    v("MaxIdle", R"(yaml:"max_idle")", MaxIdle);
  }
};

// Serves two sections of the document, redis and award_redis.
struct EntityRedis {
  std::string Addr;
  std::string Pwd;
  // A missing db key and an explicit 0 look the same after decoding.
  int DB = 0;
  int PoolSize = 0;
  int PoolTimeout = 0;  // seconds
  template <class V>
  void Fields(V& v) {
    v("Addr", R"(yaml:"addr")", Addr);
    v("Pwd", R"(yaml:"password")", Pwd);
    v("DB", R"(yaml:"db")", DB);
    v("PoolSize", R"(yaml:"pool_size")", PoolSize);
    v("PoolTimeout", R"(yaml:"pool_timeout")", PoolTimeout);
  }
};

struct EntityOss {
  std::string Endpoint;
  std::string AccessKey;
  std::string AccessSecret;
  std::string Bucket;
  std::string Domain;
  std::string Scheme;
  template <class V>
  void Fields(V& v) {
    v("Endpoint", R"(yaml:"endpoint" json:"endpoint")", Endpoint);
    // The json name "-" marks the two credentials as left out of JSON, in line with ToJson; a new
    // secret here needs the same tag.
    v("AccessKey", R"(yaml:"access_key" json:"-")", AccessKey);
    v("AccessSecret", R"(yaml:"access_secret" json:"-")", AccessSecret);
    v("Bucket", R"(yaml:"bucket" json:"bucket")", Bucket);
    v("Domain", R"(yaml:"domain" json:"domain")", Domain);
    v("Scheme", R"(yaml:"scheme" json:"scheme")", Scheme);
  }
};

struct EntityNacos {
  std::string NamespaceID;
  std::string IP;
  int Port = 0;
  template <class V>
  void Fields(V& v) {
    v("NamespaceID", R"(yaml:"namespace_id")", NamespaceID);
    v("IP", R"(yaml:"ip")", IP);
    v("Port", R"(yaml:"port")", Port);
  }
};

struct EntityLog {
  std::string File;   // empty: standard output
  std::string Level;  // empty: info
  template <class V>
  void Fields(V& v) {
    v("File", R"(yaml:"file")", File);
    v("Level", R"(yaml:"level")", Level);
  }
};

// GetKeys fills in the two event channels when they are empty; ResolveImgQueue has no default
// among the constants above.
struct EntityKeys {
  std::string FuncEvent;
  std::string LimitEvent;
  std::string ResolveImgQueue;
  template <class V>
  void Fields(V& v) {
    v("FuncEvent", R"(yaml:"func_event")", FuncEvent);
    v("LimitEvent", R"(yaml:"limit_event")", LimitEvent);
    v("ResolveImgQueue", R"(yaml:"resolve_img_queue")", ResolveImgQueue);
  }
};

struct EntityPropServer {
  std::string Addr;
  // Address() does not treat 0 specially: Addr "prop" without a port gives "prop:0".
  int Port = 0;
  int TimeOut = 0;
  // host:port, the way the prop-server client dials it.
  std::string Address() const { return Addr + ":" + std::to_string(Port); }
  template <class V>
  void Fields(V& v) {
    v("Addr", R"(yaml:"addr")", Addr);
    v("Port", R"(yaml:"port")", Port);
    v("TimeOut", R"(yaml:"timeout")", TimeOut);
  }
};

struct EntityKafka {
  std::vector<std::string> Brokers;
  std::string TopicStatistics;
  template <class V>
  void Fields(V& v) {
    v("Brokers", R"(yaml:"brokers")", Brokers);
    v("TopicStatistics", R"(yaml:"topic_statistics")", TopicStatistics);
  }
};

// When the section is absent, RelationSrvName falls back to "imsdk_relation" and RelationAppID is
// empty.
struct EntityIMSdk {
  std::string SrvName;
  std::string APPId;
  template <class V>
  void Fields(V& v) {
    v("SrvName", R"(yaml:"srv_name")", SrvName);
    v("APPId", R"(yaml:"app_id")", APPId);
  }
};

struct EntityServer {
  std::string RunMode;
  std::string Name;
  int Brand = 0;
  int RPCPort = 0;
  int HTTPPort = 0;
  int BMSPort = 0;
  std::string MchSrv;
  std::string AwardsSrv;
  std::string UCDomain;
  // Validate requires mysql, redis, award_redis, nacos and log. The other optional sections can be
  // missing from a document in force, so test them before dereferencing.
  std::optional<EntityMysql> Mysql;
  std::optional<EntityRedis> Redis;
  std::optional<EntityRedis> AwardRedis;
  std::optional<EntityOss> Oss;
  std::optional<EntityNacos> Nacos;
  std::optional<EntityLog> Log;
  // Not optional: a document without keys gives three empty strings, not an absent section.
  EntityKeys Keys;
  std::optional<EntityPropServer> PropServer;
  std::optional<EntityKafka> KafKa;
  std::optional<EntityIMSdk> IMSdk;

  template <class V>
  void Fields(V& v) {
    v("RunMode", R"(yaml:"runmode")", RunMode);
    v("Name", R"(yaml:"name")", Name);
    v("Brand", R"(yaml:"brand")", Brand);
    v("RPCPort", R"(yaml:"rpc_port")", RPCPort);
    v("HTTPPort", R"(yaml:"http_port")", HTTPPort);
    v("BMSPort", R"(yaml:"bms_port")", BMSPort);
    v("MchSrv", R"(yaml:"mch_srv")", MchSrv);
    v("AwardsSrv", R"(yaml:"awards_srv")", AwardsSrv);
    v("UCDomain", R"(yaml:"uc_domain")", UCDomain);
    v("Mysql", R"(yaml:"mysql")", Mysql);
    v("Redis", R"(yaml:"redis")", Redis);
    v("AwardRedis", R"(yaml:"award_redis")", AwardRedis);
    v("Oss", R"(yaml:"oss")", Oss);
    v("Nacos", R"(yaml:"nacos")", Nacos);
    v("Log", R"(yaml:"log")", Log);
    v("Keys", R"(yaml:"keys")", Keys);
    v("PropServer", R"(yaml:"prop_server")", PropServer);
    v("KafKa", R"(yaml:"kafka")", KafKa);
    v("IMSdk", R"(yaml:"imsdk")", IMSdk);
  }
};

// The decoding root: the document arrives as the member "server.yaml" of the namespace map.
struct EntityConf {
  // Stays empty when the namespace map has no such member, which differs from a section whose
  // values are all defaults.
  std::optional<EntityServer> Server;
  template <class V>
  void Fields(V& v) {
    // The dot belongs to the key: this is one member name, not a path of two.
    v("Server", R"(yaml:"server.yaml")", Server);
  }
};

}  // namespace share::config
