// A configuration file OpenSSL would read at its start must not reach the
// client's TLS: on Windows its folder is whatever the build named, and the
// file could change what a LocalSystem service trusts. Its own program, so
// that nothing has started OpenSSL before.
#include <windows.h>

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "glint1/tls_conn.h"

namespace glint1 {
namespace {

namespace fs = std::filesystem;

TEST(OpenSslStart, NoConfigurationFileIsRead) {
  const fs::path dir = fs::temp_directory_path() / ("openssl-conf-test-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string conf = (dir / "openssl.cnf").string();
  {
    // Read, it would turn session tickets off in every new TLS context.
    std::ofstream out(conf);
    out << "openssl_conf = vantel_init\n"
           "[vantel_init]\nssl_conf = vantel_ssl\n"
           "[vantel_ssl]\nsystem_default = vantel_defaults\n"
           "[vantel_defaults]\nOptions = -SessionTicket\n";
  }
  ASSERT_EQ(_putenv_s("OPENSSL_CONF", conf.c_str()), 0);

  SSL_CTX* client = ClientContext();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(SSL_CTX_get_options(client) & SSL_OP_NO_TICKET, 0u) << conf << " was read";

  // The file does what it says once loaded on purpose: the check above
  // could fail.
  OPENSSL_load_builtin_modules();
  ASSERT_EQ(CONF_modules_load_file(conf.c_str(), nullptr, 0), 1);
  SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(SSL_CTX_get_options(fresh) & SSL_OP_NO_TICKET, 0u);
  SSL_CTX_free(fresh);
  _putenv_s("OPENSSL_CONF", "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace glint1
