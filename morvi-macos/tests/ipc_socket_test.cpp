#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/socket.h"
#include "support/ipc_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* PARENT_REFUSED = "Socket parent must be an existing owner-only directory owned by this user";

std::string refusal(const std::string& path) {
  auto r = ipc::Socket::bind(path);
  if (r) return "bound";
  return error::to_string(r.error());
}

TEST(SocketBind, Refusals) {
  test::TempDir dir;
  const auto root = dir.path();

  fs::create_directory(root / "open");
  fs::permissions(root / "open", fs::perms(0750));
  fs::create_directory(root / "theirs");
  fs::permissions(root / "theirs", fs::perms(0700));
  ASSERT_EQ(::chown((root / "theirs").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), ::geteuid() == 0 ? 0 : -1);
  fs::create_directory_symlink(root, root / "link");
  { std::ofstream(root / "stale") << "x"; }
  fs::create_symlink(root / "nowhere", root / "dangling");

  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {(root / "open" / "s").string(), std::string("BadParams: ") + PARENT_REFUSED},
      {(root / "link" / "s").string(), std::string("BadParams: ") + PARENT_REFUSED},
      // However the path spells it, the parent is the link.
      {(root / "link" / "." / "s").string(), std::string("BadParams: ") + PARENT_REFUSED},
      {root.string() + "/link/.//./s", std::string("BadParams: ") + PARENT_REFUSED},
      {root.string() + "/link//s", std::string("BadParams: ") + PARENT_REFUSED},
      {(root / "missing" / "s").string(), "Internal: Socket parent inspection failed: No such file or directory"},
      {(root / "stale").string(), "BadParams: Socket path already exists; refusing to replace it"},
      {(root / "dangling").string(), "BadParams: Socket path already exists; refusing to replace it"},
      {(root / "..").string(), "BadParams: Socket path requires a file name"},
      {root.string() + "/", "BadParams: Socket path requires a file name"},
      {(root / std::string(200, 'x')).string(), "Internal: Socket bind failed: File name too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.text) << c.path;
  if (::geteuid() == 0) {
    EXPECT_EQ(refusal((root / "theirs" / "s").string()), std::string("BadParams: ") + PARENT_REFUSED);
  }
}

TEST(SocketBind, BareNameUsesTheWorkingDirectory) {
  test::TempDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  {
    auto socket = ipc::Socket::bind("s");
    ASSERT_TRUE(socket) << error::to_string(socket.error());
    EXPECT_EQ(socket->path(), fs::canonical(dir.path()) / "s");
  }
  fs::current_path(previous);
}

TEST(SocketBind, ModeAndRemovalOfItsOwnFileOnly) {
  test::TempDir dir;
  const auto path = dir.path() / "s";
  {
    auto socket = ipc::Socket::bind(path.string());
    ASSERT_TRUE(socket);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second server at the same path is refused; the first one's file stays.
    EXPECT_EQ(refusal(path.string()), "BadParams: Socket path already exists; refusing to replace it");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  {
    auto socket = ipc::Socket::bind(path.string());
    ASSERT_TRUE(socket);
    fs::remove(path);
    { std::ofstream(path) << "someone else's"; }
  }
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
