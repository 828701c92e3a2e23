/*
 * Accepts clients on a Unix socket, cuts what they send into newline-ended commands and lets a
 * test push raw bytes back. One thread accepts and each client gets a worker in Serve; mu_ guards
 * what they share with the test's thread, and cv_ wakes the waiting methods. Shutting a socket
 * down is how one thread ends another's blocked accept or recv; the close of a listed client is
 * left to its worker.
 */
#include "app/testing/pipe_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace app::testing {
namespace {

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

FakeService::FakeService(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake service: cannot listen on " + path_);
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A client accepted after the destructor went through clients_ missed that shutdown; its
      // worker would block in recv and the join would hang.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      clients_.push_back(fd);
      if (greeting_) SendAll(fd, *greeting_);
      workers_.emplace_back([this, fd] { Serve(fd); });
      cv_.notify_all();
    }
  });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Serve needs mu_ to finish, so joining under the lock would deadlock. The acceptor has ended,
  // so no worker is added after the swap.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::unlink(path_.c_str());
}

void FakeService::SetGreeting(std::optional<std::string> bytes) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(bytes);
}

void FakeService::OnCommand(std::function<void(const std::string&)> f) {
  std::lock_guard lock(mu_);
  on_command_ = std::move(f);
}

void FakeService::Broadcast(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (int fd : clients_) SendAll(fd, bytes);
}

void FakeService::CloseAll() {
  std::lock_guard lock(mu_);
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> FakeService::commands() {
  std::lock_guard lock(mu_);
  return commands_;
}

int FakeService::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeService::WaitForCommands(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return commands_.size() >= n; });
}

bool FakeService::WaitForConnections(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
}

void FakeService::Serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      std::function<void(const std::string&)> f;
      {
        std::lock_guard lock(mu_);
        commands_.push_back(line);
        // Copied to run without mu_: a handler may call Broadcast, which locks it.
        f = on_command_;
      }
      cv_.notify_all();
      if (f) f(line);
    }
  }
  std::lock_guard lock(mu_);
  // Off the list before the close, under one lock, or Broadcast could write to a reused descriptor
  // number.
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace app::testing
