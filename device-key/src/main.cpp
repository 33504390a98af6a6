// lumo-device-key: one JSON request on standard input, one JSON object on standard output, exit
// status 0 or 2. Arguments and environment are ignored; nothing is written to standard error.
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include <unistd.h>

#include <openssl/crypto.h>

#include "tool.h"

namespace {

bool read_all(std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(const std::string& text) {
  std::size_t put = 0;
  while (put < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  // OpenSSL would otherwise read a configuration named by OPENSSL_CONF, which can change or
  // disable the key algorithms and load provider modules: the caller's environment must not.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A reader that went away must show as a failed write (status 2), not as a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  device_key::Reply reply;
  try {
    std::string input;
    // Input that cannot be read cannot be a request.
    reply = read_all(input) ? device_key::run(input) : device_key::fail("malformed");
  } catch (const std::exception&) {
    reply = device_key::Reply{"{}", device_key::EXIT_FAILED};
  }
  // A reply that did not go out is no success, whatever it said.
  if (!write_all(reply.text)) return device_key::EXIT_FAILED;
  return reply.status;
}
