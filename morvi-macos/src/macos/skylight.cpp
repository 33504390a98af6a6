#include "macos/skylight.h"

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "macos/thread_name.h"
#include "platform/run_loop.h"

namespace macos::skylight {

namespace sky = platform::skylight;

std::atomic<std::int32_t> ORDER_CONNECTION{0};

namespace {

// The one waiter for an order-in: the window and the sending end of its channel.
struct Watcher {
  std::uint32_t window = 0;
  capture::Sender<Ordered> sender;
};
struct Slot {
  std::mutex mutex;
  std::optional<Watcher> watcher;
};
// Never destroyed: the window-order thread may still call in while the process exits.
Slot& ORDER_WATCH = *new Slot();

// Built once; the test hook swaps in a fresh table while nothing else runs.
Symbols* table_slot() {
  static Symbols* table = new Symbols(resolve());  // kept for the life of the process
  return table;
}

void window_ordered(std::uint32_t type, const void* data, std::uint32_t length, void*) {
  if (type != sky::WINDOW_ORDERED || !data || length < 4) return;
  std::uint32_t window = 0;
  std::memcpy(&window, data, sizeof window);
  std::lock_guard lock(ORDER_WATCH.mutex);
  if (ORDER_WATCH.watcher && ORDER_WATCH.watcher->window == window) ORDER_WATCH.watcher->sender.send(Ordered{});
}

void drain_events() {
  auto next = symbols().get<sky::CreateNextEvent>(Entry::CreateNextEvent);
  if (!next) return;
  const auto connection = ORDER_CONNECTION.load();
  while (auto* event = next(connection)) sky::release_event(event);
}

std::optional<sky::ProcessSerialNumber> process_of(pid_t pid) {
  auto get = symbols().get<sky::GetProcessForPid>(Entry::GetProcessForPid);
  sky::ProcessSerialNumber psn;
  if (!get || get(pid, &psn) != 0) return std::nullopt;
  return psn;
}

// The window-order thread's set-up; true once notifications are installed on this thread's loop.
bool install_here() {
  const auto& s = symbols();
  auto new_connection = s.get<sky::NewConnection>(Entry::NewConnection);
  auto register_proc = s.get<sky::RegisterConnectionNotifyProc>(Entry::RegisterConnectionNotifyProc);
  auto event_port = s.get<sky::GetEventPort>(Entry::GetEventPort);
  auto set_options = s.get<sky::MachPortSetOptions>(Entry::MachPortSetOptions);
  if (!new_connection || !register_proc || !event_port || !s[Entry::CreateNextEvent] || !set_options) return false;
  sky::ConnectionId connection = 0;
  if (new_connection(0, &connection) != 0) return false;
  if (register_proc(connection, window_ordered, sky::WINDOW_ORDERED, nullptr) != 0) return false;
  sky::MachPortName name = 0;
  if (event_port(connection, &name) != 0) return false;
  auto port = sky::wrap_port(name, drain_events);
  if (!port) return false;
  set_options(port.get(), 0x40);
  auto source = sky::port_source(port);
  if (!source) return false;
  auto& loop = platform::RunLoop::current();
  loop.add_source(source, platform::DEFAULT_MODE);
  ORDER_CONNECTION.store(connection);
  return true;
}

}  // namespace

Symbols resolve() {
  Symbols s;
  sky::load_framework();
  const auto selector = sky::register_selector(sky::AUTHENTICATION_SELECTOR);
  static constexpr std::array<std::string_view, 18> FUNCTIONS = {
      sky::POST_TO_PID,
      sky::SET_AUTHENTICATION_MESSAGE,
      sky::RECORD_POINTER,
      sky::SET_WINDOW_LOCATION,
      sky::SET_INTEGER_VALUE_FIELD,
      sky::POST_EVENT_RECORD_TO,
      sky::GET_PROCESS_FOR_PID,
      sky::SET_FRONT_PROCESS_WITH_OPTIONS,
      sky::MAIN_CONNECTION_ID,
      sky::GET_WINDOW_OWNER,
      sky::CONNECTION_GET_PID,
      sky::FIND_WINDOW_AND_OWNER,
      sky::NEW_CONNECTION,
      sky::REGISTER_CONNECTION_NOTIFY_PROC,
      sky::REQUEST_NOTIFICATIONS_FOR_WINDOWS,
      sky::GET_EVENT_PORT,
      sky::CREATE_NEXT_EVENT,
      sky::MACH_PORT_SET_OPTIONS,
  };
  for (std::size_t i = 0; i < FUNCTIONS.size(); ++i) s.entries[i] = sky::symbol(FUNCTIONS[i]);
  const auto* cls = sky::class_named(sky::AUTHENTICATION_CLASS);
  const void* msg_send = sky::symbol(sky::MSG_SEND);
  const bool usable = cls && sky::responds_to(cls, selector) && msg_send;
  s.entries[static_cast<std::size_t>(Entry::AuthenticationClass)] = usable ? cls : nullptr;
  s.entries[static_cast<std::size_t>(Entry::Selector)] = selector;
  s.entries[static_cast<std::size_t>(Entry::MsgSend)] = msg_send;
  return s;
}

const Symbols& symbols() { return *table_slot(); }

std::optional<std::string_view> missing() {
  const auto& s = symbols();
  static constexpr std::array<std::pair<Entry, std::string_view>, 7> NEEDED = {{
      {Entry::PostToPid, sky::POST_TO_PID},
      {Entry::SetAuthenticationMessage, sky::SET_AUTHENTICATION_MESSAGE},
      {Entry::RecordPointer, sky::RECORD_POINTER},
      {Entry::SetWindowLocation, sky::SET_WINDOW_LOCATION},
      {Entry::SetIntegerValueField, sky::SET_INTEGER_VALUE_FIELD},
      {Entry::PostEventRecordTo, sky::POST_EVENT_RECORD_TO},
      {Entry::GetProcessForPid, sky::GET_PROCESS_FOR_PID},
  }};
  for (const auto& [entry, name] : NEEDED) {
    if (!s[entry]) return name;
  }
  if (!s[Entry::AuthenticationClass]) return AUTHENTICATION;
  return std::nullopt;
}

bool post_to_pid(pid_t pid, platform::events::Event& event, bool authenticate) {
  const auto& s = symbols();
  auto post = s.get<sky::PostToPid>(Entry::PostToPid);
  if (!post) return false;
  if (authenticate) {
    const auto* cls = static_cast<const sky::ObjcClass*>(s[Entry::AuthenticationClass]);
    auto record_of = s.get<sky::RecordPointer>(Entry::RecordPointer);
    auto attach = s.get<sky::SetAuthenticationMessage>(Entry::SetAuthenticationMessage);
    auto send = s.get<sky::MessageWithEventRecord>(Entry::MsgSend);
    if (!cls || !record_of || !attach || !send) return false;
    auto* record = record_of(&event);
    if (!record) return false;
    auto* message = send(cls, static_cast<sky::Selector>(s[Entry::Selector]), record, pid, 0);
    if (!message) return false;
    attach(&event, message);
  }
  post(pid, &event);
  return true;
}

std::array<std::uint8_t, sky::FOCUS_RECORD_BYTES> focus_record(std::uint32_t window, bool focus) {
  std::array<std::uint8_t, sky::FOCUS_RECORD_BYTES> r{};
  r[0x04] = 0xF8;
  r[0x08] = 0x0D;
  for (int i = 0; i < 4; ++i) r[0x3C + i] = static_cast<std::uint8_t>(window >> (8 * i));
  r[0x8A] = focus ? 1 : 2;
  return r;
}

bool focus_window(pid_t pid, std::uint32_t window, bool focus) {
  const auto psn = process_of(pid);
  auto post = symbols().get<sky::PostEventRecordTo>(Entry::PostEventRecordTo);
  if (!psn || !post) return false;
  const auto record = focus_record(window, focus);
  return post(&*psn, record.data()) == 0;
}

bool bring_front(pid_t pid, std::uint32_t window) {
  const auto psn = process_of(pid);
  auto set_front = symbols().get<sky::SetFrontProcessWithOptions>(Entry::SetFrontProcessWithOptions);
  if (!psn || !set_front) return false;
  return set_front(&*psn, window, sky::FRONT_WITH_WINDOW) == 0;
}

std::optional<pid_t> window_owner(std::uint32_t window) {
  const auto& s = symbols();
  auto main = s.get<sky::MainConnectionId>(Entry::MainConnectionId);
  auto owner_of = s.get<sky::GetWindowOwner>(Entry::GetWindowOwner);
  auto pid_of = s.get<sky::ConnectionGetPid>(Entry::ConnectionGetPid);
  if (!main || !owner_of || !pid_of) return std::nullopt;
  sky::ConnectionId owner = 0;
  if (owner_of(main(), window, &owner) != 0) return std::nullopt;
  pid_t pid = 0;
  if (pid_of(owner, &pid) != 0 || pid <= 0) return std::nullopt;
  return pid;
}

bool LazyStack::contains(std::uint32_t window) {
  if (!stack_) stack_ = read_ ? read_() : std::vector<windows::Stacked>{};
  for (const auto& s : *stack_) {
    if (s.number == window) return true;
  }
  return false;
}

std::optional<std::uint32_t> window_under(sky::Point point, std::uint32_t target, LazyStack& stack) {
  const auto& s = symbols();
  auto main = s.get<sky::MainConnectionId>(Entry::MainConnectionId);
  auto find = s.get<sky::FindWindowAndOwner>(Entry::FindWindowAndOwner);
  if (!main || !find) return std::nullopt;
  const auto own = main();
  sky::Point local;
  std::uint32_t window = 0;
  sky::ConnectionId owner = 0;
  if (find(own, 0, 1, 0, point, &local, &window, &owner) != 0) return std::nullopt;
  for (int examined = 1;; ++examined) {
    if (window == 0) return std::nullopt;
    // The server's own windows (the agent cursor above all) never count as covering the target.
    if (owner != own && (window == target || stack.contains(window))) return window;
    if (examined == WINDOW_UNDER_EXAMINED) return std::nullopt;
    const auto below = window;
    if (find(own, below, -1, 0, point, &local, &window, &owner) != 0) return std::nullopt;
  }
}

OrderWatch::~OrderWatch() {
  if (!live_) return;
  {
    std::lock_guard lock(ORDER_WATCH.mutex);
    ORDER_WATCH.watcher.reset();
  }
  if (auto request = symbols().get<sky::RequestNotificationsForWindows>(Entry::RequestNotificationsForWindows)) {
    request(ORDER_CONNECTION.load(), nullptr, 0);
  }
}

std::optional<OrderWatch> watch_order(std::uint32_t window) {
  const auto connection = ORDER_CONNECTION.load();
  auto request = symbols().get<sky::RequestNotificationsForWindows>(Entry::RequestNotificationsForWindows);
  if (!request || connection == 0) return std::nullopt;
  auto [sender, receiver] = capture::make_channel<Ordered>();
  std::optional<Watcher> previous;
  {
    std::lock_guard lock(ORDER_WATCH.mutex);
    previous = std::move(ORDER_WATCH.watcher);
    ORDER_WATCH.watcher.emplace(Watcher{window, std::move(sender)});
  }
  previous.reset();  // its receiver now reports a gone sender
  OrderWatch watch(std::move(receiver));
  if (request(connection, &window, 1) != 0) return std::nullopt;  // the drop ends the watch
  return watch;
}

bool install_order_watch() {
  std::promise<bool> ready;
  auto answer = ready.get_future();
  try {
    std::thread([ready = std::move(ready)]() mutable {
      name_this_thread("morvi-macos-window-order");
      bool installed = false;
      try {
        installed = install_here();
        ready.set_value(installed);
      } catch (...) {
        // A promise dropped without a value reads as "not installed".
        return;
      }
      try {
        if (installed) platform::RunLoop::current().run();
      } catch (...) {
        // The notifications end with the thread; the process goes on.
      }
    }).detach();
    return answer.get();
  } catch (...) {
    return false;
  }
}

namespace testing {

void reload_symbols() { *table_slot() = resolve(); }

void notify(std::uint32_t type, const void* data, std::uint32_t length) { window_ordered(type, data, length, nullptr); }

}  // namespace testing

}  // namespace macos::skylight
