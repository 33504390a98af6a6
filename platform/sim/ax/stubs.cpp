// Placeholder bodies while the simulated accessibility is being built.
#include "objects.h"

namespace platform::ax {
Ref create_application(pid_t) { return nullptr; }
Ref create_system_wide() { return nullptr; }
Status get_pid(const Ref&, pid_t&) { return FAILURE; }
Status set_messaging_timeout(const Ref&, float) { return FAILURE; }
Status copy_attribute_value(const Ref&, std::string_view, Ref&) { return FAILURE; }
Status copy_multiple_attribute_values(const Ref&, std::span<const std::string_view>, BatchOptions, Ref&) { return FAILURE; }
Status get_attribute_value_count(const Ref&, std::string_view, std::int64_t&) { return FAILURE; }
Status copy_attribute_values(const Ref&, std::string_view, std::int64_t, std::int64_t, Ref&) { return FAILURE; }
Status copy_parameterized_attribute_value(const Ref&, std::string_view, const Ref&, Ref&) { return FAILURE; }
Status is_attribute_settable(const Ref&, std::string_view, bool&) { return FAILURE; }
Status set_attribute_value(const Ref&, std::string_view, const Ref&) { return FAILURE; }
Status copy_action_names(const Ref&, Ref&) { return FAILURE; }
Status perform_action(const Ref&, std::string_view) { return FAILURE; }
Status copy_element_at_position(const Ref&, float, float, Ref&) { return FAILURE; }
bool is_process_trusted() { return false; }
bool resolvable(std::string_view) { return true; }
Status get_window(const Ref&, std::uint32_t&) { return FAILURE; }
Ref text_marker_range_create(const Ref&, const Ref&) { return nullptr; }
}  // namespace platform::ax

namespace platform::sim::ax {
std::optional<std::pair<pid_t, Token>> identity(const Ref&) { return std::nullopt; }
Ref element(pid_t p, Token t) { return std::make_shared<platform::ax::detail::ElementObject>(p, t); }
std::int64_t live_elements() { return platform::ax::detail::live_count(); }
Ref undecodable_value(platform::ax::ValueType) { return nullptr; }
std::optional<Token> find(pid_t, std::string_view, std::string_view) { return std::nullopt; }
std::optional<Token> window_element(WindowNumber) { return std::nullopt; }
bool set_behaviour(pid_t, Behaviour) { return false; }
std::optional<Behaviour> behaviour(pid_t) { return std::nullopt; }
bool set_app_knobs(pid_t, AppKnobs) { return false; }
bool set_knob(pid_t, Token, std::string_view, Knob) { return false; }
bool clear_knob(pid_t, Token, std::string_view) { return false; }
bool set_attribute(pid_t, Token, std::string_view, Ref) { return false; }
std::expected<Token, std::string> add_element(pid_t, Token, const nlohmann::json&) { return std::unexpected("not yet"); }
bool destroy(pid_t, Token) { return false; }
std::optional<Token> recreate(pid_t, Token) { return std::nullopt; }
void set_missing(std::string_view, bool) {}
void set_message_hook(std::function<void(const Message&)>) {}
std::vector<Entry> journal(std::uint64_t) { return {}; }
std::optional<WindowNumber> focused_window(pid_t) { return std::nullopt; }
std::expected<nlohmann::json, std::string> tree_json(WindowNumber) { return std::unexpected("not yet"); }
std::expected<nlohmann::json, std::string> tree_json_of_app(pid_t) { return std::unexpected("not yet"); }
}  // namespace platform::sim::ax
