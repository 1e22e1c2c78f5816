// A program that uses each library the Release program links statically, and
// writes a line into a buffer on its stack, so that its object file shows the
// stack protector and the checked calls of _FORTIFY_SOURCE when they are on.
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <yaml.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char line[128];
  std::snprintf(line, sizeof line, "%s, libyaml %s, %s", OpenSSL_version(OPENSSL_VERSION), yaml_get_version_string(),
                argc > 1 ? argv[1] : "");
  const bool plain = RE2::FullMatch(line, R"([ -~]*)");
  std::puts(std::string(line).c_str());
  return plain ? 0 : 1;
}
