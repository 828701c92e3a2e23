// The task runtime: a task never waits behind another one, and stopping
// reaches every task through its stop token.
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace app {
namespace {

using namespace std::chrono_literals;

// Blocks until the runtime asks it to stop.
void RunUntilStopped(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, st, [] { return false; });
}

TEST(Runtime, AShortTaskNeverWaitsBehindANeverEndingOne) {
  // Back-to-back starts race the woken thread for the pool's lock; many
  // rounds make a wrong count show.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Runtime runtime;
    // One thread, now idle.
    std::promise<void> warmed;
    runtime.Spawn([&](std::stop_token) { warmed.set_value(); });
    warmed.get_future().wait();
    std::this_thread::sleep_for(1ms);

    std::promise<void> short_ran;
    runtime.Spawn(RunUntilStopped);
    runtime.Spawn([&](std::stop_token) { short_ran.set_value(); });
    ASSERT_EQ(short_ran.get_future().wait_for(3s), std::future_status::ready)
        << "the short task waited behind the never-ending one";
  }
}

TEST(Runtime, ManyTasksStartedAtOnceAllRunTogether) {
  Runtime runtime;
  constexpr int kTasks = 20;
  std::latch all_running(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    runtime.Spawn([&](std::stop_token st) {
      all_running.count_down();
      RunUntilStopped(st);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all_running.try_wait()) << "some tasks never started";
  runtime.Shutdown();  // every task sees its stop token and ends
}

TEST(Runtime, IdleThreadsAreReused) {
  Runtime runtime(2);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 100; ++i) {
    std::promise<void> done;
    runtime.Spawn([&](std::stop_token) {
      ++ran;
      done.set_value();
    });
    done.get_future().wait();
  }
  EXPECT_EQ(ran, 100);
}

TEST(Runtime, OwnThreadTasksStopWithTheRuntimeAndTakeNoPoolThread) {
  Runtime runtime(1);
  std::promise<void> started;
  runtime.SpawnOwnThread([&](std::stop_token st) {
    started.set_value();
    RunUntilStopped(st);
  });
  started.get_future().wait();
  // The pool's one thread is still free for a short task.
  std::promise<void> short_ran;
  runtime.Spawn([&](std::stop_token) { short_ran.set_value(); });
  EXPECT_EQ(short_ran.get_future().wait_for(3s), std::future_status::ready);
  runtime.Shutdown();
}

TEST(Runtime, ShutdownWithinALimitLeavesStubbornTasksBehind) {
  auto runtime = std::make_unique<Runtime>();
  std::atomic<bool> release = false;
  std::promise<void> started;
  runtime->Spawn([&](std::stop_token) {
    started.set_value();
    while (!release) std::this_thread::sleep_for(5ms);  // ignores its stop token
  });
  runtime->Spawn(RunUntilStopped);
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime->ShutdownWithin(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  release = true;
  EXPECT_TRUE(runtime->ShutdownWithin(5s));
}

}  // namespace
}  // namespace app
