// SPDX-License-Identifier: Apache-2.0
// Descriptors the main program holds open never reach the programs it starts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "disk_linux.hpp"
#include "fixtures/temp_tree.hpp"
#include "process.hpp"

namespace {

// Whether a child started now would hold descriptor fd.
bool childInherits(int fd) {
  const ProcessResult r = runProcess("/bin/sh", {"-c", "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]"});
  EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 1) << r.error.message() << r.err;
  return r.exitStatus == 0;
}

TEST(CloseOnExec, DiskFileInEveryOpenMode) {
  TempTree tree;
  const std::string path = tree.path(".torvane-test.tmp");
  struct Case {
    const char* what;
    int flags;
    bool randomAccess;
  } cases[] = {
      {"create", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false},
      {"sequential read", O_RDONLY | O_NOFOLLOW, false},
      {"random read", O_RDONLY | O_NOFOLLOW, true},
      {"durable rewrite", O_RDWR | O_NOFOLLOW, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskOpen o = openLinuxDiskFile(path, c.flags, c.randomAccess);
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_FALSE(childInherits(o.file.fd())) << "opened with " << o.method;
  }
}

TEST(CloseOnExec, TheCheckSeesAnInheritedDescriptor) {
  // Without this, a broken check would pass the test above.
  TempTree tree;
  tree.write("plain", "x");
  const int fd = open(tree.path("plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(childInherits(fd));
  close(fd);
}

}  // namespace
