// The tool's answers in-process, where the enclave's faults and other machines can be staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <platform/secure_enclave.h>

#include "base64.h"
#include "reply.h"
#include "tool.h"
#include "temp_dir.h"

namespace {

namespace enclave = platform::secure_enclave;
namespace fs = std::filesystem;

constexpr const char* ALTERED = "sign: the key was not made by this Secure Enclave or has been altered";

using morvi_testing::TempDir;

class Tool : public ::testing::Test {
 protected:
  // Each test gets a machine of its own, so the real one's enclave is never touched.
  TempDir machine;
  void SetUp() override { enclave::testing::use_device(machine.path() / "enclave"); }
  void TearDown() override {
    enclave::testing::set_faults({});
    enclave::testing::use_device(std::nullopt);
  }

  static nlohmann::json ok(const std::string& request) {
    auto reply = device_key::run(request);
    EXPECT_EQ(reply.status, 0) << reply.text;
    return nlohmann::json::parse(reply.text);
  }
  static void refused(const std::string& request, const std::string& error) {
    auto reply = device_key::run(request);
    EXPECT_EQ(reply.text, nlohmann::json({{"error", error}}).dump()) << request;
    EXPECT_EQ(reply.status, 2) << request;
  }
  static std::string sign_request(const std::string& blob, const std::string& message = "aGVsbG8=") {
    return nlohmann::json({{"op", "sign"}, {"blob", blob}, {"message", message}}).dump();
  }
};

TEST_F(Tool, CreatesAndSignsWithKeysOfThisEnclave) {
  auto created = ok(R"({"op":"create"})");
  auto blob = created["blob"].get<std::string>();
  auto signed_ = ok(sign_request(blob));
  EXPECT_EQ(signed_["spki"], created["spki"]);
  EXPECT_EQ(device_key::base64::decode(signed_["signature"].get<std::string>())->size(), 64u);
  EXPECT_EQ(device_key::base64::decode(created["spki"].get<std::string>())->size(), 91u);

  // The enclave's state is private to its owner.
  struct stat st {};
  ASSERT_EQ(::stat((machine.path() / "enclave").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((machine.path() / "enclave/device-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(Tool, KeysOfAnotherEnclaveAreRefused) {
  auto blob = ok(R"({"op":"create"})")["blob"].get<std::string>();
  TempDir other;
  enclave::testing::use_device(other.path());
  refused(sign_request(blob), ALTERED);
  enclave::testing::use_device(machine.path() / "enclave");
  ok(sign_request(blob));
}

TEST_F(Tool, AccessControlThatCannotBeMadeFailsCreate) {
  enclave::testing::set_faults({.unavailable = false, .access_control_fails = true});
  refused(R"({"op":"create"})", "access-control");
}

TEST_F(Tool, MacWithoutEnclave) {
  auto blob = ok(R"({"op":"create"})")["blob"].get<std::string>();
  enclave::testing::set_faults({.unavailable = true, .access_control_fails = false});
  EXPECT_EQ(ok(R"({"op":"available"})"), nlohmann::json({{"available", "false"}}));
  refused(R"({"op":"create"})", "unavailable");
  // Signing is not refused as unavailable: the enclave's own error comes back.
  refused(sign_request(blob), "sign: the Secure Enclave is not available");
  // Still checked before the enclave is asked.
  refused(R"({"op":"sign"})", "malformed");
}

TEST_F(Tool, EnclaveHonoursTheKeysAccessControl) {
  // A key made without private-key usage cannot sign, and the access control cannot be edited
  // into the blob afterwards.
  auto access = enclave::make_access_control(enclave::Protection::AfterFirstUnlockThisDeviceOnly, 0);
  ASSERT_TRUE(access);
  auto key = enclave::create_signing_key(*access, /*compact_representable=*/true);
  ASSERT_TRUE(key) << key.error().description;
  std::vector<std::uint8_t> message{1, 2, 3};
  auto refused_sign = enclave::sign(key->data_representation, message);
  ASSERT_FALSE(refused_sign);
  EXPECT_EQ(refused_sign.error().description, "the key's access control does not allow signing");
  auto edited = key->data_representation;
  edited[6] |= 0x40;  // the flags, big-endian, after magic, version and protection
  auto edited_sign = enclave::sign(edited, message);
  ASSERT_FALSE(edited_sign);
  EXPECT_EQ("sign: " + edited_sign.error().description, ALTERED);
}

TEST_F(Tool, EnclaveStateOthersCanReachIsNotUsed) {
  ok(R"({"op":"create"})");
  ASSERT_EQ(::chmod((machine.path() / "enclave").c_str(), 0755), 0);
  EXPECT_EQ(ok(R"({"op":"available"})"), nlohmann::json({{"available", "false"}}));
  refused(R"({"op":"create"})", "unavailable");
}

TEST_F(Tool, ConcurrentFirstUsesAgreeOnOneDeviceSecret) {
  std::vector<std::string> blobs(6);
  std::vector<std::thread> threads;
  for (auto& blob : blobs) {
    threads.emplace_back([&blob] {
      auto reply = device_key::run(R"({"op":"create"})");
      blob = nlohmann::json::parse(reply.text).value("blob", "");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) ok(sign_request(blob));
  EXPECT_EQ(std::distance(fs::directory_iterator(machine.path() / "enclave"), fs::directory_iterator()), 1)
      << "no temporary files left behind";
}

TEST_F(Tool, NulBytesMakeInputMalformed) {
  // JSON has no place for a raw NUL; the parser must not take it as the end of the input.
  using namespace std::string_literals;
  for (const auto& input : {"{\"op\":\"available\"}\0"s, "{\"op\":\"available\"}\0{\"op\":\"create\"}"s,
                            "{\"op\":\"available\",\"x\":\"a\0b\"}"s}) {
    refused(input, "malformed");
  }
}

TEST(Base64, StrictOnInput) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (auto [text, valid] : std::vector<Case>{
           {"", true}, {"QQ==", true}, {"QUI=", true}, {"QUJD", true}, {"+/+/", true},
           {"QQ", false}, {"QQ=", false}, {"Q===", false}, {"====", false}, {"QQ==QUJD", false},
           {"QU=D", false}, {" QUJD", false}, {"QUJD\n", false}, {"QU\nJD", false}, {"QUJ-", false},
           {"QUJ_", false}, {"QUJD====", false}}) {
    EXPECT_EQ(device_key::base64::decode(text).has_value(), valid) << '"' << text << '"';
  }
  EXPECT_EQ(*device_key::base64::decode("AP8A"), (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(device_key::base64::encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Reply, CompactWithSlashesEscaped) {
  auto reply = device_key::emit({{"spki", "a/b//"}, {"blob", "x+y="}});
  EXPECT_EQ(reply.text, R"({"blob":"x+y=","spki":"a\/b\/\/"})");
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(nlohmann::json::parse(reply.text)["spki"], "a/b//");
  // Text that is not UTF-8 still makes a reply rather than a failure.
  auto odd = device_key::fail(std::string("sign: \xff"));
  EXPECT_EQ(odd.status, 2);
  EXPECT_TRUE(nlohmann::json::accept(odd.text)) << odd.text;
}

}  // namespace
