// The toolkit probe over the simulated processes' memory regions: which loaded files name a
// toolkit, how the scan ends, and the per-process cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/toolkit.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/sim_scene.h"

namespace {

namespace toolkit = macos::toolkit;
namespace world = platform::world;

constexpr std::uint64_t PAGE = 0x4000;

void forget_probes() {
  std::lock_guard lock(toolkit::seen().mutex);
  toolkit::seen().entries.clear();
}

// Anonymous regions, one page each from `first`, then the given files after them.
std::vector<world::Region> regions(std::uint64_t anonymous, const std::vector<std::string>& files,
                                   std::uint64_t first = 0x100000000) {
  std::vector<world::Region> out;
  std::uint64_t at = first;
  for (std::uint64_t i = 0; i < anonymous; ++i, at += PAGE) out.push_back({at, PAGE, ""});
  for (const auto& f : files) {
    out.push_back({at, PAGE, f});
    at += PAGE;
  }
  return out;
}

class Probe : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(std::string(platform::scene::default_text()).c_str(), "default");
    forget_probes();
    std::tie(pid, started) = world::read([](const world::World& w) {
      for (const auto& p : w.processes)
        if (p.name == "Notes") return std::pair{p.pid, p.started_ms};
      return std::pair{pid_t{0}, std::int64_t{0}};
    });
    ASSERT_NE(pid, 0);
  }
  void TearDown() override {
    forget_probes();
    close_scene();
  }

  void load(std::vector<world::Region> list, bool unreadable = false) {
    world::change([&](world::World& w) {
      auto* p = world::find_process(w, pid);
      p->regions = std::move(list);
      p->regions_unreadable = unreadable;
    });
  }
  std::optional<std::string_view> probe() { return toolkit::pointer_reading(pid, started); }

  pid_t pid = 0;
  std::int64_t started = 0;
};

TEST(ToolkitNames, LoadedFilesThatNameAToolkit) {
  struct Case {
    std::string path;
    std::optional<std::string_view> named;
  };
  const std::string bad_utf8 = "/usr/local/lib/\xff\xfe/libtk8.6.dylib";
  const std::vector<Case> cases = {
      {"/Library/Frameworks/SDL2.framework/Versions/A/SDL2", "SDL"},
      {"/Applications/Game.app/Contents/Frameworks/SDL3.framework/SDL3", "SDL"},
      {"/opt/homebrew/lib/libSDL2-2.0.0.dylib", "SDL"},
      {"/opt/homebrew/lib/libsdl3.0.dylib", "SDL"},
      {"/Library/Frameworks/Tk.framework/Versions/8.6/Tk", "Tk"},
      {"/usr/lib/python3.12/lib-dynload/_tkinter.cpython-312-darwin.so", "Tk"},
      {"/opt/homebrew/lib/libtk8.6.dylib", "Tk"},
      {"/opt/homebrew/lib/LIBTK8.6.DYLIB", "Tk"},
      {"/opt/homebrew/lib/libtcl9tk9.0.dylib", "Tk"},
      // Tcl alone is not the toolkit; nor is a Tk library of another kind of file.
      {"/opt/homebrew/lib/libtcl8.6.dylib", std::nullopt},
      {"/opt/homebrew/lib/libtcl9tk9.0.so", std::nullopt},
      {"/usr/lib/python3.12/lib-dynload/_tkinter.dylib", std::nullopt},
      // Framework directories are matched with their case.
      {"/Library/Frameworks/sdl2.framework/SDL2", std::nullopt},
      {"/Library/Frameworks/tk.framework/Tk", std::nullopt},
      // Only the last component is a name.
      {"/opt/libtk/lib/libfoo.dylib", std::nullopt},
      {"/System/Library/Frameworks/AppKit.framework/AppKit", std::nullopt},
      {"", std::nullopt},
      {bad_utf8, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::named_by(c.path), c.named) << c.path;
}

TEST_F(Probe, FindsTheToolkitAmongTheRegionsAndSkipsAPathThatIsNotUtf8) {
  EXPECT_EQ(probe(), std::nullopt);  // no regions at all

  forget_probes();
  load(regions(40, {"/usr/lib/libSystem.B.dylib", "/opt/homebrew/lib/libtk8.6.dylib", "/usr/lib/libz.dylib"}));
  EXPECT_EQ(probe(), "Tk");

  forget_probes();
  load(regions(3, {"/Applications/Game.app/Contents/Frameworks/SDL2.framework/Versions/A/SDL2"}));
  EXPECT_EQ(probe(), "SDL");

  // A gap between regions is stepped over.
  forget_probes();
  load({{0x1000, PAGE, "/usr/lib/dyld"}, {0x300000000, PAGE, "/opt/homebrew/lib/libSDL3.dylib"}});
  EXPECT_EQ(probe(), "SDL");

  forget_probes();
  load(regions(2, {"/opt/\xc3\x28/libtk8.6.dylib"}));
  EXPECT_EQ(probe(), std::nullopt);

  forget_probes();
  load(regions(2, {"/opt/\xc3\x28/libtk8.6.dylib", "/opt/homebrew/lib/libSDL2.dylib"}));
  EXPECT_EQ(probe(), "SDL");
}

TEST_F(Probe, ARegionAtTheTopOfTheAddressSpaceEndsTheScan) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Its end wraps past zero; the scan must neither wrap round nor read it forever.
  load({{0x1000, PAGE, "/usr/lib/dyld"}, {top - 0xFFF, 0x2000, "/usr/lib/libz.dylib"}});
  EXPECT_EQ(probe(), std::nullopt);

  forget_probes();
  load({{0x1000, PAGE, "/usr/lib/dyld"}, {top - 0xFFF, 0x1000, "/usr/lib/libc++.dylib"}});
  EXPECT_EQ(probe(), std::nullopt);

  forget_probes();
  load({{0x1000, PAGE, "/usr/lib/dyld"}, {top - 0xFFF, 0x2000, "/opt/homebrew/lib/libtk8.6.dylib"}});
  EXPECT_EQ(probe(), "Tk");
}

TEST_F(Probe, ReadsAtMostFiftyThousandRegions) {
  // The 50,000th region is read; one after it is not.
  load(regions(toolkit::MAX_REGIONS - 1, {"/opt/homebrew/lib/libtk8.6.dylib"}));
  EXPECT_EQ(probe(), "Tk");

  forget_probes();
  load(regions(toolkit::MAX_REGIONS, {"/opt/homebrew/lib/libtk8.6.dylib"}));
  EXPECT_EQ(probe(), std::nullopt);
}

TEST_F(Probe, AProcessThatCannotBeReadHasNoToolkit) {
  load(regions(1, {"/opt/homebrew/lib/libtk8.6.dylib"}), true);
  EXPECT_EQ(probe(), std::nullopt);

  forget_probes();
  load(regions(1, {"/opt/homebrew/lib/libtk8.6.dylib"}));
  {
    // A short record, as from a process that went away mid-scan.
    platform::faults::Scoped short_record("region_info", platform::faults::Fault::fail(100));
    EXPECT_EQ(probe(), std::nullopt);
  }

  // Not a simulated process: read as gone.
  EXPECT_EQ(toolkit::pointer_reading(1, 0), std::nullopt);
}

TEST_F(Probe, AnswersFromTheCacheUntilTheProcessStartsAgain) {
  load(regions(1, {"/opt/homebrew/lib/libtk8.6.dylib"}));
  EXPECT_EQ(probe(), "Tk");

  // The process is not read again while pid and start time match, even for a "none" answer.
  load({});
  EXPECT_EQ(probe(), "Tk");

  // Restarted under the same pid: probed again, and its entry replaces the old one.
  EXPECT_EQ(toolkit::pointer_reading(pid, started + 1), std::nullopt);
  load(regions(1, {"/opt/homebrew/lib/libtk8.6.dylib"}));
  EXPECT_EQ(toolkit::pointer_reading(pid, started + 1), std::nullopt);
  EXPECT_EQ(probe(), "Tk");
  std::lock_guard lock(toolkit::seen().mutex);
  ASSERT_EQ(toolkit::seen().entries.size(), 1U);
  EXPECT_EQ(toolkit::seen().entries.back(), (toolkit::Seen{pid, started, "Tk"}));
}

}  // namespace
