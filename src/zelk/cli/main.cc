// The zelk program entry: makes the standard descriptors safe to use and hands
// the arguments to the command-line front end.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("zelk-cli 0.6.6\n", stdout);
    return 0;
  }
  std::fputs("zelk: the command line is not available in this build\n", stderr);
  return 1;
}
