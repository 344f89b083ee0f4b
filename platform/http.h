// A small HTTP client for the finish action's web hook: one call makes one whole request (the
// URL taken apart, a connection, one request, the complete reply) and reports the status, the
// reply body and an error text. Nothing is kept between calls.
//
// Safe by construction, whatever the URL says: only http and https, also across redirects (at
// most 10); the server's certificate and name are always checked; at most 30 s to connect and
// 120 s in all; proxies come from the environment (http_proxy, https_proxy, no_proxy); no
// cookies. A URL's path and query often carry a token: no text this client writes (debug
// lines, error texts) names more of a URL than its host.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Request flags.
enum : uint32_t {
  HTTP_GET = 0x2,         // GET (otherwise POST)
  HTTP_SECURE = 0x4,      // https on port 443 (otherwise http on port 80); a URL's scheme wins
  HTTP_FORM_BODY = 0x20,  // the body is a form (otherwise JSON)
};

// The largest reply kept; a longer one ends the read with "vbuf grow err".
constexpr size_t kMaxHttpReply = 100u << 20;

// The user agent of every later request becomes "<product> (Linux <release>; <machine>)".
// Call once, before any request.
void SetUserAgent(const std::string& product);
const std::string& UserAgent();

// Takes a whole URL apart. path is the path with its query ("/" when empty). False, with a
// debug line, for a text that is not a URL or whose scheme is neither http nor https.
bool CrackUrl(const std::string& url, std::string* host, std::string* path, int* port,
              bool* isHttps);

// One request. target is a host name (path is then the request path) or a whole URL holding
// "://" (path is then ignored). body goes out as it is. reply receives the reply body; error
// receives an error text (an earlier text is replaced) or stays untouched. Returns the HTTP
// status, or 0 when no answer came. Re-entrant.
int HttpRequest(const std::string& target, const std::string& path, const char* body,
                size_t bodyLen, std::string* reply, std::string* error, uint32_t flags);

}  // namespace plat
