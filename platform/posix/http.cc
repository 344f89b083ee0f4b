/*
 * Sends HTTP and HTTPS requests through libcurl, whose functions are reached through a table of
 * pointers filled at run time. HttpRequest fetches that table with Curl(), takes a whole URL or
 * joins one from its parts, sets the transfer options and gathers the body through TakeReply.
 * CrackUrl exposes the URL parsing that HttpRequest uses too. The function table and the user
 * agent text are shared by the whole process; the text has no lock, so set it before other threads
 * send requests.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/utsname.h>

#include <memory>
#include <mutex>

#include "foundation/text_format.h"
#include "platform/debug_log.h"
#include "platform/posix/shared_library.h"

namespace plat {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// Covers the whole transfer, connecting included: a connect that takes 20 seconds leaves 100 for
// the rest.
constexpr long kTotalTimeoutSeconds = 120;
constexpr long kMaxRedirects = 10;
constexpr int kDebugBodyBytes = 300;

// Built on first use, so it can be used before this file's other statics would be ready; empty
// until SetUserAgent is called.
std::string& UserAgentText() {
  static std::string agent;
  return agent;
}

// The HTTP library is loaded with the first request, not when the program starts: it brings
// some thirty libraries of its own (name look-up, TLS, authentication), and loading them took
// more time than a job that copies nothing needs for its whole work.
struct CurlLibrary {
  // decltype takes the signature from curl's header without referring to the function itself, so
  // nothing here needs libcurl at link time.
  decltype(&curl_global_init) globalInit;
  decltype(&curl_url) urlNew;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_get) urlGet;
  decltype(&curl_free) free;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
};

// The library, loaded and initialised once; null (with a debug line) when it cannot be loaded.
const CurlLibrary* Curl() {
  static CurlLibrary api;
  static bool loaded = false;
  static std::once_flag once;
  // A failed attempt also counts as the one call, so later requests get null at once instead of
  // trying to load again. The library is not closed, because the pointers stay in use.
  std::call_once(once, [] {
    // RTLD_NOW resolves the library's own missing functions here, where failure can be reported,
    // not in the middle of a request.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      DebugPrint("libcurl.so.4 not loaded: %s\n", dlerror());
      return;
    }
    CurlLibrary& a = api;
    const auto Resolve = [library](const char* name, auto* fn) {
      return posix::ResolveSymbol(library, "libcurl.so.4", name, fn);
    };
    // The chain stops at the first name not found, and globalInit stands last because it can be
    // called only after its own pointer is resolved.
    loaded = Resolve("curl_global_init", &a.globalInit) && Resolve("curl_url", &a.urlNew) &&
             Resolve("curl_url_cleanup", &a.urlCleanup) && Resolve("curl_url_set", &a.urlSet) &&
             Resolve("curl_url_get", &a.urlGet) && Resolve("curl_free", &a.free) &&
             Resolve("curl_easy_init", &a.easyInit) &&
             Resolve("curl_easy_cleanup", &a.easyCleanup) &&
             Resolve("curl_easy_setopt", &a.easySetopt) &&
             Resolve("curl_easy_perform", &a.easyPerform) &&
             Resolve("curl_easy_getinfo", &a.easyGetinfo) &&
             Resolve("curl_easy_strerror", &a.easyStrerror) &&
             Resolve("curl_slist_append", &a.slistAppend) &&
             Resolve("curl_slist_free_all", &a.slistFreeAll) &&
             a.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!loaded) DebugPrint("libcurl.so.4 lacks a function or failed to start\n");
  });
  return loaded ? &api : nullptr;
}

// The deleters use Curl() without a null check: a handle to delete can exist only if the table was
// there to create it, and unique_ptr skips null handles.
struct UrlDeleter {
  void operator()(CURLU* u) const { Curl()->urlCleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { Curl()->easyCleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { Curl()->slistFreeAll(l); }
};

// The URL part, or empty.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  // curl allocates the text, so it is copied and then given back through curl's own free. A part
  // the URL lacks and a failed query both come back empty.
  char* text = nullptr;
  if (Curl()->urlGet(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  Curl()->free(text);
  return out;
}

// CrackUrl's work; the result is the parser's code (CURLUE_OK on success).
CURLUcode CrackUrlCode(const std::string& url, std::string* host, std::string* path, int* port,
                       bool* isHttps) {
  if (!Curl()) return CURLUE_UNKNOWN_PART;  // no library to parse with (its debug line says why)
  UrlHandle u(Curl()->urlNew());
  if (!u) return CURLUE_OUT_OF_MEMORY;
  // The flag lets the parser accept schemes curl itself cannot transfer, leaving the decision to
  // the check below.
  CURLUcode rc = Curl()->urlSet(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    DebugPrint("InternetCrackUrl err(%d)\n", static_cast<int>(rc));
    return rc;
  }
  // The outputs are written only after this check, so a failure leaves the caller's values as they
  // were.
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
  UrlHandle u(Curl()->urlNew());
  if (!u) return {};
  const std::string portText = std::to_string(port);
  const std::string pathText = !path.empty() && path[0] == '/' ? path : "/" + path;
  if (Curl()->urlSet(u.get(), CURLUPART_SCHEME, https ? "https" : "http", 0) != CURLUE_OK ||
      Curl()->urlSet(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      Curl()->urlSet(u.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK ||
      Curl()->urlSet(u.get(), CURLUPART_PATH, pathText.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  return UrlPart(u.get(), CURLUPART_URL);
}

// Carries the state of one transfer into the callback. tooLarge separates a reply cut off for its
// size from other transfer failures, which the curl code alone would not tell.
struct ReplySink {
  std::string* body;
  bool tooLarge = false;
};

// curl calls this for successive pieces of the body. The size is tested before appending, so the
// body stays within kMaxHttpReply; a reply of exactly that size is accepted.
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
  const auto setopt = Curl()->easySetopt;
  setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a setting of their own; this one keeps a redirect from leading to
  // another kind of URL, such as file.
  setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host being contacted, which is separate from checking
  // its chain above.
  setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded program
  setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
}

}  // namespace

// If uname fails, the release and machine are left blank, giving "product (Linux ; )".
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

// Returns the HTTP status, or 0 when no response arrived. A transfer that breaks off in the body
// sets error and still returns its status, so a status alone does not prove a complete reply.
// error is not cleared on success, and the early failures leave reply untouched.
int HttpRequest(const std::string& target, const std::string& path, const char* body,
                size_t bodyLen, std::string* reply, std::string* error, uint32_t flags) {
  const CurlLibrary* curl = Curl();
  if (!curl) {
    SetError(error, TempFormat("InternetOpen err %d\n", ELIBACC));
    return 0;
  }
  const auto setopt = curl->easySetopt;
  // Zero means HTTP_SECURE alone. Other values are taken as given, so for a bare host, flags
  // without HTTP_SECURE mean plain http on port 80.
  if (flags == 0) flags = HTTP_SECURE;
  std::string host = target, requestPath = path;
  bool https = flags & HTTP_SECURE;
  int port = https ? 443 : 80;
  // With a whole URL, its own scheme decides over HTTP_SECURE and the path argument goes unused.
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
  // An empty URL skips easyInit, so one null test covers both failures; the message then tells
  // them apart as EINVAL or ENOMEM.
  std::unique_ptr<CURL, EasyDeleter> c(url.empty() ? nullptr : curl->easyInit());
  if (!c) {
    SetError(error, TempFormat("InternetOpen err %d\n", url.empty() ? EINVAL : ENOMEM));
    return 0;
  }
  SetSafeOptions(c.get());
  setopt(c.get(), CURLOPT_URL, url.c_str());
  setopt(c.get(), CURLOPT_USERAGENT, UserAgentText().c_str());
  // curl keeps just the pointer to this list, so it must live until easyPerform returns.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl->slistAppend(
      nullptr, flags & HTTP_FORM_BODY ? "Content-Type: application/x-www-form-urlencoded"
                                      : "Content-Type: application/json"));
  setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  if (flags & HTTP_GET) {
    setopt(c.get(), CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS also selects the POST method. An empty body is passed as "" because null would
    // make curl ask a read callback for data. curl does not copy the body, so it must stay valid
    // during the transfer.
    setopt(c.get(), CURLOPT_POSTFIELDS, bodyLen ? body : "");
    setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
  }
  std::string received;
  ReplySink sink{&received};
  setopt(c.get(), CURLOPT_WRITEFUNCTION, TakeReply);
  setopt(c.get(), CURLOPT_WRITEDATA, &sink);

  // The precision limits the output to the body's length or 300 bytes, whichever is less, so the
  // body needs no terminating zero.
  DebugPrint("host=%s data_len=%d data=%.*s\n", host.c_str(), static_cast<int>(bodyLen),
             static_cast<int>(std::min<size_t>(bodyLen, kDebugBodyBytes)), body ? body : "");
  const CURLcode rc = curl->easyPerform(c.get());
  // Stays 0 if no response came, which below separates a failed send from a failure while reading
  // the reply.
  long status = 0;
  curl->easyGetinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  DebugPrint("status=%ld\n", status);
  if (rc != CURLE_OK) {
    // curl's own description names no part of the URL.
    DebugPrint("request to %s: %s\n", host.c_str(), curl->easyStrerror(rc));
    // Tested first, since the status has usually arrived by then and the case would otherwise be
    // reported as a read error.
    if (sink.tooLarge) {
      SetError(error, TempFormat("vbuf grow err %d\n", ENOMEM));
    } else {
      SetError(error,
               TempFormat(status == 0 ? "HttpSendRequest err %d\n" : "InternetReadFile err %d\n",
                          static_cast<int>(rc)));
    }
  }
  // Done after a failed transfer too, so reply may hold a partial body.
  if (reply) *reply = std::move(received);
  return static_cast<int>(status);
}

}  // namespace plat
