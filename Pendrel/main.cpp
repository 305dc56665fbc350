/*
 * Answers an information option and returns its status, or else runs the application with
 * LoadMainInterface.
 */
#include "Pendrel/CommandLine.h"
#include "Pendrel/MainInterface.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = AnswerInformationOption(argc, argv, stdout)) return *status;
  return platform::ApplicationMain(argc, argv, LoadMainInterface);
}
