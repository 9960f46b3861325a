#include <cstdio>

int main() {
  std::fputs("tolvet: the desktop program is not ready yet; the engine library and its tests are\n", stderr);
  return 1;
}
