// Process hardening and the user-namespace warning at start-up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "base/log.h"

namespace {

TEST(Startup, HardeningTakesCoreDumpsAwaySilently) {
  rlimit allow{RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_CORE, &allow);
  allow.rlim_cur = allow.rlim_max;  // as permissive as this process may be
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &allow), 0);

  EXPECT_TRUE(app::HardenGUI().empty());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 0u);
  EXPECT_EQ(now.rlim_max, 0u);
}

TEST(Startup, UserNamespaceWarningOnlyForAZero) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovra-userns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* content;  // nullptr: no file
    bool warns;
  } cases[] = {{"0\n", true}, {"  0  ", true}, {"1\n", false}, {"00", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    const auto file = dir / "unprivileged_userns_clone";
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << c.content;
    std::vector<std::string> lines;
    auto old = base::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    app::warnContainerNoUserNS(file.string());
    base::setLogSink(old);
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << (c.content ? c.content : "(missing)");
    if (c.warns) {
      EXPECT_NE(lines[0].find("WARN: unprivileged userns disabled (container?) — WebKit sandbox needs it; "
                              "headless evidence runs set WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 outside "
                              "this binary"),
                std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Startup, CairoOnlyWithoutARenderNodeAndWithoutAUserChoice) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovra-dri-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // No directory at all (a VM without GPU), then one with only a card node.
  EXPECT_STREQ(app::rendererWithoutGPU(nullptr, dir.string()), "cairo");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "card0").put('x');
  EXPECT_STREQ(app::rendererWithoutGPU(nullptr, dir.string()), "cairo");
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_EQ(app::rendererWithoutGPU(nullptr, dir.string()), nullptr);
  // What the user asked for always stands.
  std::filesystem::remove(dir / "renderD128");
  EXPECT_EQ(app::rendererWithoutGPU("gl", dir.string()), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
