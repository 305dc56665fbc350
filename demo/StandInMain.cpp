// A stand-in for the product's main application, used by the demo: it prints
// one line for each start, with its arguments and the size of its
// environment, and exits.
#include <cstdio>
#include <ctime>

extern char** environ;

int main(int argc, char** argv) {
  std::time_t now = std::time(nullptr);
  char stamp[16] = "";
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  int environmentSize = 0;
  for (char** e = environ; *e; ++e) ++environmentSize;
  std::printf("%s  main application started:", stamp);
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("  (%d environment entries)\n", environmentSize);
  return 0;
}
