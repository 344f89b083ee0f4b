// twk: the program's entry point.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("twk 0.1.0 - high-throughput file-tree copier\n", stdout);
  return 0;
}
