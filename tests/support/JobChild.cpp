// A stand-in main application for tests of job ends: it ends as its
// arguments say.
//   --exit N [MS [PATH]]
//                     exits with status N, MS milliseconds after its start;
//                     first appends "<pid> <boot time in ns>" and a line break
//                     to PATH, so that a test knows when it ended
//   --signal N [MS]   ends by signal N, sent to itself, likewise
//   --wait-for PATH   exits 0 once PATH exists (looked for every 20 ms, for
//                     at most ten minutes; then exits 99)
//   --exit-with-others FIFO N
//                     exits with status N once something opens FIFO for
//                     writing, which ends every job waiting so at once
// And a stand-in for a replaced agent's executable:
//   --version         answers as PENDREL_STAND_IN_VERSION says, "MS TEXT":
//                     TEXT and a line break on standard output, MS
//                     milliseconds after its start, then exits 0
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleepFor(long ms) {
  const timespec delay{ms / 1000, (ms % 1000) * 1'000'000};
  ::nanosleep(&delay, nullptr);
}

void noteEnd(const char* path) {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%d %lld\n", static_cast<int>(::getpid()), now.tv_sec * 1'000'000'000LL + now.tv_nsec);
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    const char* answer = std::getenv("PENDREL_STAND_IN_VERSION");
    if (answer == nullptr) return 64;
    char* text = nullptr;
    sleepFor(std::strtol(answer, &text, 10));
    std::printf("%s\n", *text == ' ' ? text + 1 : text);
    return 0;
  }
  if (argc < 3) return 64;
  const std::string option = argv[1];
  if (option == "--exit-with-others") {
    // Blocks until a writer opens it; no descriptor is left to close.
    if (argc < 4 || ::open(argv[2], O_RDONLY | O_CLOEXEC) < 0) return 97;
    return std::atoi(argv[3]);
  }
  if (argc > 3) sleepFor(std::atol(argv[3]));
  if (option == "--exit") {
    if (argc > 4) noteEnd(argv[4]);
    return std::atoi(argv[2]);
  }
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
