#include <cstdio>

int main() {
  std::fputs("morvi-macos: the server is not built yet\n", stderr);
  return 1;
}
