#include "platform/preferences.h"

namespace platform::preferences {

Value copy_app_value(std::string_view) { return Missing{}; }

}  // namespace platform::preferences
