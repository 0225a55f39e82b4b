// What the program's end-to-end tests (tests/) and the service tests of its body
// (cmd/sorvane) share: a whole file read, and a loopback port free at the time of asking.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file's bytes; empty when it cannot be read.
inline std::string lire(const std::filesystem::path& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A loopback port the system gave and took back: free at the time of asking.
inline int portLibre() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port that takes connections and never answers, named to the program as its
// classification service (SORVANE_DOV_HOTE, with a test key); its descriptor, or -1.
inline int serviceMuet() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::setenv("SORVANE_DOV_CLE", "cle-essai", 1);
  ::setenv("SORVANE_DOV_HOTE", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  return fd;
}

}  // namespace
