#include "tests/support/raw_socket.hpp"

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zt_test {

namespace {
#ifdef _WIN32
using native_socket = SOCKET;
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
void ensure_sockets() { static WinsockStartup startup; }
native_socket native(int fd) { return static_cast<native_socket>(fd); }
bool valid(native_socket s) { return s != INVALID_SOCKET; }
constexpr int no_signal = 0;
#else
using native_socket = int;
void ensure_sockets() {}
native_socket native(int fd) { return fd; }
bool valid(native_socket s) { return s >= 0; }
constexpr int no_signal = MSG_NOSIGNAL;
#endif

sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void set_receive_timeout(native_socket s, int seconds) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}
}  // namespace

int connect_to(int port, const char* address) {
  ensure_sockets();
  const bool ipv6 = std::string(address).find(':') != std::string::npos;
  native_socket s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (!valid(s)) return -1;
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, address, &addr.sin6_addr) == 1) {
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  } else {
    sockaddr_in addr = loopback(port, address);
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close_socket(static_cast<int>(s));
    return -1;
  }
  set_receive_timeout(s, 10);
  return static_cast<int>(s);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const auto n = ::recv(native(fd), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string receive_some(int fd) {
  char buf[65536];
  const auto n = ::recv(native(fd), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(native(fd), bytes.data() + sent, static_cast<int>(bytes.size() - sent), no_signal);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void shutdown_send(int fd) {
#ifdef _WIN32
  ::shutdown(native(fd), SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

void close_socket(int fd) {
  if (fd < 0) return;
#ifdef _WIN32
  ::closesocket(native(fd));
#else
  ::close(fd);
#endif
}

void close_with_reset(int fd) {
  if (fd < 0) return;
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  ::setsockopt(native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  close_socket(fd);
}

std::string raw_exchange(int port, const std::string& bytes, bool half_close, const char* address) {
  int fd = connect_to(port, address);
  if (fd < 0) return "<no connection>";
  send_all(fd, bytes);
  if (half_close) shutdown_send(fd);
  std::string reply = read_all(fd);
  close_socket(fd);
  return reply;
}

int unused_local_port() {
  int port = 0;
  int fd = listen_without_accepting(&port);
  close_socket(fd);
  return port;
}

int listen_without_accepting(int* port) {
  ensure_sockets();
  native_socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!valid(s)) return -1;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(static_cast<int>(s));
    return -1;
  }
  if (port) *port = ntohs(addr.sin_port);
  return static_cast<int>(s);
}

int accept_one(int listener) {
  native_socket s = ::accept(native(listener), nullptr, nullptr);
  if (!valid(s)) return -1;
  set_receive_timeout(s, 10);
  return static_cast<int>(s);
}

}  // namespace zt_test
