#include "platform/http.h"

#include <curl/curl.h>
#include <errno.h>
#include <sys/utsname.h>

#include <memory>
#include <mutex>

#include "foundation/text_format.h"
#include "platform/debug_log.h"

namespace plat {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTotalTimeoutSeconds = 120;
constexpr long kMaxRedirects = 10;
constexpr int kDebugBodyBytes = 300;

std::string& UserAgentText() {
  static std::string agent;
  return agent;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The URL part, or empty.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// CrackUrl's work; the result is the parser's code (CURLUE_OK on success).
CURLUcode CrackUrlCode(const std::string& url, std::string* host, std::string* path, int* port,
                       bool* isHttps) {
  InitCurlOnce();
  UrlHandle u(curl_url());
  if (!u) return CURLUE_OUT_OF_MEMORY;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    DebugPrint("InternetCrackUrl err(%d)\n", static_cast<int>(rc));
    return rc;
  }
  const std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    DebugPrint("Scheme not http/https\n");
    return CURLUE_UNSUPPORTED_SCHEME;
  }
  *isHttps = scheme == "https";
  *host = UrlPart(u.get(), CURLUPART_HOST);
  *port = std::atoi(UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  *path = UrlPart(u.get(), CURLUPART_PATH);
  if (path->empty()) *path = "/";
  const std::string query = UrlPart(u.get(), CURLUPART_QUERY);
  if (!query.empty()) *path += "?" + query;
  return CURLUE_OK;
}

// The whole URL for a host and a path; empty when the host is not a host name.
std::string JoinUrl(bool https, const std::string& host, int port, const std::string& path) {
  UrlHandle u(curl_url());
  if (!u) return {};
  const std::string portText = std::to_string(port);
  const std::string pathText = !path.empty() && path[0] == '/' ? path : "/" + path;
  if (curl_url_set(u.get(), CURLUPART_SCHEME, https ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PATH, pathText.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  return UrlPart(u.get(), CURLUPART_URL);
}

struct ReplySink {
  std::string* body;
  bool tooLarge = false;
};

size_t TakeReply(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > kMaxHttpReply) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// The transfer options that make every request safe (see the header).
void SetSafeOptions(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded program
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
}

}  // namespace

void SetUserAgent(const std::string& product) {
  struct utsname u;
  const bool known = uname(&u) == 0;
  UserAgentText() =
      product + " (Linux " + (known ? u.release : "") + "; " + (known ? u.machine : "") + ")";
}

const std::string& UserAgent() { return UserAgentText(); }

bool CrackUrl(const std::string& url, std::string* host, std::string* path, int* port,
              bool* isHttps) {
  return CrackUrlCode(url, host, path, port, isHttps) == CURLUE_OK;
}

int HttpRequest(const std::string& target, const std::string& path, const char* body,
                size_t bodyLen, std::string* reply, std::string* error, uint32_t flags) {
  InitCurlOnce();
  if (flags == 0) flags = HTTP_SECURE;
  std::string host = target, requestPath = path;
  bool https = flags & HTTP_SECURE;
  int port = https ? 443 : 80;
  const bool isUrl = target.find("://") != std::string::npos;
  if (isUrl) {
    // Taken apart for its scheme and its host (the only part any text names).
    CURLUcode rc = CrackUrlCode(target, &host, &requestPath, &port, &https);
    if (rc != CURLUE_OK) {
      SetError(error, TempFormat("URL parse err %d\n", static_cast<int>(rc)));
      return 0;
    }
  }
  const std::string url = isUrl ? target : JoinUrl(https, host, port, requestPath);
  std::unique_ptr<CURL, EasyDeleter> c(url.empty() ? nullptr : curl_easy_init());
  if (!c) {
    SetError(error, TempFormat("InternetOpen err %d\n", url.empty() ? EINVAL : ENOMEM));
    return 0;
  }
  SetSafeOptions(c.get());
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, UserAgentText().c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(
      nullptr, flags & HTTP_FORM_BODY ? "Content-Type: application/x-www-form-urlencoded"
                                      : "Content-Type: application/json"));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  if (flags & HTTP_GET) {
    curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, bodyLen ? body : "");
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
  }
  std::string received;
  ReplySink sink{&received};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, TakeReply);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);

  DebugPrint("host=%s data_len=%d data=%.*s\n", host.c_str(), static_cast<int>(bodyLen),
             static_cast<int>(std::min<size_t>(bodyLen, kDebugBodyBytes)), body ? body : "");
  const CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  DebugPrint("status=%ld\n", status);
  if (rc != CURLE_OK) {
    // curl's own description names no part of the URL.
    DebugPrint("request to %s: %s\n", host.c_str(), curl_easy_strerror(rc));
    if (sink.tooLarge) {
      SetError(error, TempFormat("vbuf grow err %d\n", ENOMEM));
    } else {
      SetError(error,
               TempFormat(status == 0 ? "HttpSendRequest err %d\n" : "InternetReadFile err %d\n",
                          static_cast<int>(rc)));
    }
  }
  if (reply) *reply = std::move(received);
  return static_cast<int>(status);
}

}  // namespace plat
