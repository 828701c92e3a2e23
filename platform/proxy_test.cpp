/*
 * Runs ChooseProxy and TargetOf over two tables of literal inputs and expected answers, without
 * touching the system's settings. SCOPED_TRACE adds the row's label or URL to a failure, and since
 * the checks are EXPECT ones, the rows after a failure still run. A further rule can be covered by
 * adding a row.
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Proxy, ChosenByTheSystemsListAndBypass) {
  struct Case {
    const char* what;
    const char* list;
    const char* bypass;
    const char* scheme;
    const char* host;
    const char* want;
  };
  // In "https=;g:3" the empty server leaves the scheme's slot unfilled, so g:3 serves.
  // "*.corp.example" misses "corp.example.org" because the pattern needs a dot before corp and
  // must reach the host's end.
  const Case cases[] = {
      {"no proxy set", "", "", "https", "updates.example", ""},
      {"one proxy for all", "proxy.corp:8080", "", "https", "updates.example", "http://proxy.corp:8080"},
      {"one proxy for all, plain http", "proxy.corp:8080", "", "http", "r.example", "http://proxy.corp:8080"},
      {"per scheme", "http=p1:80;https=p2:443", "", "https", "u.example", "http://p2:443"},
      {"per scheme, the other", "http=p1:80;https=p2:443", "", "http", "u.example", "http://p1:80"},
      {"scheme named in capitals", "HTTPS=p2:443", "", "https", "u.example", "http://p2:443"},
      {"only another scheme's entry", "ftp=f:21", "", "https", "u.example", ""},
      {"the scheme's entry wins over the general one", "g:1 https=s:2", "", "https", "u.example", "http://s:2"},
      {"socks when nothing else", "socks=s:1080", "", "https", "u.example", "socks4a://s:1080"},
      {"a server with its scheme", "https=https://p:443", "", "https", "u.example", "https://p:443"},
      {"white space between entries", " http=a:1 \t https=b:2 ", "", "https", "u.example", "http://b:2"},
      {"an empty server is no entry", "https=;g:3", "", "https", "u.example", "http://g:3"},
      {"bypassed by name", "p:1", "u.example", "https", "u.example", ""},
      {"bypass ignores case", "p:1", "U.Example", "https", "u.EXAMPLE", ""},
      {"bypassed by pattern", "p:1", "*.corp.example;10.*", "https", "a.b.corp.example", ""},
      {"pattern does not match", "p:1", "*.corp.example", "https", "corp.example.org", "http://p:1"},
      {"address pattern", "p:1", "10.*", "http", "10.1.2.3", ""},
      {"<local>: a plain name", "p:1", "<local>", "http", "intranet", ""},
      {"<local>: not a dotted name", "p:1", "<local>", "http", "intranet.corp", "http://p:1"},
      {"<local>: not an IPv6 address", "p:1", "<local>", "http", "::1", "http://p:1"},
      {"bypass entries with commas and a scheme", "p:1", "a.example, https://b.example", "https", "b.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is passed as written, capitals included, so lowering it is ChooseProxy's own work.
    EXPECT_EQ(ChooseProxy(c.list, c.bypass, c.scheme, c.host), c.want);
  }
}

TEST(Proxy, TargetOfAnAddress) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://Updates.Example/updates.json", "https", "updates.example"},
      {"http://127.0.0.1:8080/list.zst?x=1", "http", "127.0.0.1"},
      {"https://user:pw@h.example:443/", "https", "h.example"},
      {"http://[::1]:80/a", "http", "::1"},
      {"https://h.example#frag", "https", "h.example"},
      {"no scheme here", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Without "://" in the URL, TargetOf returns before it sets either field, so both compare as
    // empty.
    const UrlTarget t = TargetOf(c.url);
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.host, c.host);
  }
}

}  // namespace
}  // namespace platform
