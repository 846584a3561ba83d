/*
 * Reads the client's settings from environment variables or a JSON file and turns them back into
 * JSON. The file reader parses into a Node and lets a Decoder with tag name "json" fill the Conf,
 * so its keys come from the tags in Conf::Fields. ToJson spells the same keys by hand, so a
 * renamed key has to change in both places.
 */
#include "orvetta/conf.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orvetta/decode.h"

namespace orvetta {
namespace {

// An unset variable gives a null pointer, which must not reach std::string; callers see it as
// empty text.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<Conf> NewConfWithENV() {
  Conf c;
  c.AppID = Env("orvetta_appid");
  c.IP = Env("orvetta_ip");
  if (c.AppID.empty() || c.IP.empty()) return Fail("environment variable not set");
  c.Cluster = Env("orvetta_cluster");
  if (c.Cluster.empty()) c.Cluster = "default";
  std::string names = Env("orvetta_namespaces");
  size_t start = 0;
  // With "a,b" the items start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    // An empty item (an unset variable, a trailing comma) names no namespace.
    if (comma > start) c.NameSpaceNames.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  c.TagName = Env("orvetta_tagname");
  std::string one = Env("orvetta_onenamespacemode");
  c.OneNamespaceMode = one == "1" || one == "yes";
  return c;
}

Result<Conf> NewConf(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::string err = "open " + name + ": " + std::strerror(errno);
    std::printf("err: %s\n", err.c_str());
    std::fflush(stdout);
    return Fail(err);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto node = ParseJson(ss.str());
  if (!node) return std::unexpected(node.error().Wrap(name));
  // A file holding just null passes and yields the default settings, because the decoder leaves
  // fields alone on null.
  if (!node->IsNull() && node->kind() != Node::Kind::Map) return Fail(name + ": settings are not a JSON object");
  Conf c;
  Decoder d("json");
  if (Error e = d.Decode(*node, c); e) return std::unexpected(e.Wrap(name));
  return c;
}

std::string ToJson(const Conf& c) {
  boost::json::object o;
  if (!c.AppID.empty()) o["appId"] = c.AppID;
  if (!c.Cluster.empty()) o["cluster"] = c.Cluster;
  if (!c.NameSpaceNames.empty()) {
    boost::json::array a;
    for (const auto& n : c.NameSpaceNames) a.emplace_back(n);
    o["namespaceNames"] = std::move(a);
  }
  if (!c.IP.empty()) o["ip"] = c.IP;
  if (c.OneNamespaceMode) o["oneNamespaceMode"] = true;
  if (!c.TagName.empty()) o["tagname"] = c.TagName;
  // Written even when false, as its tag has no omitempty.
  o["enable_local_cache"] = c.EnableLocalCache;
  return boost::json::serialize(o);
}

}  // namespace orvetta
