#include "macos/thread_name.h"

#include <pthread.h>

#include <string>

namespace macos {

void name_this_thread(std::string_view name) {
  constexpr std::size_t LIMIT = 15;
  std::string cut(name.substr(0, LIMIT));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace macos
