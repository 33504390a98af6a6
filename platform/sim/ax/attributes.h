// What an element answers: attribute values worked out from the world, actions and writes with
// their effects on the world, and the hit test. Every function runs under the world's lock.
#pragma once

#include <string_view>

#include "platform/ax.h"
#include "state.h"

namespace platform::ax_tree {

struct Answer {
  ax::Status status = 0;
  ax::Ref value;  // empty with status 0: no value
};

// The element's attribute; knobs are applied by the caller.
Answer attribute(const world::World& w, const App& app, pid_t pid, const Element& e, std::string_view name);
// The system-wide element's attribute.
Answer system_attribute(const world::World& w, std::string_view name);
bool settable(const world::World& w, const App& app, const Element& e, std::string_view name);
ax::Status write(world::World& w, App& app, pid_t pid, Token token, std::string_view name, const ax::Ref& value);
ax::Status perform(world::World& w, App& app, pid_t pid, Token token, std::string_view action);
Answer parameterized(const world::World& w, const App& app, pid_t pid, const Element& e, std::string_view name,
                     const ax::Ref& parameter);
// The topmost element at a global point, of `only` when not 0. {0, 0} when none.
std::pair<pid_t, Token> hit(const world::World& w, pid_t only, double x, double y);

// The application whose answers a system-wide message waits for: the front one.
pid_t system_target(const world::World& w);

}  // namespace platform::ax_tree
