// The simulated Secure Enclave. Its one device secret (32 random bytes, made on first use) lives in
// an owner-only file of the simulated machine's state: /var/lib/morvi-sim/secure-enclave when run
// as root, else ~/.local/state/morvi-sim/secure-enclave of the user's passwd entry (no environment
// is read). A key's data representation is its private scalar sealed with AES-256-GCM under that
// secret, the access control authenticated beside it, so a blob is usable only by the enclave that
// made it and any change to it is detected. The private scalar exists in the clear only in this
// process's memory, and is wiped after use.
#include "platform/secure_enclave.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace platform::secure_enclave {
namespace {

constexpr std::string_view UNAVAILABLE = "the Secure Enclave is not available";
constexpr std::string_view NOT_A_KEY = "the data is not a Secure Enclave key";
constexpr std::string_view FOREIGN_OR_ALTERED = "the key was not made by this Secure Enclave or has been altered";
constexpr std::string_view NO_SIGNING = "the key's access control does not allow signing";

constexpr const char* SECRET_FILE = "device-secret";
constexpr std::size_t SECRET_SIZE = 32;
constexpr std::size_t SCALAR_SIZE = 32;

// Blob layout: magic, version, protection, flags (big-endian), nonce, sealed scalar, tag.
// Everything before the nonce is authenticated as associated data.
constexpr std::array<std::uint8_t, 4> MAGIC = {'m', 'S', 'E', 'K'};
constexpr std::uint8_t VERSION = 1;
constexpr std::size_t HEADER_SIZE = 10;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t BLOB_SIZE = HEADER_SIZE + NONCE_SIZE + SCALAR_SIZE + TAG_SIZE;

// Bytes that must not outlive their use.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
using Secret = Wiped<SECRET_SIZE>;
using Scalar = Wiped<SCALAR_SIZE>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

std::unexpected<Failure> failure(std::string_view text) { return std::unexpected(Failure{std::string(text)}); }

// An OpenSSL failure, described by the first reason on its error queue.
std::unexpected<Failure> crypto_failure(std::string_view what) {
  std::string text = "the Secure Enclave failed to " + std::string(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    text += " (" + std::string(reason.data()) + ")";
  }
  ERR_clear_error();
  return std::unexpected(Failure{std::move(text)});
}

std::unexpected<Failure> system_failure(std::string_view what) {
  return std::unexpected(
      Failure{"the Secure Enclave's device secret is unusable: " + std::string(what) + ": " + std::strerror(errno)});
}

struct State {
  std::mutex mutex;
  testing::Faults faults;
  std::optional<std::filesystem::path> device;
};

State& state() {
  static State s;
  return s;
}

testing::Faults faults() {
  std::lock_guard lock(state().mutex);
  return state().faults;
}

std::filesystem::path own_device_directory() {
  if (::geteuid() == 0) return "/var/lib/morvi-sim/secure-enclave";
  // The passwd entry, not $HOME: the enclave takes nothing from the caller's environment.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return std::filesystem::path(found->pw_dir) / ".local/state/morvi-sim/secure-enclave";
}

// Creates the missing folders of `dir` owner-only, then opens it, refusing one that others can
// reach into or that is not ours.
Outcome<int> open_private_directory(const std::filesystem::path& dir) {
  if (dir.empty() || !dir.is_absolute()) {
    errno = ENOENT;
    return system_failure("no home folder for the enclave's state");
  }
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(prefix.string());
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_failure(dir.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    errno = EPERM;
    return system_failure(dir.string() + " is not private to its owner");
  }
  return fd;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    ssize_t n = ::write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the device secret; false when it does not exist yet.
Outcome<bool> read_secret(int dir, Secret& secret) {
  Fd file(::openat(dir, SECRET_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return false;
    return system_failure(SECRET_FILE);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(SECRET_SIZE)) {
    errno = EPERM;
    return system_failure("the secret file is not a private file of the right size");
  }
  if (!read_exact(file.fd, secret.bytes.data(), SECRET_SIZE)) return system_failure("reading the secret");
  return true;
}

// The device secret, made on first use. Concurrent first uses agree on one secret: each writes
// its own temporary file and only the first link to the final name wins.
Outcome<void> device_secret(Secret& secret) {
  std::filesystem::path dir;
  {
    std::lock_guard lock(state().mutex);
    dir = state().device ? *state().device : own_device_directory();
  }
  auto opened = open_private_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);

  auto existing = read_secret(dir_fd.fd, secret);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return {};

  Secret fresh;
  std::array<std::uint8_t, 8> tag{};
  if (RAND_priv_bytes(fresh.bytes.data(), SECRET_SIZE) != 1 || RAND_bytes(tag.data(), tag.size()) != 1) {
    return crypto_failure("make its device secret");
  }
  std::string temp = std::string(SECRET_FILE) + "." + std::to_string(::getpid()) + ".";
  for (auto b : tag) temp += "0123456789abcdef"[b & 15];
  {
    Fd file(::openat(dir_fd.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return system_failure("creating the secret");
    if (!write_exact(file.fd, fresh.bytes.data(), SECRET_SIZE) || ::fsync(file.fd) != 0) {
      auto failed = system_failure("writing the secret");
      ::unlinkat(dir_fd.fd, temp.c_str(), 0);
      return failed;
    }
  }
  int linked = ::linkat(dir_fd.fd, temp.c_str(), dir_fd.fd, SECRET_FILE, 0);
  int link_errno = errno;
  ::unlinkat(dir_fd.fd, temp.c_str(), 0);
  if (linked != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return system_failure("storing the secret");
  }
  ::fsync(dir_fd.fd);
  auto stored = read_secret(dir_fd.fd, secret);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    errno = ENOENT;
    return system_failure("the secret vanished");
  }
  return {};
}

std::array<std::uint8_t, HEADER_SIZE> header_for(const AccessControl& access) {
  std::array<std::uint8_t, HEADER_SIZE> h{};
  std::copy(MAGIC.begin(), MAGIC.end(), h.begin());
  h[4] = VERSION;
  h[5] = static_cast<std::uint8_t>(access.protection);
  for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<std::uint8_t>(access.flags >> (24 - 8 * i));
  return h;
}

Outcome<std::vector<std::uint8_t>> seal(const Secret& secret, const AccessControl& access, const Scalar& scalar) {
  std::vector<std::uint8_t> blob(BLOB_SIZE);
  auto header = header_for(access);
  std::copy(header.begin(), header.end(), blob.begin());
  std::uint8_t* nonce = blob.data() + HEADER_SIZE;
  std::uint8_t* sealed = nonce + NONCE_SIZE;
  std::uint8_t* tag = sealed + SCALAR_SIZE;
  if (RAND_bytes(nonce, NONCE_SIZE) != 1) return crypto_failure("wrap the key");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), HEADER_SIZE) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed, &len, scalar.bytes.data(), SCALAR_SIZE) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    return crypto_failure("wrap the key");
  }
  return blob;
}

Outcome<AccessControl> unseal(const Secret& secret, std::span<const std::uint8_t> blob, Scalar& scalar) {
  if (blob.size() != BLOB_SIZE || !std::equal(MAGIC.begin(), MAGIC.end(), blob.begin()) || blob[4] != VERSION) {
    return failure(NOT_A_KEY);
  }
  const std::uint8_t* nonce = blob.data() + HEADER_SIZE;
  const std::uint8_t* sealed = nonce + NONCE_SIZE;
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::copy_n(sealed + SCALAR_SIZE, TAG_SIZE, tag.begin());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), HEADER_SIZE) != 1 ||
      EVP_DecryptUpdate(ctx.get(), scalar.bytes.data(), &len, sealed, SCALAR_SIZE) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1) {
    return crypto_failure("unwrap the key");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), scalar.bytes.data() + len, &final_len) != 1) {
    OPENSSL_cleanse(scalar.bytes.data(), scalar.bytes.size());
    ERR_clear_error();
    return failure(FOREIGN_OR_ALTERED);
  }
  AccessControl access;
  access.protection = static_cast<Protection>(blob[5]);
  access.flags = 0;
  for (int i = 0; i < 4; ++i) access.flags = (access.flags << 8) | blob[6 + i];
  return access;
}

// The key pair of a private scalar: the public point is recomputed, never stored.
Outcome<PkeyPtr> key_from_scalar(const Scalar& scalar) {
  BnPtr priv(BN_secure_new());
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!priv || !group || BN_bin2bn(scalar.bytes.data(), SCALAR_SIZE, priv.get()) == nullptr) {
    return crypto_failure("restore the key");
  }
  PointPtr point(EC_POINT_new(group.get()));
  std::array<std::uint8_t, 65> pub{};
  if (!point || EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) !=
          pub.size()) {
    return crypto_failure("restore the key");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) {
    return crypto_failure("restore the key");
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return crypto_failure("restore the key");
  }
  return PkeyPtr(raw);
}

// Turns the scalar d into n - d when d's public point has the larger y root: n - d's point is the
// same point mirrored, (x, p - y), and y is never 0 on this curve, so one of the two is compact.
Outcome<void> make_compact(Scalar& scalar) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr d(BN_secure_new()), p(BN_new()), y(BN_new()), other_root(BN_new());
  PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!group || !d || !p || !y || !other_root || !point ||
      BN_bin2bn(scalar.bytes.data(), SCALAR_SIZE, d.get()) == nullptr ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), point.get(), nullptr, y.get(), nullptr) != 1 ||
      BN_sub(other_root.get(), p.get(), y.get()) != 1) {
    return crypto_failure("generate a key");
  }
  if (BN_cmp(y.get(), other_root.get()) <= 0) return {};
  if (BN_sub(d.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1 ||
      BN_bn2binpad(d.get(), scalar.bytes.data(), SCALAR_SIZE) != static_cast<int>(SCALAR_SIZE)) {
    return crypto_failure("generate a key");
  }
  return {};
}

Outcome<std::vector<std::uint8_t>> public_key_der(EVP_PKEY* key) {
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return crypto_failure("encode the public key");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  std::uint8_t* out = der.data();
  if (i2d_PUBKEY(key, &out) != size) return crypto_failure("encode the public key");
  return der;
}

Outcome<std::vector<std::uint8_t>> raw_signature(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return crypto_failure("sign");
  }
  std::vector<std::uint8_t> der(size);
  if (EVP_DigestSign(md.get(), der.data(), &size, message.data(), message.size()) != 1) return crypto_failure("sign");
  const std::uint8_t* in = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)));
  if (!sig) return crypto_failure("sign");
  std::vector<std::uint8_t> raw(2 * SCALAR_SIZE);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), SCALAR_SIZE) != static_cast<int>(SCALAR_SIZE) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + SCALAR_SIZE, SCALAR_SIZE) !=
          static_cast<int>(SCALAR_SIZE)) {
    return crypto_failure("sign");
  }
  return raw;
}

}  // namespace

bool is_available() {
  if (faults().unavailable) return false;
  Secret secret;
  return device_secret(secret).has_value();
}

std::optional<AccessControl> make_access_control(Protection protection, std::uint32_t flags) {
  if (faults().access_control_fails) return std::nullopt;
  if (protection != Protection::AfterFirstUnlockThisDeviceOnly) return std::nullopt;
  return AccessControl{protection, flags};
}

Outcome<NewKey> create_signing_key(const AccessControl& access, bool compact_representable) {
  if (faults().unavailable) return failure(UNAVAILABLE);
  Secret secret;
  if (auto ok = device_secret(secret); !ok) return std::unexpected(ok.error());

  Scalar scalar;
  {
    PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!generated) return crypto_failure("generate a key");
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) {
      return crypto_failure("generate a key");
    }
    BnPtr owned(priv);
    if (BN_bn2binpad(priv, scalar.bytes.data(), SCALAR_SIZE) != static_cast<int>(SCALAR_SIZE)) {
      return crypto_failure("generate a key");
    }
  }
  if (compact_representable) {
    if (auto compact = make_compact(scalar); !compact) return std::unexpected(compact.error());
  }
  // The key is made from the scalar as signing will restore it.
  auto key = key_from_scalar(scalar);
  if (!key) return std::unexpected(key.error());
  auto der = public_key_der(key->get());
  if (!der) return std::unexpected(der.error());
  auto blob = seal(secret, access, scalar);
  if (!blob) return std::unexpected(blob.error());
  return NewKey{std::move(*blob), std::move(*der)};
}

Outcome<Signed> sign(std::span<const std::uint8_t> data_representation, std::span<const std::uint8_t> message) {
  if (faults().unavailable) return failure(UNAVAILABLE);
  Secret secret;
  if (auto ok = device_secret(secret); !ok) return std::unexpected(ok.error());
  Scalar scalar;
  auto access = unseal(secret, data_representation, scalar);
  if (!access) return std::unexpected(access.error());
  if ((access->flags & PRIVATE_KEY_USAGE) == 0) return failure(NO_SIGNING);
  auto key = key_from_scalar(scalar);
  if (!key) return std::unexpected(key.error());
  auto signature = raw_signature(key->get(), message);
  if (!signature) return std::unexpected(signature.error());
  auto der = public_key_der(key->get());
  if (!der) return std::unexpected(der.error());
  return Signed{std::move(*signature), std::move(*der)};
}

namespace testing {

void set_faults(const Faults& f) {
  std::lock_guard lock(state().mutex);
  state().faults = f;
}

std::filesystem::path device_directory() {
  std::lock_guard lock(state().mutex);
  return state().device ? *state().device : own_device_directory();
}

void use_device(const std::optional<std::filesystem::path>& directory) {
  std::lock_guard lock(state().mutex);
  state().device = directory;
}

}  // namespace testing

}  // namespace platform::secure_enclave
