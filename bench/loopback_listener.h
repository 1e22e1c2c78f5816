// The listening side of the benchmarks' loopback HTTP servers: a socket on
// 127.0.0.1 with a port of the system's choosing, and one thread that takes
// connections one at a time and hands each to the server's own reader. One
// connection at a time keeps the server's cost out of the clients' figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

// Listens on loopback and serves every connection with `serve` (which
// closes it) on a detached thread; returns the port. Aborts when the socket
// cannot be set up.
inline int serve_loopback_connections(std::function<void(int connection)> serve) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 64) != 0) {
    std::perror("loopback server");
    std::abort();
  }
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread([listener, serve = std::move(serve)] {
    while (true) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      serve(connection);
    }
  }).detach();
  return ntohs(address.sin_port);
}
