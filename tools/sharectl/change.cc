/*
 * Builds the change events that tell running services about new configuration, and publishes them.
 * The builders do no I/O: each returns a Change holding channel, type, payload and a label for the
 * operator, or an error. Function points and limits are decoded as a check, parsed again as plain
 * JSON for the payload, and the finished payload is decoded once more. Sending needs a store that
 * DialStore has connected, which PublishChange then uses.
 */
#include "change.h"

#include <cstdlib>
#include <iostream>

#include <boost/json.hpp>

#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "publish/publish.h"

namespace sharectl {

namespace errs = share::errs;
namespace json = boost::json;

namespace {

// The operator's document as a JSON object, so that it travels inside the event as written.
errs::Result<json::object> Object(const std::string& doc) {
  // Passing an error code makes the parser report bad JSON there instead of throwing, so it comes
  // back as an ordinary error result.
  boost::system::error_code ec;
  json::value v = json::parse(doc, ec);
  if (ec) return errs::Unexpected(errs::Error::New("json: " + ec.message()));
  if (!v.is_object()) return errs::Unexpected(errs::Error::New("json: the document is not an object"));
  return std::move(v.as_object());
}

pb::EvType Type(bool remove) { return remove ? pb::DELETE : pb::PUT; }

}  // namespace

// On a removal doc is the bare tag: "m001" and "m-revive" give
// {"mch_id":"m001","conf":{"tag":"m-revive"}}. Otherwise doc is the full document, and the decoded
// form serves just to validate it and to supply the tag.
errs::Result<Change> FuncChange(const std::string& channel, bool remove, const std::string& mchID,
                                const std::string& doc) {
  json::object payload{{"mch_id", mchID}};
  std::string tag;
  if (remove) {
    tag = doc;
    payload["conf"] = json::object{{"tag", tag}};
  } else {
    auto conf = share::funcpoint::Decode(doc);
    if (!conf) return errs::Unexpected(conf.error());
    tag = conf->Tag;
    auto obj = Object(doc);
    if (!obj) return errs::Unexpected(obj.error());
    payload["conf"] = std::move(*obj);
  }
  // Covers both branches: an empty tag given for a removal and a document that names none.
  if (tag.empty()) return errs::Unexpected(errs::Error::New("the function point has no tag"));
  Change c{channel, Type(remove), json::serialize(payload), "function point " + mchID + "/" + tag};
  // The payload as the watcher will read it.
  if (auto ev = share::event::DecodeFuncEvent(c.value); !ev) return errs::Unexpected(ev.error());
  return c;
}

errs::Result<Change> LimitChange(const std::string& channel, bool remove, const std::string& mchID,
                                 const std::string& doc) {
  json::object payload{{"mch_id", mchID}};
  // Skipped only for a removal without a document, whose payload is then the merchant id alone. A
  // removal that does bring one has it checked like a new one.
  if (!doc.empty() || !remove) {
    auto lim = share::limit::Decode(doc);
    if (!lim) return errs::Unexpected(lim.error());
    auto obj = Object(doc);
    if (!obj) return errs::Unexpected(obj.error());
    payload["conf"] = std::move(*obj);
  }
  Change c{channel, Type(remove), json::serialize(payload), "limits of " + mchID};
  if (auto ev = share::event::DecodeLimitEvent(c.value); !ev) return errs::Unexpected(ev.error());
  return c;
}

errs::Result<Change> DomainChange(bool remove, const std::string& mchID) {
  // The domain channel carries the bare merchant id, not JSON.
  return Change{std::string(share::event::kDomainChannel), Type(remove), mchID, "landing domains of " + mchID};
}

errs::Result<Change> ContentChange(bool remove, const std::string& mchID, const std::string& tag, bool all) {
  share::event::ContentEvent ev{mchID, tag, all};
  auto value = share::event::Encode(ev);
  if (!value) return errs::Unexpected(value.error());
  // The tag and the all flag both travel in the event; the label shows the tag only when all is
  // false.
  return Change{std::string(share::event::kContentChannel), Type(remove), std::move(*value),
                "share contents of " + mchID + (all ? " (all tags)" : "/" + tag)};
}

errs::Result<Change> SpecialChange(bool remove, const std::string& mchID) {
  auto value = share::event::Encode(share::event::SpecialChannelEvent{mchID});
  if (!value) return errs::Unexpected(value.error());
  return Change{std::string(share::event::kSpecialChannel), Type(remove), std::move(*value),
                "special channels of " + mchID};
}

errs::Error DialStore(share::publish::RedisStore& store, const RedisTarget& target) {
  // getenv gives null for an unset variable, which must not reach a std::string, so it is replaced
  // by an empty password.
  const char* pw = std::getenv("SHARE_REDIS_PASSWORD");
  return store.Dial({target.addr}, pw ? pw : "",
                    {share::publish::MaxConn(1), share::publish::TimeOut(std::chrono::seconds(3)),
                     share::publish::DataBase(std::to_string(target.db))});
}

errs::Error PublishChange(share::publish::RedisStore& store, const Change& change) {
  // The confirmation is printed only after Put succeeded, so a failed publish leaves no misleading
  // line on standard output.
  if (errs::Error err = store.Put(change.channel, change.type, change.value)) return err;
  std::cout << "published " << share::publish::TypeName(change.type) << " on " << change.channel << ": "
            << change.value << "\n";
  return {};
}

}  // namespace sharectl
