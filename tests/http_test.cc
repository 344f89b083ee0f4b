// The HTTP client against a real server on 127.0.0.1.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/debug_log.h"
#include "tests/support/http_server.h"
#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

// The sink is a plain function without a context argument, so what it gathers has to live in a
// global. SetUp empties it, and each test sees its own lines only.
std::string debugText;
void CaptureDebug(const char* line, size_t len) { debugText.append(line, len); }

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy of the machine must not stand between the test and its own server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // The 1 replaces a value inherited from the environment, which could otherwise lead
    // ProxiesComeFromTheEnvironment past its proxy.
    setenv("no_proxy", "", 1);
    debugText.clear();
    SetDebugSink(CaptureDebug);
  }
  void TearDown() override { SetDebugSink(nullptr); }

  // Returns the HTTP status, or 0 when no reply came; the tests then look for the reason in error.
  int Post(const std::string& url, const std::string& body, std::string* reply, std::string* error,
           uint32_t flags = 0) {
    return plat::HttpRequest(url, "", body.data(), body.size(), reply, error, flags);
  }
};

TEST_F(HttpTest, PostsTheBodyAsJsonWithTheUserAgentAndReadsTheReply) {
  httptest::Server server([](const httptest::Request&) {
    return httptest::Response{200, "thanks", {}};
  });
  ASSERT_NE(server.Port(), 0);
  plat::SetUserAgent("twk ver0.1");
  // The preset text shows that a request that succeeds does not write to error at all, not even to
  // empty it.
  std::string reply, error = "untouched";
  EXPECT_EQ(Post(server.Url("/hook/T0KEN?key=S3CRET"), "{\"text\": \"done\"}", &reply, &error),
            200);
  EXPECT_EQ(reply, "thanks");
  EXPECT_EQ(error, "untouched");
  std::vector<httptest::Request> got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook/T0KEN?key=S3CRET");
  EXPECT_EQ(got[0].body, "{\"text\": \"done\"}");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Cookie"), "");
  const std::string agent = got[0].Header("User-Agent");
  // With a start position of 0, rfind can only match at the front, so this is a prefix test; what
  // follows "Linux " depends on the machine.
  EXPECT_EQ(agent.rfind("twk ver0.1 (Linux ", 0), 0u) << agent;
  EXPECT_EQ(agent, plat::UserAgent());
  // The path and the query carry the token: no debug line names them.
  EXPECT_NE(debugText.find("127.0.0.1"), std::string::npos) << debugText;
  EXPECT_EQ(debugText.find("T0KEN"), std::string::npos) << debugText;
  EXPECT_EQ(debugText.find("S3CRET"), std::string::npos) << debugText;
}

TEST_F(HttpTest, FormBodiesAndGetRequests) {
  httptest::Server server;
  std::string reply, error;
  EXPECT_EQ(Post(server.Url("/f"), "a=1", &reply, &error, plat::HTTP_FORM_BODY), 200);
  // The port belongs in a full URL. Here the call gives 0 and nothing reaches the server, which is
  // why only two requests are counted below.
  EXPECT_EQ(plat::HttpRequest("127.0.0.1:" + std::to_string(server.Port()), "/g?x=1", nullptr, 0,
                              &reply, &error, plat::HTTP_GET),
            0)
      << "a host with a port is not a host name";
  EXPECT_EQ(plat::HttpRequest(server.Url("/g?x=1"), "", nullptr, 0, &reply, &error, plat::HTTP_GET),
            200);
  std::vector<httptest::Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/g?x=1");
}

TEST_F(HttpTest, RepliesAreKeptWholeAndStatusesAsTheServerSentThem) {
  const std::string big(32768, 'x');
  httptest::Server server([&](const httptest::Request& req) {
    if (req.target == "/big") return httptest::Response{200, big, {}};
    return httptest::Response{404, "no such hook", {}};
  });
  std::string reply, error;
  EXPECT_EQ(Post(server.Url("/big"), "", &reply, &error), 200);
  EXPECT_EQ(reply.size(), 32768u);
  EXPECT_EQ(reply, big);
  EXPECT_EQ(Post(server.Url("/missing"), "{}", &reply, &error), 404);
  // The same string still held the 32768 bytes of the first reply, so this also shows that a new
  // reply replaces the old one.
  EXPECT_EQ(reply, "no such hook");
  // A 404 is an answer like any other: its status is returned, its body kept, and error stays
  // empty.
  EXPECT_EQ(error, "");
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyToHttpAndOnlyTenTimes) {
  httptest::Server server([](const httptest::Request& req) {
    if (req.target == "/old") return httptest::Response{302, "", {{"Location", "/new"}}};
    if (req.target == "/to-file")
      return httptest::Response{302, "", {{"Location", "file:///etc/passwd"}}};
    if (req.target == "/to-ftp")
      return httptest::Response{302, "", {{"Location", "ftp://127.0.0.1/x"}}};
    // Each redirect adds an x (/loop, /loopx, /loopxx), so the prefix test matches again and the
    // chain never ends by itself; only the client's limit stops it.
    if (req.target.rfind("/loop", 0) == 0)
      return httptest::Response{302, "", {{"Location", req.target + "x"}}};
    return httptest::Response{200, "arrived", {}};
  });
  std::string reply, error;
  EXPECT_EQ(Post(server.Url("/old"), "{}", &reply, &error), 200);
  EXPECT_EQ(reply, "arrived");
  EXPECT_EQ(error, "");

  for (const char* target : {"/to-file", "/to-ftp", "/loop"}) {
    SCOPED_TRACE(target);
    error.clear();
    // The server keeps the requests of the whole test, so the ones made for this target are the
    // difference.
    size_t before = server.Requests().size();
    Post(server.Url(target), "{}", &reply, &error);
    EXPECT_NE(error, "");
    size_t asked = server.Requests().size() - before;
    EXPECT_LE(asked, 11u);  // the first request and at most ten redirects
  }
}

TEST_F(HttpTest, BadUrlsAndUnreachableServersGiveStatusZeroAndAnError) {
  std::string reply, error;
  EXPECT_EQ(Post("ftp://127.0.0.1/x", "{}", &reply, &error), 0);
  EXPECT_EQ(error.rfind("URL parse err ", 0), 0u) << error;
  EXPECT_NE(debugText.find("Scheme not http/https\n"), std::string::npos);

  error.clear();
  // The bracket of the IPv6 address is never closed, so the URL fails in parsing, before any
  // connection is tried.
  EXPECT_EQ(Post("http://[::1", "{}", &reply, &error), 0);
  EXPECT_EQ(error.rfind("URL parse err ", 0), 0u) << error;

  // A port nobody listens on: the server's port after the server has gone.
  int port = 0;
  {
    // The server ends with this block, so its port is closed by the time the request below uses
    // the number.
    httptest::Server gone;
    port = gone.Port();
  }
  error.clear();
  EXPECT_EQ(Post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}", &reply, &error), 0);
  EXPECT_EQ(error.rfind("HttpSendRequest err ", 0), 0u) << error;

  // https to a server that only speaks plain HTTP: no secure channel, no status.
  httptest::Server plain;
  error.clear();
  EXPECT_EQ(Post("https://127.0.0.1:" + std::to_string(plain.Port()) + "/x", "{}", &reply, &error),
            0);
  EXPECT_EQ(error.rfind("HttpSendRequest err ", 0), 0u) << error;
}

TEST_F(HttpTest, AServerWhoseCertificateNobodyVouchesForIsRefused) {
  // A real TLS server with a self-made certificate for 127.0.0.1.
  treeutil::TempDir dir;
  const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  progrun::Child make;
  // The key and certificate must be complete before the TLS server reads them, hence the wait for
  // exit code 0. With -nodes the key is stored without a passphrase, so s_server does not stop to
  // ask for one.
  ASSERT_TRUE(make.Start("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                          cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                         {}));
  ASSERT_EQ(make.Finish().exitCode, 0);
  int port = 0;
  {
    // The probe must be gone before s_server starts, or the port would still be taken; the block
    // sees to that.
    httptest::Server probe;  // a free port
    port = probe.Port();
  }
  progrun::Child tls;
  ASSERT_TRUE(tls.Start("/usr/bin/openssl",
                        {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                         "-key", key, "-www"},
                        {}));
  // s_server prints ACCEPT once it is listening. A request sent sooner could fail to connect,
  // which is a different error from the one expected below.
  ASSERT_TRUE(tls.WaitForText(false, "ACCEPT", 20000));
  std::string reply, error;
  EXPECT_EQ(Post("https://127.0.0.1:" + std::to_string(port) + "/x", "{}", &reply, &error), 0);
  // The whole text is compared, since a refused connection gives an error with the same beginning.
  EXPECT_EQ(error, "HttpSendRequest err 60\n");  // the peer's certificate failed the check
  // s_server runs until it is told to stop, so the signal has to come before Finish.
  tls.Signal(SIGTERM);
  tls.Finish();
}

TEST_F(HttpTest, ProxiesComeFromTheEnvironment) {
  httptest::Server proxy;
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  std::string reply, error;
  // Names under .invalid are reserved and never resolve, so a status of 200 can only come from the
  // proxy.
  EXPECT_EQ(Post("http://hooks.example.invalid/p", "{}", &reply, &error), 200) << error;
  unsetenv("http_proxy");
  std::vector<httptest::Request> got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  // A client asks a proxy for the full URL, where a server asked directly would see just /p.
  EXPECT_EQ(got[0].target, "http://hooks.example.invalid/p");
}

}  // namespace
