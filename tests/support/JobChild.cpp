// A stand-in main application for tests of job ends: it ends as its
// arguments say.
//   --exit N [MS]     exits with status N, MS milliseconds after its start
//   --signal N [MS]   ends by signal N, sent to itself, likewise
//   --wait-for PATH   exits 0 once PATH exists (looked for every 20 ms, for
//                     at most ten minutes; then exits 99)
#include <csignal>
#include <cstdlib>
#include <string>

#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string option = argv[1];
  if (argc > 3) {
    const long ms = std::atol(argv[3]);
    const timespec delay{ms / 1000, (ms % 1000) * 1'000'000};
    ::nanosleep(&delay, nullptr);
  }
  if (option == "--exit") return std::atoi(argv[2]);
  if (option == "--signal") {
    ::kill(::getpid(), std::atoi(argv[2]));
    ::pause();
    return 98;
  }
  if (option == "--wait-for") {
    const timespec step{0, 20'000'000};
    for (int i = 0; i < 30'000; ++i) {
      if (::access(argv[2], F_OK) == 0) return 0;
      ::nanosleep(&step, nullptr);
    }
    return 99;
  }
  return 64;
}
