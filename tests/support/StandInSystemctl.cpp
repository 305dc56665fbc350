// A stand-in for systemctl where no systemd user manager can run: answers
// "--user --no-pager show-environment" with the manager environment given in
// STAND_IN_MANAGER_ENVIRONMENT ("NAME=VALUE;NAME=VALUE"), and fails like
// systemctl without a user bus when that is unset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* environment = std::getenv("STAND_IN_MANAGER_ENVIRONMENT");
  if (argc != 4 || std::strcmp(argv[1], "--user") != 0 || std::strcmp(argv[2], "--no-pager") != 0 ||
      std::strcmp(argv[3], "show-environment") != 0)
    return 2;
  if (environment == nullptr) {
    std::fputs("Failed to connect to bus: No medium found\n", stderr);
    return 1;
  }
  std::string text = environment;
  for (char& c : text)
    if (c == ';') c = '\n';
  std::printf("%s\n", text.c_str());
  return 0;
}
