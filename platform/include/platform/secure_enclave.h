// The Secure Enclave: P-256 signing keys whose private half never leaves it in the clear. A key
// exists outside only as its data representation, a blob wrapped by the enclave's own device
// secret, which only the enclave that made it can use again. Access control is shaped after the
// platform's access-control objects (a protection class and flags).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::secure_enclave {

// A thrown platform error, carried as the text it prints as.
struct Failure {
  std::string description;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

// When the key may be used; only the one protection class a signing key needs.
enum class Protection : std::uint8_t {
  AfterFirstUnlockThisDeviceOnly = 1,
};

// Access-control flag: the private key may be used for signing (and nothing asked of the person).
inline constexpr std::uint32_t PRIVATE_KEY_USAGE = 0x40000000;

struct AccessControl {
  Protection protection = Protection::AfterFirstUnlockThisDeviceOnly;
  std::uint32_t flags = 0;
};

// Whether this machine has a usable Secure Enclave.
bool is_available();

// Makes an access-control object; nothing when the platform cannot make one.
std::optional<AccessControl> make_access_control(Protection protection, std::uint32_t flags);

struct NewKey {
  std::vector<std::uint8_t> data_representation;  // the wrapped key: opaque, bound to this enclave
  std::vector<std::uint8_t> public_key_der;       // SubjectPublicKeyInfo of the public key
};

// Creates a new P-256 signing key inside the enclave. A compact-representable key's public point
// has the smaller of its two y roots (y <= p - y), so its x coordinate alone names it.
Outcome<NewKey> create_signing_key(const AccessControl& access, bool compact_representable);

struct Signed {
  std::vector<std::uint8_t> raw_signature;  // r then s, 32 bytes each, big-endian
  std::vector<std::uint8_t> public_key_der;
};

// Restores the key from its data representation and signs the SHA-256 digest of `message` with
// ECDSA. Fails when the blob was not made by this enclave, was altered, or forbids signing.
Outcome<Signed> sign(std::span<const std::uint8_t> data_representation, std::span<const std::uint8_t> message);

// Hooks for tests, in-process only: a Mac without an enclave, an access-control object that
// cannot be made, and the enclave of another machine.
namespace testing {

struct Faults {
  bool unavailable = false;
  bool access_control_fails = false;
};

void set_faults(const Faults& faults);

// Where the enclave keeps its device secret; `use_device` points it at another machine's state
// (nullopt goes back to this machine's own).
std::filesystem::path device_directory();
void use_device(const std::optional<std::filesystem::path>& directory);

}  // namespace testing

}  // namespace platform::secure_enclave
