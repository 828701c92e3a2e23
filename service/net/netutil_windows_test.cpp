#include <gtest/gtest.h>

#include "service/net/netconfig.h"
#include "service/net/netutil.h"

namespace service {
namespace {

// Read from the adapters' own records: one IPv4 address a line, nothing
// else, as the query printed them.
TEST(SystemDNSLister, ListsTheAdaptersIPv4Servers) {
  const DNSLister list = SystemDNSLister();
  ASSERT_TRUE(list);
  auto text = list();
  ASSERT_TRUE(text) << text.error().message();
  for (std::string_view line : SplitLines(*text)) {
    if (line.empty()) continue;
    const auto ip = ParseIP(line);
    EXPECT_TRUE(ip && ip->is4) << line;
  }
}

}  // namespace
}  // namespace service
