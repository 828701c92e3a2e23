/*
 * Runs tasks on threads started on demand and ends them at shutdown. Spawn queues a task and
 * settles under mu_ whether a thread is promised to it; Work takes tasks and updates those counts
 * after each one. Both shutdown calls set stopped_ and empty the queue first, so no new thread
 * appears while they wait.
 */
#include "app/runtime.h"

namespace app {

// Zero becomes 1: with no thread allowed, Spawn would queue tasks that nothing takes.
Runtime::Runtime(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    --idle_;  // that thread is now promised this task
    cv_.notify_one();
  } else if (pool_threads_ < max_threads_) {
    ++pool_threads_;  // a new thread counts as promised from its start
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([this, done](std::stop_token st) {
                          Work(st);
                          *done = true;
                        }),
                        done});
  } else {
    ++unpromised_;  // every thread busy, the pool full: the next to finish takes it
  }
}

void Runtime::SpawnOwnThread(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::jthread([task = std::move(task), done](std::stop_token st) {
                        task(st);
                        *done = true;
                      }),
                      done});
}

void Runtime::Work(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool got = cv_.wait(lock, st, [&] { return !queue_.empty(); });
    if (!got) return;  // stop requested
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(st);
    task = nullptr;  // what it holds goes before the thread waits again
    lock.lock();
    // With a limit of 2 and both threads busy, a third task makes unpromised_ 1. The first thread
    // to finish brings it back to 0 and stays out of idle_, so the next Spawn does not count on
    // it.
    if (unpromised_ > 0) {
      --unpromised_;  // takes a task that waited for a free thread
    } else {
      ++idle_;
    }
  }
}

bool Runtime::ShutdownWithin(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    unpromised_ = 0;
    for (auto& t : threads_) {
      t.thread.request_stop();
      stopping_.push_back(std::move(t));
    }
    threads_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Thread> left;
  {
    std::lock_guard lock(mu_);
    left.swap(stopping_);
  }
  bool all = true;
  for (auto& t : left) {
    while (!*t.done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (*t.done) {
      t.thread.join();
    } else {
      all = false;
    }
  }
  std::lock_guard lock(mu_);
  for (auto& t : left) {
    // Joined threads are dropped. A running one must move back, or destroying left would join it
    // and overrun the limit.
    if (t.thread.joinable()) stopping_.push_back(std::move(t));
  }
  return all;
}

void Runtime::Shutdown() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    unpromised_ = 0;
    for (auto& t : threads_) threads.push_back(std::move(t));
    for (auto& t : stopping_) threads.push_back(std::move(t));
    threads_.clear();
    stopping_.clear();
  }
  // All are asked to stop before the first join, so they wind down together. The join happens
  // without mu_, which Work must take again before it can return.
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();  // joins
}

}  // namespace app
