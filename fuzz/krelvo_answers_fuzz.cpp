// Fuzz target over the answer decoding of Krelvo's reader operations. The first input byte
// picks the export, a 16-bit count and that many bytes give its arguments; the rest is the
// reader's reactions on a fake serial line (see reader_replies.h). Byte buffers have
// exactly the room their export names, text buffers the size the caller passes, so the
// sanitizers catch any write past them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "com_port_slot.h"
#include "fake_link.h"
#include "fuzz_check.h"
#include "krelvo/batches.h"
#include "krelvo/card_params.h"
#include "krelvo/card_slots.h"
#include "krelvo/communicator.h"
#include "krelvo/contactless.h"
#include "krelvo/device.h"
#include "krelvo/downloads.h"
#include "krelvo/kstring.h"
#include "krelvo/memory_cards.h"
#include "krelvo/plain_layer.h"
#include "krelvo/serial_link.h"
#include "reader_replies.h"
#include "serial_for_input.h"
#include "serial_port.h"

namespace {

// The same number opens the port in Ready and fills the slot's com below; if the two differed, the
// exports would talk to a port that was never made ready.
constexpr int kCom = 3;

using reader_replies::Input;

// A byte buffer of exactly n bytes, its data pointer valid even for 0.
struct Room {
  // An array new of 0 bytes still yields a non-null pointer, where an empty vector's data() may be
  // null, so a zero room reaches an export as a valid pointer with nothing behind it. The bytes
  // are left uninitialised.
  explicit Room(std::size_t n) : bytes(new unsigned char[n]), size(n) {}
  ~Room() { delete[] bytes; }
  // The destructor frees the array, so a copy would free it a second time.
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  unsigned char* bytes;
  std::size_t size;
};

// A text copied out by the plain layer: *length is the room on entry, the text's length
// after a copy that fit; the text and its terminator stay inside the room.
template <typename Call>
void PlainText(Input& args, Call call) {
  // Rooms run from 0 to 1023: a drawn 1025 leaves a room of 1.
  const int room = args.Be16() % 1024;
  Room text(static_cast<std::size_t>(room));
  // Starts as the room and is overwritten by the call, so room keeps the original value for the
  // check after it.
  int length = room;
  call(reinterpret_cast<char*>(text.bytes), &length);
  // A length still equal to room counts as no copy. Otherwise the terminator needs a byte as well,
  // so with a room of 16 the longest text accepted is 15; a negative length fails. With a room of
  // 0 only an unchanged 0 passes.
  FUZZ_CHECK(length == room || (length >= 0 && length < room));
}

// Runs one export per input. What the exports return is mostly ignored, since failures are
// expected with arbitrary replies; the buffers' exact sizes and the few explicit checks do the
// judging. The order in which arguments are drawn is the input format, so moving a draw changes
// what saved inputs mean.
void RunExport(std::uint8_t pick, Input& args, Communicator& comm) {
  // The top bit of pick chooses between a drawn number and 255. It overlaps the choice of export,
  // yet both forms reach all 56: pick 18 gives case 18 with 255, pick 130 gives case 18 with a
  // drawn byte.
  const int macNo = (pick & 0x80) != 0 ? args.Byte() : 255;
  // Drawn even for exports that take no slot, so a case's own arguments start at the same place
  // whatever the case.
  const CARD_AB ab = (args.Byte() & 1) != 0 ? CARD_B : CARD_A;
  Krelvo::string text, other;
  int a = 0, b = 0, c = 0, d = 0;
  // A new case needs the modulus raised too, which also sends most larger picks to other exports:
  // 130 % 56 is 18, but 130 % 57 is 16.
  switch (pick % 56) {
    case 0: ResetCard(&comm, text, ab, macNo); break;
    case 1: ResetCard_RF(&comm, text, ab, macNo); break;
    case 2: ResetCard_SAM(&comm, text, ab, macNo); break;
    case 3: KV_RawReset(&comm, text, ab, macNo); break;
    case 4: {
      // Drawn in a statement of its own because C++ leaves the order of evaluation among a call's
      // arguments open; this fixes it as the byte before the one drawn inside the call.
      const int option = args.Byte();
      ResetCardEx(comm, text, option, ab, macNo, args.Byte());
      break;
    }
    case 5: {
      const std::vector<char> apdu = args.Text();
      CardApduEx(comm, apdu.data(), text, args.Be16(), ab, macNo, args.Byte());
      break;
    }
    case 6: { const std::vector<char> apdu = args.Text(); CardApdu(&comm, apdu.data(), text, ab, macNo); break; }
    case 7: { const std::vector<char> apdu = args.Text(); CardApdu_RF(&comm, apdu.data(), text, ab, macNo); break; }
    case 8: { const std::vector<char> apdu = args.Text(); CardApdu_SAM(&comm, apdu.data(), text, ab, macNo); break; }
    case 9: { const std::vector<char> apdu = args.Text(); CardApduNoID(&comm, apdu.data(), text, ab, macNo); break; }
    case 10: ShutdownCard(&comm, macNo); break;
    case 11: GetCommUID(&comm, text, macNo); break;
    case 12: GetCommATQA(&comm, text, macNo); break;
    case 13: GetCommSAK(&comm, text, macNo); break;
    case 14: GetCommCardType(&comm, text, macNo); break;
    case 15: GetCommATS(&comm, text, macNo); break;
    case 16: ActiveCard_RF(&comm, text, macNo); break;
    case 17: {
      const unsigned char key[RF_KEY_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      const unsigned char block = args.Byte();
      LoadCodeConfirm_RF(&comm, block, args.Byte(), key, text, macNo);
      break;
    }
    case 18: { Room out(RF_BLOCK_SIZE); ReadBlockData_RF(&comm, args.Byte(), out.bytes, macNo); break; }
    case 19: {
      unsigned char value[RF_VALUE_SIZE] = {1, 0, 0, 0};
      const unsigned char first = args.Byte();
      EPurseCount_RF(&comm, first, args.Byte(), value, macNo);
      break;
    }
    case 20: { Room out(UL_READ_SIZE); ReadUltralightPage_RF(&comm, args.Byte(), out.bytes, macNo); break; }
    case 21: {
      const int address = args.Be16();
      const unsigned char length = args.Byte();
      // The room follows the requested length, so a reply carrying more than was asked for shows
      // as a write past the end. A length of 0 leaves no writable byte at all.
      Room out(length);
      ReadMem_SLE4428(&comm, address, length, out.bytes, macNo);
      break;
    }
    case 22: {
      const int address = args.Be16();
      // This room is a constant and does not follow the count byte drawn in the call.
      Room out(MEMCARD_PROTECT_READ_ROOM);
      ReadMemProtect_SLE4428(&comm, address, args.Byte(), out.bytes, macNo);
      break;
    }
    case 23: {
      const int address = args.Byte();
      const unsigned char length = args.Byte();
      Room out(length);
      ReadMem_SLE4442(&comm, address, length, out.bytes, macNo);
      break;
    }
    case 24: { Room out(SLE4442_PROTECT_SIZE); ReadMemProtect_SLE4442(&comm, out.bytes, macNo); break; }
    case 25: {
      unsigned char psc[SLE4442_PSC_SIZE] = {0xFF, 0xFF, 0xFF};
      Room out(SLE4442_PSC_ANSWER_SIZE);
      ReadPSC_SLE4442(&comm, psc, out.bytes, macNo);
      break;
    }
    case 26: {
      unsigned char psc[SLE4428_PSC_SIZE] = {0xFF, 0xFF};
      const int address = args.Be16();
      std::vector<std::uint8_t> data = args.Take(args.Byte());
      // Keeps data() non-null when no bytes were drawn; the length passed below leaves this extra
      // byte out.
      data.push_back(0);
      WriteMem_SLE4428(&comm, psc, address, static_cast<unsigned char>(data.size() - 1), data.data(), macNo);
      break;
    }
    case 27: GetCardBraudRate(&comm, a, macNo); break;
    case 28: { T_Protocal protocol = T0_PROTOCAL; GetSelectedProtocal(&comm, protocol, macNo); break; }
    case 29: AccelerateCardCommEx(&comm, &a, &b, &c, &d, args.Byte(), macNo); break;
    case 30: IsCardReady(comm, a, b, macNo); break;
    case 31: {
      const int room = args.Byte();
      Room out(static_cast<std::size_t>(room));
      GetDevIDAndMacNo(comm, reinterpret_cast<char*>(out.bytes), room, a);
      break;
    }
    case 32: GetDevIDAndMacNo(&comm, text, a); break;
    case 33: {
      const int room = args.Byte();
      const int room2 = args.Byte();
      // Two separate allocations, so running over the first text is caught rather than landing in
      // the second.
      Room out(static_cast<std::size_t>(room)), out2(static_cast<std::size_t>(room2));
      GetAppVerAndDevType(comm, reinterpret_cast<char*>(out.bytes), room, reinterpret_cast<char*>(out2.bytes),
                          room2, macNo);
      break;
    }
    case 34: GetAppVerAndDevType(&comm, text, other, macNo); break;
    case 35: {
      const int room = args.Byte();
      Room out(static_cast<std::size_t>(room));
      GetChipID(comm, reinterpret_cast<char*>(out.bytes), room, macNo);
      break;
    }
    case 36: GetChipID(&comm, text, macNo); break;
    case 37: GetReaderAllParam(&comm, text, macNo); break;
    case 38: CheckBatchResult(&comm, text, macNo); break;
    case 39: {
      const int limit = args.Be16();
      StartBatchEx(&comm, text, limit, args.Byte(), ab, macNo);
      break;
    }
    case 40: {
      const int table = args.Byte();
      const int limit = args.Be16();
      KV_TableBatchEx(&comm, text, table, limit, args.Byte(), ab, macNo);
      break;
    }
    case 41: {
      const int address = args.Be16();
      const unsigned char count = args.Byte();
      // Drawn independently of count, so the text can be larger or smaller than the buffer
      // offered.
      const int room = args.Be16() % 1024;
      Room out(static_cast<std::size_t>(room));
      GetScriptData(comm, address, count, reinterpret_cast<char*>(out.bytes), room, macNo);
      break;
    }
    case 42: {
      const int address = args.Be16();
      GetScriptData(&comm, address, args.Byte(), text, macNo);
      break;
    }
    case 43: {
      const int offset = args.Be16();
      // At most 2047 bytes: a drawn 5000 becomes 904.
      const int length = args.Be16() % 2048;
      Room out(static_cast<std::size_t>(length));
      const int r = GetScriptBinData(&comm, offset, reinterpret_cast<char*>(out.bytes), length,
                                     (args.Byte() & 1) != 0 ? FILE_HEAD : FILE_BODY, macNo);
      // Negative results pass; a positive one may not claim more bytes than the buffer has.
      FUZZ_CHECK(r <= length);
      break;
    }
    case 44: {
      const int type = (args.Byte() & 1) != 0 ? FILE_HEAD : FILE_BODY;
      const int offset = args.Be16();
      std::vector<std::uint8_t> data = args.Take(args.Be16());
      data.push_back(0);
      DownloadBinEx(comm, type, reinterpret_cast<const char*>(data.data()),
                    static_cast<unsigned int>(data.size() - 1), offset, macNo);
      break;
    }
    case 45: {
      const std::vector<std::uint8_t> script = args.Take(args.Be16());
      // The script goes with its size and without a terminator, so the export has to stop at the
      // size it is given.
      DownloadScriptContentEx(&comm, reinterpret_cast<const char*>(script.data()), static_cast<int>(script.size()),
                              macNo);
      break;
    }
    case 46: PlainText(args, [&](char* t, int* n) { return KV_ResetCard(&comm, t, n); }); break;
    case 47: PlainText(args, [&](char* t, int* n) { return KV_ResetCard_RF(&comm, t, n); }); break;
    case 48: {
      const std::vector<char> apdu = args.Text();
      // The command was drawn before PlainText draws the room, so its bytes come first in the
      // input.
      PlainText(args, [&](char* t, int* n) { return KV_CardApdu(&comm, apdu.data(), t, n); });
      break;
    }
    case 49: {
      const int parameter = args.Byte();
      const unsigned limit = args.Be16();
      PlainText(args, [&](char* t, int* n) { return KV_StartBatch(&comm, t, n, parameter, limit); });
      break;
    }
    case 50: { const std::vector<char> id = args.Text(); SetMacNoByDevID(comm, id.data(), args.Byte()); break; }
    case 51: KV_CardPPS(&comm, args.Byte(), macNo); break;
    // The factor carries the rate beyond 16 bits, up to 655350; a drawn 960 gives 9600.
    case 52: ModifyCardBraudRate(&comm, args.Be16() * 10, macNo); break;
    case 53: ClearMem(&comm, macNo); break;
    case 54: KV_EraseTable(&comm, args.Byte(), macNo); break;
    // Only remainder 55 arrives here, as 0 to 54 have cases of their own.
    default: ExcuteMulAPDU(&comm, args.Byte(), ab, macNo); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serial_for_input::Ready(InitCom, kCom);
  reader_replies::ExportCall call(data, size);
  // Declared before comm, which keeps a pointer to it, so it outlives comm. Both are rebuilt for
  // each input, and nothing an export stores in them reaches the next one.
  ComPortSlot slot;
  slot.com = kCom;
  Communicator comm;
  comm.kind = COMM_KIND_SERIAL;
  comm.comSlot = &slot;
  // Costs no real time, because waits run out on the fake clock.
  comm.responseTimeout = 600;
  RunExport(call.pick(), call.args(), comm);
  return 0;
}
