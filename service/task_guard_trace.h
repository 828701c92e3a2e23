// Where the task guard gets the call trace of the fault it caught: recorded
// at the throw on the same thread, by whatever means the platform has.
#pragma once

#include <string>

namespace service::detail {

// The call trace of the most recent throw on this thread, one frame per
// line; empty when none was recorded.
std::string LastThrowTrace();

}  // namespace service::detail
