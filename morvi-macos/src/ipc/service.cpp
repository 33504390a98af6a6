#include "ipc/service.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipc/hex.h"
#include "ipc/main_job.h"
#include "ipc/method_params.h"
#include "macos/apps/icon.h"
#include "macos/apps/launch.h"
#include "macos/apps/quit.h"
#include "macos/input/records.h"
#include "macos/keep_awake.h"
#include "macos/presence/arrange.h"
#include "macos/presence/cursor.h"
#include "macos/session.h"
#include "macos/status.h"

// Jobs are built, and their awaitables made, in statements of their own before they are
// awaited: GCC 12 destroys some temporaries of a co_await expression twice, and a job's
// by-value parameter is one of them.

namespace ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr platform::clock::Duration MAIN_LIMIT = 2s;
constexpr platform::clock::Duration LAUNCH_LIMIT = 5s;

Reply value(json result) { return Reply{std::move(result), {}}; }

Result<Reply> value(Result<json> result) {
  if (!result) return fail(std::move(result.error()));
  return value(std::move(*result));
}

std::unexpected<error::Error> invalid(std::string_view method, std::string_view why) {
  return fail(error::Code::BadParams, fmt::format("Invalid {} params: {}", method, why));
}

bool empty_params(const json& params) { return params.is_object() && params.empty(); }

// A blocking job whose state travels behind a plain pointer and is taken over when the job runs,
// so that no copy of what it owns (a permit, for one) can outlive or double the job.
template <typename F>
struct Handed {
  F* work;
  auto operator()() {
    std::unique_ptr<F> own(std::exchange(work, nullptr));
    return (*own)();
  }
};

template <typename F>
Handed<F> hand(F work) {
  return Handed<F>{new F(std::move(work))};
}

// A blocking job that threw instead of answering: `internal` with the job's failure text.
template <typename T>
Result<T> settle(JobResult<Result<T>> job, std::string_view failure) {
  if (!job) return fail(error::Code::Internal, fmt::format(fmt::runtime(failure), job.error()));
  return std::move(*job);
}

Result<Reply> presence_style(const json& params) {
  auto read = read_presence_style(params);
  if (!read) return invalid("presence_style", read.error());
  std::optional<std::array<double, 6>> accent;
  if (read->accent) {
    auto fill = hex(read->accent->fill);
    if (!fill) return fail(std::move(fill.error()));
    auto ink = hex(read->accent->ink);
    if (!ink) return fail(std::move(ink.error()));
    accent = std::array<double, 6>{(*fill)[0], (*fill)[1], (*fill)[2], (*ink)[0], (*ink)[1], (*ink)[2]};
  }
  macos::cursor::send(macos::cursor::Style{accent});
  return value(json{{"styled", true}});
}

}  // namespace

Service::Service(Runtime& runtime, Handlers handlers) : runtime_(runtime), handlers_(std::move(handlers)) {}

Result<ObservationHolder> Service::acquire_observation() {
  auto permit = Permit::try_acquire(observation_permit);
  if (!permit) return fail(error::Code::Busy, std::string(OBSERVATION_BUSY));
  return std::make_shared<Permit>(std::move(*permit));
}

asio::awaitable<Result<Reply>> Service::dispatch(const Request& request) {
  const std::string& method = request.method;
  const json& params = request.params;

  // Attendance comes before everything else for the methods that touch applications, whatever
  // their params; a launch then keeps the display awake even if it fails later.
  if (method == "apps" || method == "quit" || method == "launch") {
    if (auto attended = macos::session::attended(nullptr); !attended) co_return fail(std::move(attended.error()));
    if (method == "launch") macos::keep_awake::hold_display();
  }

  if (method == "status") {
    if (!empty_params(params)) co_return fail(error::Code::BadParams, std::string(EMPTY_PARAMS_ONLY));
    co_return value(macos::status());
  }
  if (method == "stop") {
    if (!empty_params(params)) co_return fail(error::Code::BadParams, std::string(EMPTY_PARAMS_ONLY));
    json stopped = macos::stop(handlers_.stop_captures);
    macos::arrange::release_stopped();
    co_return value(std::move(stopped));
  }
  if (method == "end") {
    auto read = read_end(params);
    if (!read) co_return invalid("end", read.error());
    macos::end_sessions(std::move(*read));
    co_return value(json{{"ended", true}});
  }
  if (method == "presence_style") co_return presence_style(params);
  if (method == "apps") co_return co_await apps(params);
  if (method == "launch") co_return co_await launch(params);
  if (method == "quit") co_return co_await quit(params);
  if (method == "icon") co_return co_await icon(params);
  if (method == "observe") co_return co_await observe(params);
  if (method == "wait_change") co_return co_await wait_change(params);
  if (method == "run_actions") co_return co_await run_actions(params);
  if (method == "mint_token") co_return value(handlers_.mint_token(params));
  if (method == "viewer") co_return fail(error::Code::BadRequest, std::string(VIEWER_REFUSED));
  co_return fail(error::Code::UnknownMethod, std::string(UNKNOWN_METHOD));
}

asio::awaitable<Result<Reply>> Service::apps(const json& params) {
  if (!empty_params(params)) co_return fail(error::Code::BadParams, std::string(EMPTY_PARAMS_ONLY));
  auto permit = Permit::try_acquire(applications_permit);
  if (!permit) co_return fail(error::Code::Busy, std::string(APPLICATIONS_BUSY));
  // The permit moves into the job: after a time-out the next apps or launch stays busy until the
  // main thread has run (or skipped) the job.
  auto job = [permit = std::move(*permit), list = handlers_.apps]() mutable { return list(); };
  auto listed_running = run_on_main<json>(runtime_.lifetime(), std::move(job), MAIN_LIMIT, APPS_JOB);
  auto listed = co_await std::move(listed_running);
  co_return value(std::move(listed));
}

asio::awaitable<Result<Reply>> Service::icon(const json& params) {
  auto read = macos::icon::read_params(params);
  if (!read) co_return invalid("icon", read.error());
  if (auto valid = read->validate(); !valid) co_return fail(std::move(valid.error()));

  std::optional<Bytes> png = handlers_.icon_cached(read->bundle_identifier);
  if (!png) {
    auto job = [bundle = read->bundle_identifier, render = handlers_.icon] { return render(bundle); };
    auto rendered_running =
        run_on_main<std::optional<Bytes>>(runtime_.lifetime(), std::move(job), MAIN_LIMIT, ICON_JOB);
    auto rendered = co_await std::move(rendered_running);
    if (!rendered) co_return fail(std::move(rendered.error()));
    png = std::move(*rendered);
  }
  if (!png || !*png) co_return value(json{{"icon", nullptr}});
  Reply reply = value(json{{"icon", {{"format", "png"}, {"height", 48}, {"width", 48}}}});
  // The cache's own bytes, shared: an icon is not copied for each reply.
  reply.bodies.push_back(error::Body{"icon", std::move(*png)});
  co_return reply;
}

asio::awaitable<Result<Reply>> Service::quit(const json& params) {
  auto read = macos::quit::read_params(params);
  if (!read) co_return invalid("quit", read.error());
  if (read->pid <= 0) co_return fail(error::Code::BadParams, "Quit requires a positive pid");
  auto holder = acquire_observation();
  if (!holder) co_return fail(std::move(holder.error()));
  auto work = [quit = handlers_.quit, pid = read->pid, holder = std::move(*holder)]() mutable {
    return quit(pid, std::move(holder));
  };
  auto job_running = runtime_.blocking(hand(std::move(work)));
  auto job = co_await std::move(job_running);
  co_return value(settle(std::move(job), "Quit worker failed: {}"));
}

asio::awaitable<Result<Reply>> Service::observe(const json& params) {
  auto read = model::ObserveParams::read(params);
  if (!read) co_return invalid("observe", read.error());
  if (auto valid = read->validate(); !valid) co_return fail(std::move(valid.error()));
  auto holder = acquire_observation();
  if (!holder) co_return fail(std::move(holder.error()));
  auto work = [observe = handlers_.observe, params = std::move(*read), epochs = epochs,
               holder = std::move(*holder)]() mutable {
    return observe(std::move(params), std::move(epochs), std::move(holder));
  };
  auto job_running = runtime_.blocking(hand(std::move(work)));
  auto job = co_await std::move(job_running);
  co_return settle(std::move(job), "Observation worker failed: {}");
}

asio::awaitable<Result<Reply>> Service::wait_change(const json& params) {
  auto read = model::WaitChangeParams::read(params);
  if (!read) co_return invalid("wait_change", read.error());
  if (auto valid = read->validate(); !valid) co_return fail(std::move(valid.error()));
  auto work = [wait = handlers_.wait_change, params = std::move(*read)]() mutable { return wait(std::move(params)); };
  auto job_running = runtime_.blocking(hand(std::move(work)));
  auto job = co_await std::move(job_running);
  co_return value(settle(std::move(job), "Wait worker failed: {}"));
}

asio::awaitable<Result<Reply>> Service::run_actions(const json& params) {
  auto read = actions::read_run_actions_params(params);
  if (!read) co_return fail(std::move(read.error()));
  if (const auto* target = read->target.target()) {
    if (auto valid = target->validate(); !valid) co_return fail(std::move(valid.error()));
  }
  // The after-batch observation may ask for neither a tree nor a screenshot.
  if (auto valid = read->observe.validate_clip(); !valid) co_return fail(std::move(valid.error()));
  if (auto valid = read->observe.validate_query(); !valid) co_return fail(std::move(valid.error()));
  // Read once before the permit: a stop that comes after this still stops the batch.
  const std::uint64_t generation = macos::input::STOPS.load();
  auto holder = acquire_observation();
  if (!holder) co_return fail(std::move(holder.error()));
  auto work = [run = handlers_.run_actions, params = std::move(*read), epochs = epochs, holder = std::move(*holder),
               generation]() mutable {
    return run(std::move(params), std::move(epochs), std::move(holder), generation);
  };
  auto job_running = runtime_.blocking(hand(std::move(work)));
  auto job = co_await std::move(job_running);
  co_return settle(std::move(job), "Input worker failed: {}");
}

asio::awaitable<Result<Reply>> Service::launch(const json& params) {
  // Attendance and the display hold were taken by dispatch.
  auto read = macos::launch::read_params(params);
  if (!read) co_return invalid("launch", read.error());
  auto permit = Permit::try_acquire(applications_permit);
  if (!permit) co_return fail(error::Code::Busy, std::string(APPLICATIONS_BUSY));
  // Held until the reply is built; the finish job keeps its share so that a request dropped
  // meanwhile still holds the permit until the launch has finished.
  auto held = std::make_shared<Permit>(std::move(*permit));

  auto progress = std::make_shared<std::atomic<bool>>(true);
  auto watch = [watch = handlers_.launch_watch, bundle = read->bundle_identifier,
                flag = std::weak_ptr<std::atomic<bool>>(progress)] { watch(bundle, flag); };
  auto watched_running = runtime_.blocking(hand(std::move(watch)));
  auto watched = co_await std::move(watched_running);
  if (!watched) {
    progress->exchange(false);
    co_return fail(error::Code::Internal, fmt::format("Launch watch failed: {}", watched.error()));
  }

  Result<macos::launch::Launched> launched = fail(error::Code::Internal, "launch did not start");
  auto start = [begin = handlers_.launch_begin, params = *read] { return begin(params); };
  auto pending_running = run_on_main<macos::launch::BegunPtr>(runtime_.lifetime(), std::move(start), LAUNCH_LIMIT,
                                                                LAUNCH_START_JOB);
  auto pending = co_await std::move(pending_running);
  if (!pending) {
    launched = fail(std::move(pending.error()));
  } else {
    auto work = [finish = handlers_.launch_finish, pending = std::move(*pending), permit = held]() mutable {
      auto result = finish(std::move(pending));
      permit.reset();
      return result;
    };
    auto job_running = runtime_.blocking(hand(std::move(work)));
    auto job = co_await std::move(job_running);
    launched = settle(std::move(job), "Launch worker failed: {}");
  }
  progress->exchange(false);
  if (!launched) co_return fail(std::move(launched.error()));

  auto read_job = [read_app = handlers_.app_after_launch, pid = launched->pid] { return read_app(pid); };
  auto app_running =
      run_on_main<std::optional<json>>(runtime_.lifetime(), std::move(read_job), MAIN_LIMIT, LAUNCH_READ_JOB);
  auto app = co_await std::move(app_running);
  if (!app) co_return fail(std::move(app.error()));

  auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  co_return value(json{{"pid", launched->pid},
                       {"launched", launched->launched},
                       {"bundleIdentifier", text_or_null(launched->bundle_identifier)},
                       {"name", text_or_null(launched->name)},
                       {"app", *app ? std::move(**app) : json(nullptr)}});
}

}  // namespace ipc
