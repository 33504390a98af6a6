// Accessibility: elements of other applications, their attributes, actions and window numbers.
//
// Objects are shared and immutable: a Ref is one retain of a platform object, copying it retains,
// dropping it releases. Each fetch of an element gives a new handle object; two handles on the
// same element are equal() with equal hash(), never the same pointer.
//
// What each call blocks on. A message goes to the application that owns the element and blocks
// the caller until the application answers or the handle's messaging time-out passes, whichever
// comes first; on the time-out it answers CANNOT_COMPLETE. The messages: copy_attribute_value,
// copy_multiple_attribute_values, get_attribute_value_count, copy_attribute_values,
// copy_parameterized_attribute_value, is_attribute_settable, set_attribute_value,
// copy_action_names, perform_action, copy_element_at_position and get_window. A new handle's
// time-out is the platform's long default (DEFAULT_TIMEOUT); set_messaging_timeout changes it for
// that handle object only (0 puts the default back). Without the Accessibility permission every
// message answers API_DISABLED, also one already waiting when the permission goes.
// A message to an element that no longer exists (destroyed, its window closed, its application
// ended) answers INVALID_UI_ELEMENT.
// Local calls never wait: the value helpers, create_application, create_system_wide, get_pid,
// set_messaging_timeout, is_process_trusted, resolvable and text_marker_range_create.
//
// Observers. An observer of one process hears the notifications added to it (a name on an
// element); registered on the application element, a name is heard for every element of that
// application. Creating an observer sends no message and works for any pid. Adding a notification
// is a message like the others (bounded by the element's messaging time-out; a hung application
// makes it fail with CANNOT_COMPLETE), and an application may refuse a name
// (NOTIFICATION_UNSUPPORTED); a pid without an application refuses every name. Removing one is
// local. The callback runs only on a thread whose run loop holds the observer's source, while that
// thread runs its loop in a mode the source was added to; until then notifications wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/types.h"

namespace platform::ax {

// ---- statuses: the platform's numbers ----
using Status = std::int32_t;
inline constexpr Status SUCCESS = 0;
inline constexpr Status FAILURE = -25200;                  // the application failed to answer
inline constexpr Status ILLEGAL_ARGUMENT = -25201;         // also: a batch the application refuses
inline constexpr Status INVALID_UI_ELEMENT = -25202;       // the element no longer exists
inline constexpr Status INVALID_UI_ELEMENT_OBSERVER = -25203;
inline constexpr Status CANNOT_COMPLETE = -25204;          // time-out, or the application cannot answer
inline constexpr Status ATTRIBUTE_UNSUPPORTED = -25205;
inline constexpr Status ACTION_UNSUPPORTED = -25206;
inline constexpr Status NOTIFICATION_UNSUPPORTED = -25207;
inline constexpr Status NOT_IMPLEMENTED = -25208;
inline constexpr Status NOTIFICATION_ALREADY_REGISTERED = -25209;
inline constexpr Status NOTIFICATION_NOT_REGISTERED = -25210;
inline constexpr Status API_DISABLED = -25211;             // the process is not trusted
inline constexpr Status NO_VALUE = -25212;
inline constexpr Status PARAMETERIZED_ATTRIBUTE_UNSUPPORTED = -25213;
inline constexpr Status NOT_ENOUGH_PRECISION = -25214;

// The platform's default messaging time-out of a new handle.
inline constexpr auto DEFAULT_TIMEOUT = std::chrono::seconds(6);

// ---- objects ----
enum class TypeId : std::uint32_t {
  None = 0,  // an empty Ref
  Null,      // the null object
  Boolean,
  Number,
  String,
  Array,
  Dictionary,
  Element,
  Value,  // points, sizes, rects, ranges and error statuses
  TextMarker,
  TextMarkerRange,
};

class Object {
 public:
  virtual ~Object() = default;
  virtual TypeId type() const = 0;
};
using Ref = std::shared_ptr<const Object>;

TypeId type_of(const Ref& object);
// Platform equality and hash: elements by (pid, token), values by content.
bool equal(const Ref& a, const Ref& b);
std::size_t hash(const Ref& object);

// The null object (distinct from an empty Ref).
Ref null();

Ref boolean(bool value);
std::optional<bool> boolean_value(const Ref& object);  // nullopt: not a boolean

// Numbers hold a 64-bit integer or a 64-bit float and say whether a conversion was exact.
Ref number(std::int64_t value);
Ref number(double value);
template <typename T>
struct Converted {
  T value{};
  bool exact = false;
};
std::optional<Converted<double>> number_f64(const Ref& object);  // nullopt: not a number
std::optional<Converted<std::int64_t>> number_i64(const Ref& object);
bool number_is_float(const Ref& object);

// Strings are UTF-16 and may hold unpaired surrogates.
Ref string(std::string_view utf8);
Ref string(std::u16string utf16);
std::optional<std::u16string> string_characters(const Ref& object);  // nullopt: not a string
std::int64_t string_length(const Ref& object);                      // UTF-16 units; 0 for a non-string
// The byte copy: converts the units [start, start + length) to UTF-8 into `buffer`, whole
// characters only, stopping before a character that does not fit. A unit that cannot be
// converted (an unpaired surrogate) becomes `loss_byte`, or stops the copy when it is 0.
struct Copied {
  std::int64_t units = 0;  // UTF-16 units converted
  std::int64_t bytes = 0;  // bytes written
};
Copied string_get_bytes(const Ref& string, std::int64_t start, std::int64_t length, char loss_byte,
                        std::span<char> buffer);
// Test and sim helper: UTF-8 of a string, unpaired surrogates as U+FFFD.
std::optional<std::string> string_utf8(const Ref& object);

// Arrays may hold empty Refs (null entries) and objects of any type.
Ref array(std::vector<Ref> items);
std::int64_t array_count(const Ref& object);          // -1 for a non-array
Ref array_at(const Ref& object, std::int64_t index);  // empty out of range

Ref dictionary(std::vector<std::pair<std::string, Ref>> entries);
Ref dictionary_get(const Ref& object, std::string_view key);

// Accessibility values.
enum class ValueType : std::uint32_t { Illegal = 0, Point = 1, Size = 2, Rect = 3, Range = 4, Error = 5 };
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Range {
  std::int64_t location = 0, length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
Ref value(Point p);
Ref value(Size s);
Ref value(platform::Rect r);
Ref value(Range r);
Ref error_value(Status status);
ValueType value_type(const Ref& object);  // Illegal for anything but a value
// Extraction: nullopt when the object is not a value of that type or cannot be decoded.
std::optional<Point> value_point(const Ref& object);
std::optional<Size> value_size(const Ref& object);
std::optional<platform::Rect> value_rect(const Ref& object);
std::optional<Range> value_range(const Ref& object);
std::optional<Status> value_error(const Ref& object);

// ---- elements ----

// The application element of a pid (empty when the platform gives none) and the system-wide
// element (whose "AXFocusedUIElement" and "AXFocusedApplication" are those of the front
// application, and whose hit test covers every application).
Ref create_application(pid_t pid);
Ref create_system_wide();
Status get_pid(const Ref& element, pid_t& pid);
// Seconds (kept to the microsecond); 0 puts the default back; negative is ILLEGAL_ARGUMENT.
Status set_messaging_timeout(const Ref& element, float seconds);

Status copy_attribute_value(const Ref& element, std::string_view attribute, Ref& value);
// One array entry per name: the value, the null object when there is none, or an error value
// for a failing attribute. With STOP_ON_ERROR the first failing attribute ends the read with its
// status instead.
enum class BatchOptions : std::uint32_t { None = 0, StopOnError = 1 };
Status copy_multiple_attribute_values(const Ref& element, std::span<const std::string_view> attributes,
                                      BatchOptions options, Ref& values);
Status get_attribute_value_count(const Ref& element, std::string_view attribute, std::int64_t& count);
// Entries [index, index + max_values) of an array attribute.
Status copy_attribute_values(const Ref& element, std::string_view attribute, std::int64_t index,
                             std::int64_t max_values, Ref& values);
// "AXStringForRange" (a range value), "AXTextMarkerForIndex" (a number),
// "AXUIElementsForSearchPredicate" (a dictionary).
Status copy_parameterized_attribute_value(const Ref& element, std::string_view attribute, const Ref& parameter,
                                          Ref& value);
Status is_attribute_settable(const Ref& element, std::string_view attribute, bool& settable);
Status set_attribute_value(const Ref& element, std::string_view attribute, const Ref& value);
Status copy_action_names(const Ref& element, Ref& names);
Status perform_action(const Ref& element, std::string_view action);
// The topmost element at a global point; asked of an application element, only that
// application's elements count.
Status copy_element_at_position(const Ref& element, float x, float y, Ref& found);

bool is_process_trusted();

// ---- observers ----
class Observer {
 public:
  virtual ~Observer() = default;
};
using ObserverRef = std::shared_ptr<Observer>;
// Called with the observer, the element the notification is about, its name and the context
// value given when it was added.
using ObserverCallback = void (*)(Observer& observer, const Ref& element, std::string_view notification,
                                  void* context);
// Faults: "observer_create" fails with its status; "observer_create_null" answers SUCCESS with no
// observer; "observer_run_loop_source" leaves the observer without a source.
Status observer_create(pid_t pid, ObserverCallback callback, ObserverRef& observer);
Status observer_add_notification(const ObserverRef& observer, const Ref& element, std::string_view notification,
                                 void* context);
Status observer_remove_notification(const ObserverRef& observer, const Ref& element, std::string_view notification);
// The source to add to a run loop; nullptr when there is none.
std::shared_ptr<Source> observer_get_run_loop_source(const ObserverRef& observer);

// ---- calls looked up at run time, each resolvable or missing ----
inline constexpr std::string_view GET_WINDOW = "_AXUIElementGetWindow";
inline constexpr std::string_view TEXT_MARKER_RANGE_CREATE = "AXTextMarkerRangeCreate";
bool resolvable(std::string_view symbol);
// The window-server number of the window the element is drawn in; FAILURE for an element outside
// windows. Only when GET_WINDOW is resolvable.
Status get_window(const Ref& element, std::uint32_t& window);
// A marker range from two markers; empty on failure. Only when TEXT_MARKER_RANGE_CREATE is
// resolvable.
Ref text_marker_range_create(const Ref& start, const Ref& end);

}  // namespace platform::ax

// ---- the simulated accessibility: state, knobs and views for tests and the control socket ----
//
// Every application's tree lives in the world (platform/ax_tree.h), loaded from the scene's tree
// keys. Elements are named by (pid, token); the application element is token APP.
namespace platform::sim::ax {

using platform::ax::Ref;
using platform::ax::Status;
using Token = std::uint64_t;
inline constexpr Token APP = 1;

// The (pid, token) a handle stands on; nullopt for a non-element. The system-wide element is
// (0, 0).
std::optional<std::pair<pid_t, Token>> identity(const Ref& element);
// A new handle on an element (whether or not it still exists).
Ref element(pid_t pid, Token token);
// Element handle objects alive in the process, for leak checks.
std::int64_t live_elements();
// A value of the given type whose content cannot be extracted (an undecodable error value...).
Ref undecodable_value(platform::ax::ValueType type);

// The first element of the application's tree (depth first from the application element, open
// menus included) with this role and, when given, this title; nullopt when none.
std::optional<Token> find(pid_t pid, std::string_view role, std::string_view title = {});
std::optional<Token> window_element(WindowNumber window);  // the element drawn as that window

// How an application answers messages.
struct Behaviour {
  enum class Kind : std::uint8_t { Normal, Slow, Hung };
  Kind kind = Kind::Normal;
  clock::Duration latency{};  // Slow: each message takes this long
  friend bool operator==(const Behaviour&, const Behaviour&) = default;
};
bool set_behaviour(pid_t pid, Behaviour behaviour);  // false for an application without a tree
std::optional<Behaviour> behaviour(pid_t pid);

enum class Enablement : std::uint8_t {
  None,      // the tree shows at once
  Manual,    // children stay hidden until "AXManualAccessibility" is set true
  Enhanced,  // "AXManualAccessibility" answers ATTRIBUTE_UNSUPPORTED; "AXEnhancedUserInterface" enables
};
struct AppKnobs {
  bool refuse_batches = false;    // batches answer ILLEGAL_ARGUMENT
  // Notification names the application refuses to register (NOTIFICATION_UNSUPPORTED); "*"
  // refuses every name.
  std::vector<std::string> refused_notifications{};
  Enablement enablement = Enablement::None;
  clock::Duration enable_delay{};  // children appear this long after enablement
  bool no_application_element = false;  // create_application answers nothing
  // The keyboard. While `modal_window` names one of its windows on screen, that window stays the
  // key window whatever is asked (an application-modal dialog); 0: none.
  WindowNumber modal_window = 0;
  bool reports_key_window = true;   // false: "AXFocusedWindow" and "AXMainWindow" answer no value
  bool posts_deactivation = true;   // false: a defocus record posts no "AXApplicationDeactivated"
  bool takes_selected_text = true;  // false: writing "AXSelectedText" succeeds and changes nothing
};
bool set_app_knobs(pid_t pid, AppKnobs knobs);

// Faults of one attribute (or action) of one element. Special names: ACTIONS for
// copy_action_names, WINDOW for get_window, TIMEOUT for set_messaging_timeout (status only),
// HIT for copy_element_at_position asked of this element.
inline constexpr std::string_view ACTIONS = "(action names)";
inline constexpr std::string_view WINDOW = "(window number)";
inline constexpr std::string_view TIMEOUT = "(messaging timeout)";
inline constexpr std::string_view HIT = "(hit test)";
struct Knob {
  std::optional<Status> status{};     // answered instead (a batch holds it as an error value)
  std::optional<Ref> value{};         // answered instead: a wrong type, a stray array...; an
                                      // empty Ref answers SUCCESS with no value
  bool null_batch_entry = false;      // a batch naming it holds an empty entry there
  int batch_length_delta = 0;         // a batch naming it answers this many entries more (or fewer)
  std::optional<std::int64_t> count{};  // get_attribute_value_count answers this (negative allowed)
  clock::Duration latency{};          // added to each message naming it
};
bool set_knob(pid_t pid, Token token, std::string_view name, Knob knob);
bool clear_knob(pid_t pid, Token token, std::string_view name);

// Tree changes a test makes between observations, as the application would.
// Sets or removes (empty Ref) a stored attribute ("AXTitle", "AXValue", ...).
bool set_attribute(pid_t pid, Token token, std::string_view name, Ref value);
// Adds an element (the scene's element form) as the last child of `parent`.
std::expected<Token, std::string> add_element(pid_t pid, Token parent, const nlohmann::json& element);
// Destroys the element and everything under it: handles on them answer INVALID_UI_ELEMENT.
bool destroy(pid_t pid, Token token);
// The same element under a new token (a new identity); the old token is destroyed.
std::optional<Token> recreate(pid_t pid, Token token);

// A sheet on the application's `window` holding a text field (the keyboard focus) and a "Save"
// button, drawn by a service process (`bundle_id`, background only) in a window of the sheet's
// frame just above it, as out-of-process panels are. With `responsible`, the service works for the
// application (the responsibility call answers the application's pid); with `hosted`, the sheet's
// own window belongs to the service too. Keys delivered to the service reach the field; keys
// delivered to the application do not. nullopt when the window is not one of the application's.
struct ServiceSheet {
  pid_t service = 0;
  WindowNumber sheet_window = 0;    // the window the sheet element is drawn as
  WindowNumber service_window = 0;  // the service's window over it (the same one when hosted)
  Token sheet = 0;
  Token field = 0;
};
struct ServiceSheetOptions {
  std::string bundle_id = "com.apple.appkit.xpc.openAndSavePanelService";
  bool responsible = true;
  bool hosted = false;
};
std::optional<ServiceSheet> add_service_sheet(pid_t pid, WindowNumber window, const ServiceSheetOptions& options = {});

// Notifications. The world posts the platform's notifications for every change, whoever made it,
// by comparing the state before and after: values ("AXValueChanged"), selections
// ("AXSelectedTextChanged", "AXSelectedRowsChanged", "AXSelectedChildrenChanged"), titles, focus
// ("AXFocusedUIElementChanged"; "AXFocusedWindowChanged" on the new key window, or the
// application when it has none), menus ("AXMenuOpened", "AXMenuItemSelected", "AXMenuClosed"),
// windows ("AXWindowCreated", "AXMoved", "AXResized", "AXUIElementDestroyed"), elements
// ("AXCreated", "AXUIElementDestroyed", "AXLayoutChanged", "AXExpandedChanged",
// "AXElementBusyChanged") and rows ("AXRowCountChanged"). A defocus record (platform/skylight.h)
// posts "AXApplicationDeactivated" on the application. Tests may post one themselves, as the
// application would.
void post(pid_t pid, Token token, std::string_view notification);
// Observers alive in the process, for leak checks.
std::int64_t live_observers();

// Makes a symbol of the run-time lookups missing or resolvable again.
void set_missing(std::string_view symbol, bool missing);

// Called at the start of every message, on the calling thread, outside every lock (a test may
// revoke the permission or change the tree from it). `call` is the platform call's name here
// ("copy_attribute_value", ...), `name` the attribute or action ("" when none).
struct Message {
  pid_t pid = 0;
  Token token = 0;
  std::string_view call;
  std::string_view name;
};
void set_message_hook(std::function<void(const Message&)> hook);  // empty: none

// Actions performed and attributes written through accessibility, in order, from `since` on, as
// far as the control socket's event log still keeps them (its newest entries, every route counted).
struct Entry {
  std::uint64_t seq = 0;
  pid_t pid = 0;
  Token token = 0;
  WindowNumber window = 0;  // the window the element is drawn in, 0 for none
  std::string name;         // the action or the attribute written
  Status status = 0;
};
std::vector<Entry> journal(std::uint64_t since = 0);

// The focused window of an application (its main window), nullopt when it has none.
std::optional<WindowNumber> focused_window(pid_t pid);

// The tree as the application holds it, read directly (never waits, also for a hung
// application): {"role", "subrole", "title", "description", "identifier", "value", "frame":
// [x, y, w, h] global, "focused", "enabled", "selected", "actions", "settable", "children"}, with
// members the element lacks left out. By window number: the element drawn as that window; by
// pid: the application element (menu bar first). The error is a sentence for the control socket.
std::expected<nlohmann::json, std::string> tree_json(WindowNumber window);
std::expected<nlohmann::json, std::string> tree_json_of_app(pid_t pid);

}  // namespace platform::sim::ax
