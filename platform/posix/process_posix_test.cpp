/*
 * Runs small real programs through SystemRunner() and checks what a caller gets back: the
 * arguments as the program saw them, the captured output and the status text. Each run mode gets
 * the same script, so the results differ only by mode. The detached case uses two marker files,
 * one to release the child and one to show that it finished.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(SystemRunner, ArgumentsArriveOneEachWithoutAShell) {
  // Spaces, quotes and shell syntax stay inside their one argument.
  const std::vector<std::string> args = {"%s|", "name=VANTEL VPN", "a;b", "$(id)", "'q'", ""};
  RunOutput out = SystemRunner().Collected("printf", args);
  ASSERT_TRUE(out.status) << out.status.error().message();
  // printf repeats its format for each further argument, so five arguments give five fields, and
  // the empty last one shows as the second bar at the end.
  EXPECT_EQ(out.output, "name=VANTEL VPN|a;b|$(id)|'q'||");
}

TEST(SystemRunner, ModesCaptureWhatTheySay) {
  const std::vector<std::string> script = {"-c", "echo out; echo err >&2; exit 3"};
  RunOutput collected = SystemRunner().Collected("sh", script);
  ASSERT_FALSE(collected.status);
  EXPECT_EQ(collected.status.error().message(), "exit status 3");
  EXPECT_EQ(collected.output, "out\nerr\n");

  RunOutput stdout_only = SystemRunner().StdoutOnly("sh", script);
  ASSERT_FALSE(stdout_only.status);
  EXPECT_EQ(stdout_only.status.error().message(), "exit status 3");
  EXPECT_EQ(stdout_only.output, "out\n");

  Status ignored = SystemRunner().Ignored("sh", script);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(), "exit status 3");

  EXPECT_TRUE(SystemRunner().Ignored("true", {}));
}

TEST(SystemRunner, StartFailuresAndSignalsAreErrors) {
  RunOutput missing = SystemRunner().Collected("vantel-no-such-program", {});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "exec: \"vantel-no-such-program\": executable file not found in $PATH");

  RunOutput killed = SystemRunner().Collected("sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(killed.status);
  // The rest of the text is the C library's name for the signal, so only the prefix is fixed.
  EXPECT_EQ(killed.status.error().message().rfind("signal: ", 0), 0u) << killed.status.error().message();

  EXPECT_FALSE(SystemRunner().Collected("", {}).status);
}

TEST(SystemRunner, DetachedReturnsBeforeTheProgramEnds) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vantel-detached-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path gate = dir / "gate", done = dir / "done";
  // The child waits for a file that only appears after Detached returned.
  SystemRunner().Detached("sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.05; done; touch \"$2\"", "sh",
                                 gate.string(), done.string()});
  // This does not depend on timing: the child cannot write done before the gate exists. A Detached
  // that waited for its child would hang above.
  EXPECT_FALSE(fs::exists(done));
  std::ofstream(gate.string()).put('x');
  // Waits at most 200 times 25 ms, 5 s in all, so a child that never finishes fails the next
  // check.
  for (int i = 0; i < 200 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(done));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
