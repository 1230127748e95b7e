// One serial port shared by every handle on its COM number.
#pragma once
#include <mutex>

inline constexpr int COM_SLOT_COUNT = 256;

struct ComPortSlot {
  int com = 0;
  int t1 = 0;  // ms, given by the handle that opened the port
  int t2 = 0;
  int refCount = 0;
  std::mutex lock;  // guards refCount and the opening and closing of the port
  // Held for a whole exchange on the port (LinkTurn), so the handles on it take turns.
  std::recursive_mutex exchangeLock;
};
