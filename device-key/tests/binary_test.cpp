// The built lumo-device-key as a separate process: keys from another enclave, where private key
// bytes could turn up, and replies that cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <platform/secure_enclave.h>

#include "base64.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace enclave = platform::secure_enclave;

using morvi_testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the tool in `cwd` with `request` on standard input; `stdout_path` replaces the captured
// standard output when given, and `extra_env` is added to this process's environment.
Ran run_tool(const std::string& request, const fs::path& cwd, const char* stdout_path = nullptr,
             const std::vector<std::string>& extra_env = {}) {
  TempDir io;
  { std::ofstream(io.path() / "in", std::ios::binary) << request; }
  fs::path out = stdout_path ? fs::path(stdout_path) : io.path() / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (io.path() / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  char* argv[] = {const_cast<char*>(LUMO_DEVICE_KEY), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  Ran ran;
  if (posix_spawn(&pid, LUMO_DEVICE_KEY, &actions, nullptr, argv, env.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!stdout_path) ran.out = read_file(out);
  ran.err = read_file(io.path() / "err");
  return ran;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Finds a P-256 private key for `spki` anywhere in `data`: every 32-byte window is tried as the
// scalar, so the key is found whatever surrounds it.
class KeyFinder {
 public:
  explicit KeyFinder(const std::vector<std::uint8_t>& spki)
      : group_(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), pub_(EC_POINT_new(group_)), try_(EC_POINT_new(group_)),
        ctx_(BN_CTX_new()) {
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    std::vector<std::uint8_t> point(65);
    std::size_t size = 0;
    EXPECT_TRUE(key && EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &size) == 1);
    EXPECT_EQ(EC_POINT_oct2point(group_, pub_, point.data(), size, ctx_), 1);
    EVP_PKEY_free(key);
  }
  ~KeyFinder() {
    EC_POINT_free(try_);
    EC_POINT_free(pub_);
    EC_GROUP_free(group_);
    BN_CTX_free(ctx_);
  }
  KeyFinder(const KeyFinder&) = delete;
  KeyFinder& operator=(const KeyFinder&) = delete;

  bool found_in(std::span<const std::uint8_t> data) {
    for (std::size_t at = 0; at + 32 <= data.size(); ++at) {
      BIGNUM* n = BN_bin2bn(data.data() + at, 32, nullptr);
      bool hit = EC_POINT_mul(group_, try_, n, nullptr, nullptr, ctx_) == 1 &&
                 EC_POINT_cmp(group_, try_, pub_, ctx_) == 0;
      BN_free(n);
      if (hit) return true;
    }
    return false;
  }
  // The text itself, and every base64 member of it decoded.
  bool found_in_reply(const std::string& text) {
    if (found_in(bytes_of(text))) return true;
    auto json = nlohmann::json::parse(text);
    for (const auto& [key, value] : json.items()) {
      auto decoded = device_key::base64::decode(value.get<std::string>());
      if (decoded && found_in(*decoded)) return true;
    }
    return false;
  }

 private:
  EC_GROUP* group_;
  EC_POINT* pub_;
  EC_POINT* try_;
  BN_CTX* ctx_;
};

TEST(Binary, FinderSeesAKeyHiddenInBytes) {
  // The leak check below is only as good as this finder.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "priv", &priv), 1);
  std::vector<std::uint8_t> hidden(77, 0x5a);
  BN_bn2binpad(priv, hidden.data() + 13, 32);
  int size = i2d_PUBKEY(key, nullptr);
  std::vector<std::uint8_t> spki(static_cast<std::size_t>(size));
  unsigned char* p = spki.data();
  i2d_PUBKEY(key, &p);
  KeyFinder finder(spki);
  EXPECT_TRUE(finder.found_in(hidden));
  hidden[20] ^= 1;
  EXPECT_FALSE(finder.found_in(hidden));
  BN_clear_free(priv);
  EVP_PKEY_free(key);
}

TEST(Binary, NoPrivateKeyBytesInBlobOutputOrFiles) {
  TempDir cwd;
  auto created = run_tool(R"({"op":"create"})", cwd.path());
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  auto reply = nlohmann::json::parse(created.out);
  auto blob = *device_key::base64::decode(reply["blob"].get<std::string>());
  auto spki = *device_key::base64::decode(reply["spki"].get<std::string>());

  KeyFinder finder(spki);
  EXPECT_FALSE(finder.found_in(blob));
  EXPECT_FALSE(finder.found_in_reply(created.out));

  auto signed_ = run_tool(nlohmann::json({{"op", "sign"}, {"blob", reply["blob"]}, {"message", "c2lnbiBtZQ=="}}).dump(),
                          cwd.path());
  ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
  EXPECT_EQ(nlohmann::json::parse(signed_.out)["spki"], reply["spki"]);

  EXPECT_FALSE(finder.found_in_reply(signed_.out));
  EXPECT_EQ(created.err + signed_.err, "");

  // The tool writes no files; the enclave keeps only its device secret.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(enclave::testing::device_directory())) {
    kept.push_back(entry.path().filename().string());
    EXPECT_FALSE(finder.found_in(bytes_of(read_file(entry.path())))) << entry.path();
  }
  EXPECT_EQ(kept, std::vector<std::string>{"device-secret"});
}

TEST(Binary, KeyOfAnotherEnclaveIsRefused) {
  // A key made here, in-process, by a machine whose enclave has a secret of its own.
  TempDir other;
  enclave::testing::use_device(other.path());
  auto access = enclave::make_access_control(enclave::Protection::AfterFirstUnlockThisDeviceOnly,
                                             enclave::PRIVATE_KEY_USAGE);
  ASSERT_TRUE(access);
  auto key = enclave::create_signing_key(*access, /*compact_representable=*/true);
  enclave::testing::use_device(std::nullopt);
  ASSERT_TRUE(key) << key.error().description;

  TempDir cwd;
  auto ran = run_tool(nlohmann::json({{"op", "sign"},
                                      {"blob", device_key::base64::encode(key->data_representation)},
                                      {"message", "aGk="}})
                          .dump(),
                      cwd.path());
  EXPECT_EQ(ran.out, R"({"error":"sign: the key was not made by this Secure Enclave or has been altered"})");
  EXPECT_EQ(ran.status, 2);
}

TEST(Binary, CryptoConfigurationFromTheEnvironmentIsIgnored) {
  // A configuration that leaves no usable algorithms: read, it would spoil every key operation.
  TempDir cwd;
  TempDir conf;
  {
    std::ofstream(conf.path() / "openssl.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                                "[providers]\nnull = null\n[null]\nactivate = 1\n";
  }
  const std::vector<std::string> env{"OPENSSL_CONF=" + (conf.path() / "openssl.cnf").string()};
  auto created = run_tool(R"({"op":"create"})", cwd.path(), nullptr, env);
  ASSERT_EQ(created.status, 0) << created.out;
  auto blob = nlohmann::json::parse(created.out)["blob"];
  auto signed_ = run_tool(nlohmann::json({{"op", "sign"}, {"blob", blob}, {"message", "aGk="}}).dump(), cwd.path(),
                          nullptr, env);
  EXPECT_EQ(signed_.status, 0) << signed_.out;
}

TEST(Binary, CreatedKeysAreCompactAndVerify) {
  // A compact public point has the smaller of its two y roots, y <= p - y; half of all keys do not.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), other_root(BN_new(), BN_free);
  ASSERT_TRUE(group && p && other_root);
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), 1);

  TempDir cwd;
  for (int i = 0; i < 64; ++i) {
    auto created = run_tool(R"({"op":"create"})", cwd.path());
    ASSERT_EQ(created.status, 0) << created.out;
    auto reply = nlohmann::json::parse(created.out);
    auto spki = *device_key::base64::decode(reply["spki"].get<std::string>());
    const unsigned char* in = spki.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    BIGNUM* raw_y = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y), 1);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> y(raw_y, BN_free);
    ASSERT_EQ(BN_sub(other_root.get(), p.get(), y.get()), 1);
    EXPECT_LE(BN_cmp(y.get(), other_root.get()), 0) << "key " << i << " is not compact";

    const std::string message = "challenge " + std::to_string(i);
    auto signed_ = run_tool(nlohmann::json({{"op", "sign"},
                                            {"blob", reply["blob"]},
                                            {"message", device_key::base64::encode(bytes_of(message))}})
                                .dump(),
                            cwd.path());
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    auto raw = *device_key::base64::decode(nlohmann::json::parse(signed_.out)["signature"].get<std::string>());
    ASSERT_EQ(raw.size(), 64u);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    ASSERT_EQ(ECDSA_SIG_set0(sig.get(), r, s), 1);
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
    ASSERT_GT(der_size, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool verified =
        md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    OPENSSL_free(der);
    EXPECT_TRUE(verified) << "key " << i;
  }
}

TEST(Binary, ReplyThatCannotBeWrittenIsNoSuccess) {
  TempDir cwd;
  EXPECT_EQ(run_tool(R"({"op":"available"})", cwd.path(), "/dev/full").status, 2);
  EXPECT_EQ(run_tool(R"({"op":"nope"})", cwd.path(), "/dev/full").status, 2);
}

}  // namespace
