/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time.
 * The constructor binds the socket and starts that thread, which polls the listener together with
 * an eventfd. An accepted connection is read whole, handed to the handler, recorded under mu_ and
 * then answered. Test threads read that record through Requests and WaitForRequests, and the
 * destructor writes to the eventfd to end the loop before it closes the descriptors.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace httptest {

namespace {

const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
  }
  return "Status";
}

bool ReadRequest(int fd, Request* req) {
  std::string data;
  char buf[65536];
  size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    // A TLS handshake (record type 22) gets no answer: the connection just closes.
    if (data[0] == 0x16) return false;
    // The whole text is searched again after each read, since the blank line may be split between
    // two reads.
    headerEnd = data.find("\r\n\r\n");
  }
  size_t lineEnd = data.find("\r\n");
  std::string first = data.substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  // "GET /a?b HTTP/1.1" has sp1 = 3 and sp2 = 8, so the target is the 4 characters from 4, "/a?b".
  // A line with fewer than two spaces is refused.
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = first.substr(0, sp1);
  req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  // headerEnd is where the CR LF of the last header line starts, so the find below always
  // succeeds. Without headers pos starts past headerEnd and nothing is parsed.
  while (pos < headerEnd) {
    size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      req->headers.emplace_back(line.substr(0, colon),
                                v == std::string::npos ? "" : line.substr(v));
    }
    pos = end + 2;
  }
  // A missing header gives "", which strtoul turns into 0, so no body is waited for.
  const size_t length = std::strtoul(req->Header("Content-Length").c_str(), nullptr, 10);
  req->body = data.substr(headerEnd + 4);
  while (req->body.size() < length) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req->body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0, left by the zeroed addr, lets the kernel pick a free one; getsockname then tells
  // which.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

Server::~Server() {
  // No thread runs when the constructor returned early. Otherwise the join must precede the
  // closes, because Serve still uses both descriptors.
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {}
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  if (listenFd_ >= 0) close(listenFd_);
}

std::string Server::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<Request> Server::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool Server::WaitForRequests(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() >= count; });
}

void Server::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void Server::Answer(int fd) {
  Request req;
  if (!ReadRequest(fd, &req)) return;
  Response resp = handler_ ? handler_(req) : Response{};
  {
    // Recording comes before the answer, so a client that has its answer finds its request in
    // Requests(). The handler ran without the lock and may call Requests() itself.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  arrived_.notify_all();
  if (resp.hangUp) return;
  std::string text = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonOf(resp.status) +
                     "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& [key, value] : resp.headers) text += key + ": " + value + "\r\n";
  text += "\r\n" + resp.body;
  WriteAll(fd, text);
}

}  // namespace httptest
