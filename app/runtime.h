// The asynchronous runtime: a pool of threads that runs the page's commands,
// the pipe listener and the tray's tasks off the window thread. Threads are
// made as tasks need them (a long task such as the listener or a download
// never starves the others) and reused when idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace app {

class Runtime {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit Runtime(size_t max_threads = 64);
  ~Runtime();  // Shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs task on a pool thread. After Shutdown() the task is dropped.
  void Spawn(Task task);

  // Runs task on a thread of its own, never shared and never counted in
  // the pool (the listener, Quit): nothing can queue behind it and it
  // never waits for a pool thread.
  void SpawnOwnThread(Task task);

  // Asks every task to stop (through its stop token) and waits for all
  // threads to end.
  void Shutdown();

  // Asks every task to stop and waits at most limit for their threads.
  // True when all ended; otherwise the stubborn ones are left running (the
  // caller is about to end the process) and a later call may wait again.
  bool ShutdownWithin(std::chrono::milliseconds limit);

 private:
  struct Thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Work(std::stop_token st);
  void Start(Task first);

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;  // guarded by mu_
  // Waiting pool threads not yet promised a queued task. Spawn takes one
  // when it queues a task, so a second task started at once never counts on
  // the same thread; a thread adds itself back when its task is done.
  size_t idle_ = 0;                // guarded by mu_
  size_t unpromised_ = 0;          // queued tasks no thread is promised to; guarded by mu_
  size_t pool_threads_ = 0;        // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  std::vector<Thread> threads_;    // guarded by mu_
  std::vector<Thread> stopping_;   // asked to stop, not yet joined; guarded by mu_
};

}  // namespace app
