// Fuzz target over the answer decoding of Velmara's card and reader commands. The first
// input byte picks the export, a few more its arguments; the rest is the reader's reactions
// on a fake serial line (see reader_replies.h). Every output buffer has exactly the room
// its export promises to keep to, so the sanitizers catch any write past it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/com_table.h"
#include "fake_link.h"
#include "fuzz_check.h"
#include "reader_replies.h"
#include "serial_for_input.h"
#include "velmara/executor.h"
#include "velmara/reader_commands.h"
#include "velmara/reader_context.h"
#include "velmara/script_downloads.h"
#include "velmara/serial_link.h"

namespace {

constexpr int kPort = 3;

using reader_replies::Input;

// out of exactly room bytes; the export's result is a length within it or a negative code.
template <typename Call>
void IntoBuffer(int room, Call call) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(room));
  const int r = call(out.data());
  FUZZ_CHECK(r <= room);
}

// Where a host finds the answer after a successful exchange, and that it lies in reply.
void CheckAnswerPlace(const ReaderContext& c) {
  const bool acknowledged = c.reply[VLM_REPLY_STATUS] == MARK_ACK;
  const int at = acknowledged ? VLM_REPLY_ANSWER_DATA : VLM_REPLY_DIRECT_DATA;
  FUZZ_CHECK(c.resultLength >= 0);
  FUZZ_CHECK(at + c.resultLength <= VLM_REPLY_SIZE);
}

void RunExport(std::uint8_t pick, Input& in, ReaderContext& c) {
  switch (pick % 22) {
    case 0: IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetIccAtr(&c, o); }); break;
    case 1: IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetRfAtr(&c, o); }); break;
    case 2: IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetRfAtsUid(&c, o); }); break;
    case 3: IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetSamAtr(&c, o); }); break;
    case 4:
    case 5:
    case 6: {
      const std::uint8_t lead = in.Byte();
      const std::vector<std::uint8_t> apdu = in.Take(in.Be16());
      const auto length = static_cast<std::uint16_t>(apdu.size());
      const std::uint8_t* bytes = apdu.empty() ? &lead : apdu.data();
      IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) {
        if (pick % 22 == 4) return VLM_IccApdu(&c, lead, bytes, length, o);
        if (pick % 22 == 5) return VLM_RfApdu(&c, lead, bytes, length, o);
        return VLM_SamApdu(&c, lead, bytes, length, o);
      });
      break;
    }
    case 7: VLM_IccPowerdown(&c); break;
    case 8: VLM_RfPowerdown(&c); break;
    case 9: VLM_SamPowerdown(&c); break;
    case 10: VLM_SetIccCLK(&c, in.Byte()); break;
    case 11: VLM_SetIcc_EMVOrISO(&c, in.Byte()); break;
    case 12: VLM_SetIccTA1(&c, in.Byte()); break;
    case 13: VLM_StartScriptBatch(&c); break;
    case 14: {
      const int first = in.Be16();
      VLM_StartScriptBatchEx(&c, first, in.Be16());
      break;
    }
    case 15: {
      const int table = in.Byte();
      const int first = in.Be16();
      VLM_StartScriptBatchByNumEx(&c, first, in.Be16(), table);
      break;
    }
    case 16:
      IntoBuffer(VLM_ANSWER_DATA_ROOM, [&](std::uint8_t* o) { return VLM_CheckScriptResult(&c, o); });
      break;
    case 17: ClearMem(&c); break;
    case 18: IntoBuffer(VLM_DIRECT_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetSerialNum(&c, o); }); break;
    case 19: IntoBuffer(VLM_DIRECT_DATA_ROOM, [&](std::uint8_t* o) { return VLM_GetFirmwareVer(&c, o); }); break;
    case 20: {
      // A host-held image in chunks: each chunk's answer is decoded in turn.
      const std::vector<std::uint8_t> image = in.Take(in.Be16() % 1024);
      const unsigned char* bytes = image.empty() ? nullptr : image.data();
      if ((pick & 0x40) != 0) {
        VLM_LoadScriptHead(&c, bytes, static_cast<int>(image.size()));
      } else {
        VLM_LoadScriptBody(&c, bytes, static_cast<int>(image.size()));
      }
      break;
    }
    default: {
      // The executor itself, as a host that reads reply and resultLength calls it.
      c.command = in.Byte();
      const std::vector<std::uint8_t> data = in.Take(in.Byte());
      c.dataLength = static_cast<std::uint16_t>(data.size());
      if (!data.empty()) std::memcpy(c.data, data.data(), data.size());
      if (VLM_PubCommandsThread(&c) == 0) CheckAnswerPlace(c);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serial_for_input::Ready(InitCom, kPort);
  reader_replies::ExportCall call(data, size);
  ReaderContext c{};
  c.link = kPort;
  c.transport = VLM_TRANSPORT_SERIAL;
  c.t1 = 20;
  c.t2 = 20;
  RunExport(call.pick(), call.args(), c);
  return 0;
}
