#pragma once
// Where the client finds the configuration center and what it watches.
#include <string>
#include <vector>

#include "orvetta/error.h"

namespace orvetta {

struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host:port of the config service
  bool OneNamespaceMode = false;
  std::string TagName;  // "config" when empty
  bool EnableLocalCache = false;

  template <class V>
  void Fields(V& v) {
    v("AppID", R"(json:"appId,omitempty")", AppID);
    v("Cluster", R"(json:"cluster,omitempty")", Cluster);
    v("NameSpaceNames", R"(json:"namespaceNames,omitempty")", NameSpaceNames);
    v("IP", R"(json:"ip,omitempty")", IP);
    v("OneNamespaceMode", R"(json:"oneNamespaceMode,omitempty")", OneNamespaceMode);
    v("TagName", R"(json:"tagname,omitempty")", TagName);
    v("EnableLocalCache", R"(json:"enable_local_cache")", EnableLocalCache);
  }
};

inline constexpr const char* kDefaultTagName = "config";
inline constexpr const char* kSettingsFile = "orvetta.json";

// Settings from "orvetta_appid", "orvetta_cluster", "orvetta_namespaces", "orvetta_ip",
// "orvetta_tagname" and "orvetta_onenamespacemode"; "environment variable not set" when the
// app id or the address is missing.
Result<Conf> NewConfWithENV();

// Settings from a JSON file. A file that cannot be opened is also reported on standard output
// ("err:" and the error), since this runs before any logger exists.
Result<Conf> NewConf(const std::string& name);

// The settings as the JSON the settings file holds.
std::string ToJson(const Conf& conf);

}  // namespace orvetta
