// The file that the log opened in a folder writes today: KrelvoLog/YYYYMMDD.txt.
#pragma once
#include <cstdio>
#include <string>

#include "platform/time.h"

inline std::string TodaysLog(const std::string& folder) {
  platform::LocalTime t = platform::Now();
  char name[16];
  std::snprintf(name, sizeof name, "%04d%02d%02d.txt", t.year, t.month, t.day);
  return folder + "/KrelvoLog/" + name;
}
