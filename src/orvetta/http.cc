/*
 * Escapes query text, finds the host's IPv4 address and runs cancellable GET requests on libcurl.
 * HttpGetter drives one easy handle through a multi handle, since waiting in curl_multi_poll can
 * be interrupted from another thread. Cancel sets a flag and wakes that wait, and the loop in Get
 * then sees the flag and gives up. The flag is not cleared again, so a cancelled getter stays
 * cancelled.
 */
#include "orvetta/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

namespace orvetta {
namespace {

// Configuration documents are small; a body past this is a misbehaving peer.
constexpr size_t kMaxBody = 32u << 20;

// Getters may be constructed on several threads; call_once makes libcurl's global setup run a
// single time, before the first handle exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool too_large = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. The size is checked
// before appending, so the body never grows past kMaxBody.
size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (sink->body->size() + n > kMaxBody) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(ptr, n);
  return n;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned to index the hex table: 0xE9 gives 14 and 9, hence "%E9", while a
  // negative char would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string LocalIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // A mapped address (::ffff:a.b.c.d) carries the IPv4 address in its last four bytes, hence
      // the offset of 12 below.
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      in_addr v4;
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &v4, text, sizeof text)) found = text;
    }
  }
  ::freeifaddrs(list);
  return found;
}

HttpGetter::HttpGetter(std::chrono::milliseconds timeout) : timeout_(timeout) {
  GlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

HttpGetter::~HttpGetter() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpGetter::Cancel() {
  // The flag goes first: a loop woken before it was set would find nothing to do and wait again.
  canceled_.store(true);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Result<HttpGetter::Response> HttpGetter::Get(const std::string& url) {
  if (canceled_.load()) return Fail("GET " + url + ": canceled");
  if (!multi_ || !easy_) return Fail("GET " + url + ": cannot create an HTTP client");
  auto* multi = static_cast<CURLM*>(multi_);
  auto* easy = static_cast<CURL*>(easy_);

  Response resp;
  Sink sink{&resp.body};
  // Clears the previous request's options, including its pointer to a Sink that is gone, but keeps
  // live connections for reuse.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Checked after completion, so a transfer that has just finished reports its own result
    // instead of "canceled".
    if (canceled_.load()) {
      curl_multi_remove_handle(multi, easy);
      return Fail("GET " + url + ": canceled");
    }
    // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup sent
    // between the check above and this call is not lost: it makes the poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  // Tested before the result, because the abort from OnData also shows up there as a generic write
  // error.
  if (sink.too_large) return Fail("GET " + url + ": response body too large");
  if (result != CURLE_OK) return Fail("GET " + url + ": " + curl_easy_strerror(result));
  // An HTTP error status such as 404 still counts as a successful Get; the caller has to look at
  // the status.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace orvetta
