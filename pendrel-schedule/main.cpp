// pendrel-schedule: explains the agent's schedule file; starts nothing.
#include "pendrel-schedule/Explain.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return inspector::RunInspector(arguments, std::cout, std::cerr, platform::now());
}
