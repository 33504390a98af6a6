// One observation: what the record holds, epochs published only when the whole observation
// succeeds, node clips, and which error wins when several apply.
#include "macos/observe.h"

#include <gtest/gtest.h>

#include <future>

#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "macos/capture/streams.h"
#include "platform/capture.h"
#include "platform/faults.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/capture_support.h"

namespace {

using error::Code;
using json = nlohmann::json;
namespace world = platform::world;
namespace faults = platform::faults;

class Observation : public ::testing::Test {
 protected:
  void SetUp() override {
    world::install(platform::scene::default_world());
    faults::reset();
    macos::capture::stop_all();
    platform::capture::reset();
  }
  void TearDown() override {
    faults::reset();
    macos::capture::stop_all();
    platform::capture::reset();
    world::reset();
  }

  static model::Target window(std::string_view title) {
    for (const auto& w : macos::windows::on_screen().value_or(std::vector<macos::windows::WindowInfo>{}))
      if (w.title == title)
        return model::Target{w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
    ADD_FAILURE() << "no window " << title;
    return {};
  }

  Result<ipc::Reply> observe(const model::Surface& surface, model::Observe options) {
    auto permit = ipc::Permit::try_acquire(semaphore_);
    EXPECT_TRUE(permit) << "the permit of the previous observation is still taken";
    if (!permit) return fail(Code::Busy, "busy");
    return macos::observation(surface, epochs_, std::make_shared<ipc::Permit>(std::move(*permit)), std::move(options));
  }
  json record(const model::Surface& surface, model::Observe options) {
    auto r = observe(surface, std::move(options));
    EXPECT_TRUE(r) << (r ? "" : r.error().context);
    return r ? ipc::whole_result(std::move(*r)) : json();
  }

  static model::Observe tree() { return {}; }
  static model::Observe none() {
    model::Observe o;
    o.tree = model::TreeMode::None;
    return o;
  }
  static model::Observe shot(std::optional<model::Clip> clip = std::nullopt) {
    auto o = none();
    o.screenshot = true;
    o.clip = std::move(clip);
    return o;
  }

  // The id of the first node with this label.
  static std::uint64_t id_of(const json& rec, std::string_view label) {
    for (auto& n : rec["tree"]["nodes"])
      if (n.value("label", json()) == label) return n["id"].get<std::uint64_t>();
    ADD_FAILURE() << "no node " << label;
    return 0;
  }

  std::shared_ptr<ipc::Semaphore> semaphore_ = std::make_shared<ipc::Semaphore>();
  std::shared_ptr<model::Epochs> epochs_ = std::make_shared<model::Epochs>();
};

TEST_F(Observation, RecordsAndEpochs) {
  const auto textedit = model::Surface::window(window("Untitled"));
  auto first = record(textedit, tree());
  EXPECT_EQ(first["epoch"], 1);
  EXPECT_EQ(first["frontmost"], "TextEdit");
  EXPECT_TRUE(first.contains("tree"));
  EXPECT_FALSE(first.contains("display"));
  EXPECT_FALSE(first.contains("screenshot"));
  EXPECT_EQ(first["target"], model::to_json(textedit));
  EXPECT_TRUE(first["timings"].contains("treeMs") && first["timings"].contains("screenshotMs"));

  // Without a tree or a screenshot an observation still takes an epoch; the screen has "display".
  auto bare = record(model::Surface::screen(), none());
  EXPECT_EQ(bare["epoch"], 2);
  EXPECT_EQ(bare["display"], model::to_json(macos::windows::main_display()));
  for (auto key : {"tree", "screenshot", "screenshotFailure"}) EXPECT_FALSE(bare.contains(key)) << key;

  // A screenshot alone takes the next epoch; the next tree diffs against it, as unchanged.
  auto image = observe(textedit, shot());
  ASSERT_TRUE(image) << image.error().context;
  EXPECT_EQ(image->result["epoch"], 3);
  ASSERT_EQ(image->bodies.size(), 1u);
  EXPECT_EQ(image->bodies[0].role, "screenshot");
  EXPECT_TRUE(test::decode_lossless(image->bodies[0].bytes()));
  EXPECT_EQ(image->result["screenshot"]["width"], 1280);
  auto again = record(textedit, tree());
  EXPECT_EQ(again["epoch"], 4);
  EXPECT_EQ(again["tree"]["diff"]["added"], json::array());
  EXPECT_EQ(again["tree"]["diff"]["removed"], json::array());
  EXPECT_EQ(again["tree"]["nodes"], first["tree"]["nodes"]);

  // Refused observations take none.
  auto moved = window("Untitled");
  moved.bounds.width += 1;
  auto stale = observe(model::Surface::window(moved), tree());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, Code::StaleTarget);
  EXPECT_EQ(stale.error().context, macos::windows::TARGET_CHANGED);
  EXPECT_EQ(record(model::Surface::screen(), none())["epoch"], 5);
}

TEST_F(Observation, WrittenTreeIsWhatTheWholeReplyWouldCarry) {
  // The reply's header is byte for byte what it was when the tree was built as JSON objects.
  const auto same_header = [&](const model::Surface& surface, model::Observe options) {
    auto got = observe(surface, std::move(options));
    ASSERT_TRUE(got) << got.error().context;
    ASSERT_TRUE(got->written.contains("tree"));
    ipc::Reply whole{ipc::whole_result(*got), {}};
    EXPECT_EQ(ipc::encode_reply(3, std::move(*got), "observe").header,
              ipc::encode_reply(3, std::move(whole), "observe").header);
  };
  auto whole = tree();
  whole.whole = true;
  std::vector<model::Surface> surfaces{model::Surface::screen()};
  const auto listed = macos::windows::on_screen().value();
  for (const auto& w : listed)
    if (w.title) surfaces.push_back(model::Surface::window(window(*w.title)));
  for (int round = 0; round < 2; ++round)  // the second diffs against the first
    for (const auto& s : surfaces) {
      same_header(s, tree());
      same_header(s, whole);
    }

  const json scene = json::parse(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
    "applications": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 10000001}],
    "windows": [{"owner": "com.example.notes", "number": 1001, "title": "Odd \"texts\"", "bounds": [100, 80, 600, 400],
                 "tree": {"children": [
                   {"role": "AXStaticText", "value": "tab\t nl\n ctl\u0001 \u00e9\u4e2d\ud83d\ude00 \\ /", "frame": [100.5, 80.25, 10, 10]},
                   {"role": "AXButton", "title": "", "description": "from description"},
                   {"role": "AXWebArea", "title": "Page", "frame": [100, 80, 600, 400], "children": [
                     {"role": "AXLink", "title": "far", "frame": [100, 5000, 50, 10]},
                     {"role": "AXLink", "title": "near", "frame": [110, 90, 50, 10]}]}]}}],
    "front": "com.example.notes"})");
  world::install(platform::scene::parse(scene.dump(), "odd-texts").value());
  const auto odd = model::Surface::window(window("Odd \"texts\""));
  same_header(odd, tree());
  same_header(odd, whole);
}

TEST_F(Observation, NodeClips) {
  const auto textedit = model::Surface::window(window("Untitled"));
  auto walked = record(textedit, tree());
  const auto wrap = id_of(walked, "Wrap");
  // The checkbox lies at (330, 150, 80, 24), the window at (160, 120).
  auto clipped = observe(textedit, shot(model::Clip{model::NodeClip{wrap}}));
  ASSERT_TRUE(clipped) << clipped.error().context;
  EXPECT_EQ(clipped->result["screenshot"]["contentRect"], json({{"x", 330}, {"y", 150}, {"width", 80}, {"height", 24}}));
  auto picture = test::decode_lossless(clipped->bodies.at(0).bytes());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->at(0, 0), test::pattern(textedit.target()->window_id, 170.25, 30.25));

  // An id the surface's ledger does not hold: stale_ref, and no epoch.
  auto unknown = observe(textedit, shot(model::Clip{model::NodeClip{999999}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, Code::StaleRef);
  EXPECT_EQ(unknown.error().context, "Screenshot clip names element 999999, which has no bounds in the current tree");
  EXPECT_EQ(record(textedit, none())["epoch"], 3);

  // A surface never walked has no ledger at all.
  auto safari = observe(model::Surface::window(window("Start Page")), shot(model::Clip{model::NodeClip{wrap}}));
  ASSERT_FALSE(safari);
  EXPECT_EQ(safari.error().code, Code::StaleRef);
}

TEST_F(Observation, WhichErrorWins) {
  // Session and trust come first, before anything is walked or captured.
  world::change([](world::World& w) { w.session.locked = true; });
  auto locked = observe(model::Surface::screen(), tree());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, Code::Locked);
  EXPECT_EQ(locked.error().context, "The console session is locked");
  world::change([](world::World& w) {
    w.session.locked = false;
    w.permissions.accessibility = false;
  });
  auto untrusted = observe(model::Surface::screen(), tree());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, Code::PermissionDenied);
  EXPECT_EQ(untrusted.error().context, "Accessibility permission is not granted");
  // A screenshot alone needs no accessibility.
  auto screen = observe(model::Surface::screen(), shot());
  ASSERT_TRUE(screen) << screen.error().context;
  EXPECT_EQ(screen->result["epoch"], 1);
  world::change([](world::World& w) { w.permissions.accessibility = true; });

  // Safari's window moves while its capture waits for the platform: the capture fails on the
  // moved bounds, and the window check's own text wins; the window's history is forgotten.
  const auto safari = model::Surface::window(window("Start Page"));
  ASSERT_TRUE(observe(safari, tree()));
  EXPECT_EQ(epochs_->surfaces().size(), 2u);
  faults::set("capture_content", faults::Fault::never());
  auto pending = std::async(std::launch::async, [&] { return observe(safari, shot()); });
  test::eventually([] { return faults::blocked("capture_content") == 1; });
  world::change([&](world::World& w) {
    world::set_bounds(w, safari.target()->window_id, platform::Rect{90, 60, 1100, 720});
  });
  faults::release("capture_content");
  auto moved = pending.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, Code::StaleTarget);
  EXPECT_EQ(moved.error().context, macos::windows::TARGET_CHANGED);
  EXPECT_EQ(epochs_->surfaces().size(), 1u) << "only the screen is remembered";
  EXPECT_TRUE(macos::capture::cached().size() <= 1u);
}

TEST_F(Observation, ACaptureFailureDuringATreeIsReportedBesideIt) {
  // Frames that cannot be read fail the capture with capture_failed: beside a tree it is only
  // reported, without a tree it fails the observation.
  auto k = platform::capture::knobs();
  k.buffer = platform::capture::BufferFault::NotBgra;
  platform::capture::set_knobs(k);
  const auto textedit = model::Surface::window(window("Untitled"));
  auto with_tree = tree();
  with_tree.screenshot = true;
  auto walked = observe(textedit, with_tree);
  ASSERT_TRUE(walked) << walked.error().context;
  EXPECT_TRUE(walked->written.contains("tree"));
  EXPECT_FALSE(walked->result.contains("screenshot"));
  EXPECT_EQ(walked->result["screenshotFailure"], "Capture stream delivered a pixel format other than BGRA");
  EXPECT_TRUE(walked->bodies.empty());
  EXPECT_EQ(walked->result["epoch"], 1);

  auto alone = observe(textedit, shot());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code, Code::CaptureFailed);
  EXPECT_EQ(record(textedit, tree())["epoch"], 2) << "the failed observation took no epoch";
}

TEST_F(Observation, TrustLostWhileCapturing) {
  // Trust goes while the capture waits for the platform: the revoked trust is reported, unless
  // the window also moved, whose check comes first. Nothing is published either way.
  struct Case {
    bool move;
    Code code;
    std::string_view context;
  };
  for (const auto& c : {Case{false, Code::PermissionDenied, "Accessibility permission was revoked during observation"},
                        Case{true, Code::StaleTarget, macos::windows::TARGET_CHANGED}}) {
    world::change([](world::World& w) { w.permissions.accessibility = true; });
    macos::capture::stop_all();  // so that the capture asks the platform again
    const auto textedit = model::Surface::window(window("Untitled"));
    auto both = tree();
    both.screenshot = true;
    faults::set("capture_content", faults::Fault::never());
    auto pending = std::async(std::launch::async, [&] { return observe(textedit, both); });
    test::eventually([] { return faults::blocked("capture_content") == 1; });
    world::change([&](world::World& w) {
      w.permissions.accessibility = false;
      if (c.move) world::set_bounds(w, textedit.target()->window_id, platform::Rect{170, 120, 640, 480});
    });
    faults::release("capture_content");
    auto lost = pending.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, c.code);
    EXPECT_EQ(lost.error().context, c.context);
    EXPECT_TRUE(epochs_->surfaces().empty());
  }
}

}  // namespace
