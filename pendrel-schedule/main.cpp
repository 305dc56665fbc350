// pendrel-schedule: explains the agent's schedule file; starts nothing.
#include "pendrel-schedule/Run.h"

#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The terminal test and the column count both ask descriptor 1, the one std::cout writes to, so
  // they describe the same output.
  const inspector::Console console{.in = std::cin,
                                   .out = std::cout,
                                   .err = std::cerr,
                                   .outIsTerminal = ::isatty(1) == 1,
                                   .columns = inspector::OutputColumns(1)};
  // The result of RunInspector becomes the exit status.
  return inspector::RunInspector(arguments, console, platform::now());
}
