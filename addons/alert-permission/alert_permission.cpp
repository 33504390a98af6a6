// Reads and requests the host's permission to show notifications. The platform answers on its
// own threads; each answer reaches JavaScript through a thread-safe function, and none is
// handed over once the host's environment has begun to shut down.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "platform/main_bundle.h"
#include "platform/notifications.h"

namespace un = platform::notifications;

namespace {

// One outstanding read or request, shared by the JavaScript thread and the platform's
// completion thread. Two references: the platform completion's and the thread-safe function's.
struct Pending {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function function = nullptr;
  std::mutex mutex;
  bool closed = false;
  std::atomic<std::int32_t> references{2};
};

struct Answer {
  bool failed = false;
  std::string text;
};

constexpr const char* kResourceName = "alert-permission";
constexpr const char* kNoChannel = "alert-permission could not set up the hand-over of the platform's answer";

void unref(Pending* pending) {
  if (pending->references.fetch_sub(1, std::memory_order_seq_cst) == 1) delete pending;
}

void closeOnTeardown(void* arg) {
  auto* pending = static_cast<Pending*>(arg);
  std::lock_guard lock(pending->mutex);
  pending->closed = true;
}

void finalizePending(napi_env env, void* data, void*) {
  auto* pending = static_cast<Pending*>(data);
  napi_remove_env_cleanup_hook(env, closeOnTeardown, pending);
  unref(pending);
}

void resolveAccess(napi_env env, napi_value, void* context, void* data) {
  auto* pending = static_cast<Pending*>(context);
  auto* answer = static_cast<Answer*>(data);
  if (env) {
    napi_value text = nullptr;
    napi_create_string_utf8(env, answer->text.data(), answer->text.size(), &text);
    if (answer->failed) {
      napi_value error = nullptr;
      napi_create_error(env, nullptr, text, &error);
      napi_reject_deferred(env, pending->deferred, error);
    } else {
      napi_resolve_deferred(env, pending->deferred, text);
    }
  }
  delete answer;
}

// Runs on the platform's completion thread; takes ownership of `answer`.
void settle(Pending* pending, Answer* answer) {
  bool handed = false;
  {
    std::lock_guard lock(pending->mutex);
    if (!pending->closed &&
        napi_call_threadsafe_function(pending->function, answer, napi_tsfn_nonblocking) == napi_ok) {
      napi_release_threadsafe_function(pending->function, napi_tsfn_release);
      handed = true;
    }
  }
  if (!handed) delete answer;
  unref(pending);
}

const char* accessOf(const un::Settings& settings) {
  if (settings.authorization_status == un::AuthorizationStatus::NotDetermined) return "not-determined";
  if (settings.authorization_status == un::AuthorizationStatus::Denied) return "denied";
  if (settings.alert_setting == un::Setting::Enabled && settings.alert_style != un::AlertStyle::None) return "granted";
  return "alerts-off";
}

void settleWithSettings(Pending* pending) {
  un::get_notification_settings([pending](const un::Settings& settings) {
    Answer* answer = nullptr;
    try {
      answer = new Answer{false, accessOf(settings)};
    } catch (const std::bad_alloc&) {
    }
    if (answer) {
      settle(pending, answer);
    } else {
      unref(pending);
    }
  });
}

napi_value unknownAccess(napi_env env) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  napi_create_promise(env, &deferred, &promise);
  napi_value word = nullptr;
  napi_create_string_utf8(env, "unknown", NAPI_AUTO_LENGTH, &word);
  napi_resolve_deferred(env, deferred, word);
  return promise;
}

// Makes the Pending of one call and its promise. When the thread-safe function cannot be made,
// the promise is rejected at once and no Pending is given back: without the function, a later
// answer would have no way to reach JavaScript.
Pending* makePending(napi_env env, napi_value* promise) {
  auto* pending = new Pending;
  napi_value name = nullptr;
  napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &name);
  napi_create_promise(env, &pending->deferred, promise);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, pending, finalizePending, pending,
                                      resolveAccess, &pending->function) != napi_ok) {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, kNoChannel, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, pending->deferred, error);
    delete pending;
    return nullptr;
  }
  napi_add_env_cleanup_hook(env, closeOnTeardown, pending);
  return pending;
}

bool hasBundleIdentifier() {
  auto id = platform::main_bundle::identifier();
  return id.has_value();
}

napi_value readAccess(napi_env env, napi_callback_info) {
  try {
    if (!hasBundleIdentifier()) return unknownAccess(env);
    napi_value promise = nullptr;
    if (Pending* pending = makePending(env, &promise)) settleWithSettings(pending);
    return promise;
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
}

napi_value requestAccess(napi_env env, napi_callback_info) {
  try {
    if (!hasBundleIdentifier()) return unknownAccess(env);
    napi_value promise = nullptr;
    Pending* pending = makePending(env, &promise);
    if (!pending) return promise;
    un::request_authorization(un::option::BADGE | un::option::SOUND | un::option::ALERT,
                              [pending](bool, const un::Error* error) {
                                if (!error) {
                                  settleWithSettings(pending);
                                  return;
                                }
                                Answer* answer = nullptr;
                                try {
                                  answer = new Answer{true, error->localized_description.value_or("")};
                                } catch (const std::bad_alloc&) {
                                }
                                if (answer) {
                                  settle(pending, answer);
                                } else {
                                  unref(pending);
                                }
                              });
    return promise;
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
}

napi_value init(napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  napi_create_function(env, "read", NAPI_AUTO_LENGTH, readAccess, nullptr, &fn);
  napi_set_named_property(env, exports, "read", fn);
  napi_create_function(env, "request", NAPI_AUTO_LENGTH, requestAccess, nullptr, &fn);
  napi_set_named_property(env, exports, "request", fn);
  return exports;
}

}  // namespace

extern "C" {
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) { return init(env, exports); }
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }
}
