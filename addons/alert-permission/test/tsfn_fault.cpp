// Linked into a test-only build of the addon with --wrap: the host refuses every thread-safe
// function, as it may when it runs short of resources.
#include <node_api.h>

extern "C" napi_status __wrap_napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t,
                                                              size_t, void*, napi_finalize, void*,
                                                              napi_threadsafe_function_call_js,
                                                              napi_threadsafe_function* result) {
  if (result) *result = nullptr;
  return napi_generic_failure;
}
