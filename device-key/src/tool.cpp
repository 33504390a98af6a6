#include "tool.h"

#include <platform/secure_enclave.h>

#include "base64.h"
#include "request.h"

namespace device_key {
namespace {

namespace enclave = platform::secure_enclave;

Reply available() { return emit({{"available", enclave::is_available() ? "true" : "false"}}); }

Reply create() {
  if (!enclave::is_available()) return fail("unavailable");
  auto access = enclave::make_access_control(enclave::Protection::AfterFirstUnlockThisDeviceOnly,
                                             enclave::PRIVATE_KEY_USAGE);
  if (!access) return fail("access-control");
  auto key = enclave::create_signing_key(*access, /*compact_representable=*/true);
  if (!key) return fail("create: " + key.error().description);
  return emit({{"blob", base64::encode(key->data_representation)}, {"spki", base64::encode(key->public_key_der)}});
}

Reply sign(const Request& request) {
  if (!request.blob) return fail("malformed");
  auto blob = base64::decode(*request.blob);
  if (!blob || !request.message) return fail("malformed");
  auto message = base64::decode(*request.message);
  if (!message) return fail("malformed");
  auto signed_ = enclave::sign(*blob, *message);
  if (!signed_) return fail("sign: " + signed_.error().description);
  return emit(
      {{"signature", base64::encode(signed_->raw_signature)}, {"spki", base64::encode(signed_->public_key_der)}});
}

}  // namespace

Reply run(std::string_view input) {
  auto request = read_request(input);
  if (!request) return fail("malformed");
  if (request->op == "available") return available();
  if (request->op == "create") return create();
  if (request->op == "sign") return sign(*request);
  return fail("unknown-op");
}

}  // namespace device_key
