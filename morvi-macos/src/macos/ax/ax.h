// The accessibility element as the observation side keeps it, and what every reader of another
// application's accessibility shares: turning statuses into errors, decoding one attribute's
// answer, geometry, and the run-time lookup of the window-number call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "error.h"
#include "model/bounds.h"
#include "platform/ax.h"

namespace macos::ax {

using platform::ax::Ref;
using platform::ax::Status;

// Node ids: unique within the process, handed out by the epochs.
using NodeId = std::uint64_t;

// One retained accessibility element. Copies share the platform handle (one more retain); two
// elements are equal when the platform says they are the same on-screen element, whichever read
// reached them, so an element is a map key.
class Element {
 public:
  // The only way to make one from an arbitrary platform object: accessibility_failed "AX
  // attribute contained a non-element object" for anything but an element.
  static Result<Element> checked(Ref object);

  const Ref& ref() const { return ref_; }

  friend bool operator==(const Element& a, const Element& b) { return platform::ax::equal(a.ref_, b.ref_); }

 private:
  explicit Element(Ref ref) : ref_(std::move(ref)) {}
  Ref ref_;
};

struct ElementHash {
  std::size_t operator()(const Element& e) const { return platform::ax::hash(e.ref()); }
};
template <typename V>
using ElementMap = std::unordered_map<Element, V, ElementHash>;
using ElementSet = std::unordered_set<Element, ElementHash>;

// 0 is success. API_DISABLED: permission_denied "Accessibility permission is not granted";
// any other status: accessibility_failed "{operation} failed with AX error {status}" carrying the
// status. The only place that fills an error's os_status.
Result<void> ax_result(Status status, std::string_view operation);

// The raw outcome of reading one attribute.
struct Answer {
  struct Value {
    Ref object;  // neither the null object nor an error value
  };
  struct Null {};
  struct Error {
    Status status = 0;
  };
  std::variant<Value, Null, Error> kind;

  static Answer value(Ref object) { return Answer{Value{std::move(object)}}; }
  static Answer null() { return Answer{Null{}}; }
  static Answer error(Status status) { return Answer{Error{status}}; }
};

// The answer a platform object stands for: the null object (or none) is Null, an error value is
// Error with its status, anything else is Value.
Result<Answer> decoded(Ref object, std::string_view name);

// What most readers want of an answer: a value, absent, or an error only for the statuses that
// mean the read itself failed (permission, time-out, vanished element).
Result<std::optional<Ref>> slot(Answer answer, std::string_view name);

// "AXPosition" and "AXSize" as bounds relative to (origin_x, origin_y): absent when either is
// absent, or when the rectangle is not finite or not of positive size.
Result<std::optional<model::Bounds>> bounds(std::optional<Ref> position, std::optional<Ref> size, double origin_x,
                                            double origin_y);

// Sets the attribute to true and answers the raw status; its callers say what a failure means.
Status set_true(const Element& element, std::string_view name);

// The private window-number call, looked up once per process; absent when the system lacks it.
using WindowFunction = Status (*)(const Ref& element, std::uint32_t& window);
std::optional<WindowFunction> get_window();
// Forgets the lookup, so that a test can make the call missing or present again.
void reset_get_window();

// The marker-range maker, looked up once per process; absent when the system lacks it.
using MarkerRangeFunction = Ref (*)(const Ref& start, const Ref& end);
std::optional<MarkerRangeFunction> text_marker_range_create();
// Forgets the lookup, as reset_get_window does.
void reset_text_marker_range_create();

// While one lives, every read of another application's accessibility made on this thread (a walk's
// messages, a live element's reads, a notification's registration) first asks `check`, and its
// error ends the read unsent: a batch's reads then end at its stop instead of reading on from a
// slow application. Writes are not asked: each writer asks the stop itself right before writing.
// Scopes nest; the innermost one holds, and one made with `lifted` asks nothing, for the reads that
// must still be made after a stop (giving back what a batch borrowed, waiting for a paste).
class StopScope {
 public:
  explicit StopScope(std::function<Result<void>()> check);
  static StopScope lifted() { return StopScope({}); }
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::function<Result<void>()> check_;
  const std::function<Result<void>()>* outer_;
};

// What the innermost scope of this thread answers; success outside any scope.
Result<void> ask_stop();

// The attribute names the readers share.
inline constexpr std::string_view ROLE = "AXRole";
inline constexpr std::string_view PARENT = "AXParent";
inline constexpr std::string_view VALUE = "AXValue";
inline constexpr std::string_view POSITION = "AXPosition";
inline constexpr std::string_view SIZE = "AXSize";

}  // namespace macos::ax
