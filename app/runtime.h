// The asynchronous runtime: a pool of threads that runs the page's commands,
// the pipe listener and the tray's tasks off the window thread. Threads are
// made as tasks need them (a long task such as the listener or a download
// never starves the others) and reused when idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

  // Asks every task to stop (through its stop token) and waits for all
  // threads to end.
  void Shutdown();

 private:
  void Work(std::stop_token st);

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;             // guarded by mu_
  size_t idle_ = 0;                    // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace app
