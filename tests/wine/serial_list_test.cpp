// The Windows port list: the values of the registry's serial-port map, as COM numbers.
// Each shard has a Wine prefix of its own, so the test may rewrite the map.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/serial.h"

namespace {

TEST(SerialPortMap, PortsComeFromTheRegistryInAscendingOrder) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                             nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
  // Whatever Wine listed at start goes; then the test's own map.
  for (;;) {
    char name[256];
    DWORD length = sizeof name;
    if (::RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteValueA(key, name));
  }
  struct Value { const char* name; const char* data; } values[] = {
      {"\\Device\\Serial9", "COM12"}, {"\\Device\\Serial2", "COM3"},
      {"\\Device\\VCP0", "COM200"},   {"\\Device\\Odd", "COMx"}};
  for (auto v : values)
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.data),
                                              static_cast<DWORD>(std::strlen(v.data) + 1)));
  ::RegCloseKey(key);

  int ports[8];
  ASSERT_EQ(3u, platform::SerialListPorts(ports, 8));
  EXPECT_EQ(3, ports[0]);
  EXPECT_EQ(12, ports[1]);
  EXPECT_EQ(200, ports[2]);
  EXPECT_EQ(1u, platform::SerialListPorts(ports, 1));
  EXPECT_EQ(3, ports[0]);
}

}  // namespace
