// The library as a host sees it: the context layout, its own exports beside Krelvo's, local
// addresses and the local UDP socket.
#include <cstring>
#include <set>
#include <string>

#include "loaded_library.h"
#include "reader_link.h"

namespace {

// A frame is eight bytes longer than its data: two data bytes give 10, and a null pointer with
// length 0 gives a bare frame of 8.
TEST(RequestBuilder, AlwaysAddressesAnyReader) {
  std::uint8_t out[280];
  const std::uint8_t data[] = {0x01, 0x02};
  ASSERT_EQ(10, PrepareBytes(0x0C, data, 2, out));
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x0C, {0x01, 0x02}), sim::Bytes(out, out + 10));
  ASSERT_EQ(8, PrepareBytes(0xE8, nullptr, 0, out));
  EXPECT_EQ(vtest::RereadBytes(), sim::Bytes(out, out + 8));
  // The fill makes a stray write visible. A length of 262 is refused with -1 before the first
  // output byte is touched, although the resulting 270 bytes would fit in out.
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(-1, PrepareBytes(0x0E, out, 262, out));
  EXPECT_EQ(0x5A, out[0]);
}

using GetCom = platform::SerialHandle* (*)(unsigned char*, int*, int);

TEST(TwoLibraries, EachKeepsItsOwnPortTable) {
  // The folder comes first because the port directory and the pseudo terminal are built on its
  // path. Locals are destroyed in reverse order, so it also goes last.
  sim::TempFolder folder{"vlmdl"};
  sim::ComPortDir dir{folder.path()};
  sim::PseudoTerminal com3{folder.path(), 3};
  testlib::LoadedLibrary krelvo(KRELVO_SO);
  testlib::LoadedLibrary velmara(VELMARA_SO);
  ASSERT_TRUE(krelvo.ok()) << krelvo.error();
  ASSERT_TRUE(velmara.ok()) << velmara.error();
  auto getCom = velmara.Function<GetCom>("KV_GetCOMCommunicator");
  ASSERT_NE(nullptr, getCom);
  const std::string velmaraFile = testlib::LibraryFileName("velmara");
  EXPECT_NE(std::string::npos,
            testlib::LibraryFileOf(reinterpret_cast<void*>(getCom)).find(velmaraFile));
  // Krelvo need not export this name. If it does, the two addresses must differ and resolve to
  // different library files.
  if (void* theirs = krelvo.Symbol("KV_GetCOMCommunicator")) {
    EXPECT_NE(reinterpret_cast<void*>(getCom), theirs);
    EXPECT_NE(std::string::npos,
              testlib::LibraryFileOf(theirs).find(testlib::LibraryFileName("krelvo")));
  }
  // Velmara exports none of Krelvo's names.
  EXPECT_EQ(nullptr, velmara.Symbol("_Z12GetCOMHandlei"));

  unsigned char ports[256] = {};
  int count = 0;
  platform::SerialHandle* table = getCom(ports, &count, 9600);
  ASSERT_EQ(1, count);
  EXPECT_EQ(3, ports[0]);
  EXPECT_NE(ComHandleTable.data(), table);  // not this program's own copy
  EXPECT_NE(platform::kInvalidSerial, table[3]);
  EXPECT_EQ(platform::kInvalidSerial, ComHandleTable[3]);
  // The port is closed through the library that opened it, because this program's own CloseCom
  // works on another table.
  auto closeCom = velmara.Function<int (*)(int)>("CloseCom");
  ASSERT_NE(nullptr, closeCom);
  EXPECT_EQ(0, closeCom(3));
  EXPECT_EQ(platform::kInvalidSerial, table[3]);
}

TEST(LocalAddresses, TextsStayPutAcrossCalls) {
  char* first[256] = {};
  const int n = GetIpAddrSize(first);
  ASSERT_GT(n, 0);
  std::set<std::string> texts;
  for (int i = 0; i < n; ++i) texts.insert(first[i]);
#if !defined(_WIN32)
  // The Windows adapter list leaves the loopback adapter out.
  EXPECT_EQ(1u, texts.count("127.0.0.1"));
#endif
  char* again[256] = {};
  ASSERT_EQ(n, GetIpAddrSize(again));
  // These are char pointers, so the comparison is of addresses and not of text: a host may keep
  // the pointers from the first call.
  for (int i = 0; i < n; ++i) EXPECT_EQ(first[i], again[i]) << i;
}

TEST(LocalSocket, BoundToTheGivenAddressOrRefused) {
  int s = 0;
  ASSERT_EQ(0, GetOneLocalSocket("127.0.0.1", &s));
  EXPECT_GT(s, 0);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(platform::net::LocalName(s, &address, &port));
  EXPECT_EQ(platform::net::MakeIPv4(127, 0, 0, 1), address);
  EXPECT_NE(0, port);
  // Closing leaves the caller's variable as it was, which is why the second close meets the same
  // number and reports -12. A variable holding 0 counts as nothing to close and gives 0.
  const int kept = s;
  EXPECT_EQ(0, KV_CloseUDPSocket(&s));
  EXPECT_EQ(kept, s);
  EXPECT_EQ(-12, KV_CloseUDPSocket(&s));  // closed already
  int none = 0;
  EXPECT_EQ(0, KV_CloseUDPSocket(&none));

  // No address at all ends at once.
  for (const char* ip : {"not an address", "255.255.255.255"}) {
    // The odd start value shows that a refused call leaves the output alone.
    int out = -5;
    EXPECT_EQ(-2, GetOneLocalSocket(ip, &out)) << ip;
    EXPECT_EQ(-5, out) << ip;
  }
}

// The address is from a block reserved for documentation, so no local adapter should own it and
// binding fails.
TEST(LocalSocket, AddressOfAnotherMachineIsRefused) {
  int out = -5;
  EXPECT_EQ(-2, GetOneLocalSocket("203.0.113.9", &out));
  EXPECT_EQ(-5, out);
}

TEST(Sockets, EndingSocketsSucceeds) { EXPECT_EQ(0, CloseWinSocketEnv()); }

}  // namespace
