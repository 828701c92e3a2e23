// The guard every task of a tunnel session (and the connect task) runs under:
// a fault that escapes the task is stopped there, logged with the call trace
// of where it was thrown, and the task ends normally; the process goes on.
#pragma once

#include <functional>
#include <string_view>

namespace service {

// Runs fn; if an exception escapes it, logs
// "[vantelsvc] PANIC in <name>: <what>\n<trace>" and returns normally.
void recoverTask(std::string_view name, const std::function<void()>& fn);

// One step of a teardown or a rollback: a fault in it is logged as
// "[vantelsvc] cleanup: <what> failed: <why>" and the caller goes on with
// the next step, so one failing step never keeps the others from running.
void guardedStep(std::string_view what, const std::function<void()>& step);

}  // namespace service
