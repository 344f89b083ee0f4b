// A real HTTP/1.1 server on 127.0.0.1 for tests: it listens on a free port, answers each
// request with what the test's handler says (one request per connection) and keeps every
// request it received.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct Request {
  std::string method, target, body;  // target: the path with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;  // "" when absent (case-insensitive name)
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hangUp = false;  // close the connection without an answer
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;
  // Starts listening; Port() is 0 when that failed.
  explicit Server(Handler handler = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& target) const;  // "http://127.0.0.1:<port><target>"
  std::vector<Request> Requests();
  // Waits until count requests have arrived or timeoutMs pass; true when they have.
  bool WaitForRequests(size_t count, int timeoutMs);

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
};

}  // namespace httptest
