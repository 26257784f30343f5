#pragma once

// The main of a benchmark that needs the Qt application (windows, dialogs,
// the hourglass): offscreen unless the environment names a platform.
//
//   int main(int argc, char** argv) { return RunBenchmarksWithQt(argc, argv); }

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/ui/application.h"

inline int RunBenchmarksWithQt(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
