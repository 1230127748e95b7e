// Every pointer parameter of the library's exports, null in turn: the export answers with
// the code of that kind of argument (or its documented meaning of null) before anything is
// sent, and writes nothing into the other buffers of the call or the context.
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "reader_link.h"
#include "velmara/firmware_update.h"
#include "velmara/reader_commands.h"
#include "velmara/script_checker.h"
#include "velmara/script_converter.h"
#include "velmara/script_downloads.h"

namespace {

using vtest::Kind;
using vtest::ReaderLink;

constexpr unsigned char kGuardByte = 0xA5;
constexpr std::size_t kBufferSize = 512;
const std::uint8_t kApdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};

class NullPointers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.ok());
    std::ofstream(script) << "00A4040000($9000$)\n";
  }

  sim::TempFolder folder{"vlmnull"};
  sim::ComPortDir noPorts{folder.path()};  // an empty port folder: nothing to open here
  ReaderLink link{Kind::Tcp};
  std::string script = folder.File("script.txt");
};

TEST_F(NullPointers, EveryExportRefusesBeforeAnythingIsSent) {
  ReaderContext* const ctx = &link.ctx;
  const char* const path = script.c_str();
  // The call's other buffers: guard bytes that must stay as they are.
  std::vector<unsigned char> out(kBufferSize, kGuardByte);
  std::vector<unsigned char> more(kBufferSize, kGuardByte);
  unsigned char* const o = out.data();
  unsigned char* const m = more.data();
  char* const text = reinterpret_cast<char*>(m);
  unsigned char ports[COM_TABLE_SIZE] = {};  // the system's ports, where it lists any
  int size = -7;
  int other = -7;

  const struct {
    const char* name;
    std::function<long long()> call;
    long long result;
  } cases[] = {
      // The context.
      {"ClearMem", [&] { return ClearMem(nullptr); }, ERR_NULL_CONTEXT},
      {"DirectTransmit", [&] { return DirectTransmit(nullptr); }, ERR_NULL_CONTEXT},
      {"DownloadScript", [&] { return DownloadScript(nullptr, path); }, ERR_NULL_CONTEXT},
      {"VLM_CheckScriptResult", [&] { return VLM_CheckScriptResult(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_DownloadScriptEx", [&] { return VLM_DownloadScriptEx(nullptr, path); }, ERR_NULL_CONTEXT},
      {"VLM_DownloadScriptExByNum", [&] { return VLM_DownloadScriptExByNum(nullptr, path, 1); }, ERR_NULL_CONTEXT},
      {"VLM_GetFirmwareVer", [&] { return VLM_GetFirmwareVer(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_GetIccAtr", [&] { return VLM_GetIccAtr(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_GetRfAtr", [&] { return VLM_GetRfAtr(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_GetRfAtsUid", [&] { return VLM_GetRfAtsUid(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_GetSamAtr", [&] { return VLM_GetSamAtr(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_GetSerialNum", [&] { return VLM_GetSerialNum(nullptr, o); }, ERR_NULL_CONTEXT},
      {"VLM_IccApdu", [&] { return VLM_IccApdu(nullptr, 6, kApdu, 5, o); }, ERR_NULL_CONTEXT},
      {"VLM_RfApdu", [&] { return VLM_RfApdu(nullptr, 6, kApdu, 5, o); }, ERR_NULL_CONTEXT},
      {"VLM_SamApdu", [&] { return VLM_SamApdu(nullptr, 6, kApdu, 5, o); }, ERR_NULL_CONTEXT},
      {"VLM_IccPowerdown", [&] { return VLM_IccPowerdown(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_RfPowerdown", [&] { return VLM_RfPowerdown(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_SamPowerdown", [&] { return VLM_SamPowerdown(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_LoadScriptBody", [&] { return VLM_LoadScriptBody(nullptr, o, 10); }, ERR_NULL_CONTEXT},
      {"VLM_LoadScriptHead", [&] { return VLM_LoadScriptHead(nullptr, o, 10); }, ERR_NULL_CONTEXT},
      {"VLM_PubCommandsThread", [&] { return VLM_PubCommandsThread(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_SetIccCLK", [&] { return VLM_SetIccCLK(nullptr, 2); }, ERR_NULL_CONTEXT},
      {"VLM_SetIccTA1", [&] { return VLM_SetIccTA1(nullptr, 0x11); }, ERR_NULL_CONTEXT},
      {"VLM_SetIcc_EMVOrISO", [&] { return VLM_SetIcc_EMVOrISO(nullptr, 1); }, ERR_NULL_CONTEXT},
      {"VLM_StartScriptBatch", [&] { return VLM_StartScriptBatch(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_StartScriptBatchEx", [&] { return VLM_StartScriptBatchEx(nullptr, 1, 2); }, ERR_NULL_CONTEXT},
      {"VLM_StartScriptBatchByNum", [&] { return VLM_StartScriptBatchByNum(nullptr, 3); }, ERR_NULL_CONTEXT},
      {"VLM_StartScriptBatchByNumEx", [&] { return VLM_StartScriptBatchByNumEx(nullptr, 1, 2, 3); }, ERR_NULL_CONTEXT},
      {"VLM_Transceiver_Thread", [&] { return VLM_Transceiver_Thread(nullptr); }, ERR_NULL_CONTEXT},
      {"GenericThread", [&] { return GenericThread(nullptr); }, ERR_NULL_CONTEXT},
      {"VLM_UpdateReaderFirmware", [&] { return VLM_UpdateReaderFirmware(nullptr, path); }, ERR_NULL_CONTEXT},

      // Where a result goes.
      {"VLM_CheckScriptResult out", [&] { return VLM_CheckScriptResult(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetFirmwareVer out", [&] { return VLM_GetFirmwareVer(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetIccAtr out", [&] { return VLM_GetIccAtr(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetRfAtr out", [&] { return VLM_GetRfAtr(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetRfAtsUid out", [&] { return VLM_GetRfAtsUid(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetSamAtr out", [&] { return VLM_GetSamAtr(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_GetSerialNum out", [&] { return VLM_GetSerialNum(ctx, nullptr); }, ERR_NULL_OUT},
      {"VLM_IccApdu out", [&] { return VLM_IccApdu(ctx, 6, kApdu, 5, nullptr); }, ERR_NULL_OUT},
      {"VLM_RfApdu out", [&] { return VLM_RfApdu(ctx, 6, kApdu, 5, nullptr); }, ERR_NULL_OUT},
      {"VLM_SamApdu out", [&] { return VLM_SamApdu(ctx, 6, kApdu, 5, nullptr); }, ERR_NULL_OUT},
      {"VLM_CheckSrpHBSize headSize", [&] { return VLM_CheckSrpHBSize(path, nullptr, &other); }, ERR_NULL_OUT},
      {"VLM_CheckSrpHBSize bodySize", [&] { return VLM_CheckSrpHBSize(path, &size, nullptr); }, ERR_NULL_OUT},
      {"VLM_ConverScript head", [&] { return VLM_ConverScript(path, nullptr, &size, m, &other); }, ERR_NULL_OUT},
      {"VLM_ConverScript headLength", [&] { return VLM_ConverScript(path, o, nullptr, m, &other); }, ERR_NULL_OUT},
      {"VLM_ConverScript body", [&] { return VLM_ConverScript(path, o, &size, nullptr, &other); }, ERR_NULL_OUT},
      {"VLM_ConverScript bodyLength", [&] { return VLM_ConverScript(path, o, &size, m, nullptr); }, ERR_NULL_OUT},
      {"PrepareBytes out", [&] { return PrepareBytes(0x03, o, 3, nullptr); }, ERR_NULL_OUT},
      {"GetIpAddrSize", [&] { return GetIpAddrSize(nullptr); }, ERR_NULL_OUT},
      {"GetOneLocalSocket socket", [&] { return GetOneLocalSocket("127.0.0.1", nullptr); }, ERR_NULL_OUT},

      // Bytes to be read, with a length above 0.
      {"VLM_IccApdu apdu", [&] { return VLM_IccApdu(ctx, 6, nullptr, 5, o); }, ERR_NULL_DATA},
      {"VLM_RfApdu apdu", [&] { return VLM_RfApdu(ctx, 6, nullptr, 5, o); }, ERR_NULL_DATA},
      {"VLM_SamApdu apdu", [&] { return VLM_SamApdu(ctx, 6, nullptr, 5, o); }, ERR_NULL_DATA},
      {"VLM_LoadScriptBody image", [&] { return VLM_LoadScriptBody(ctx, nullptr, 10); }, ERR_NULL_DATA},
      {"VLM_LoadScriptHead image", [&] { return VLM_LoadScriptHead(ctx, nullptr, 10); }, ERR_NULL_DATA},
      {"PrepareBytes data", [&] { return PrepareBytes(0x03, nullptr, 3, o); }, ERR_NULL_DATA},

      // A null file name is a file that cannot be opened, a null address one that cannot be
      // bound to.
      {"DownloadScript path", [&] { return DownloadScript(ctx, nullptr); }, -38},
      {"VLM_CheckScript path", [&] { return VLM_CheckScript(nullptr); }, -38},
      {"VLM_CheckSrpHBSize path", [&] { return VLM_CheckSrpHBSize(nullptr, &size, &other); }, -38},
      {"VLM_ConverScript path", [&] { return VLM_ConverScript(nullptr, o, &size, m, &other); }, -38},
      {"VLM_DownloadScriptEx path", [&] { return VLM_DownloadScriptEx(ctx, nullptr); }, -41},
      {"VLM_DownloadScriptExByNum path", [&] { return VLM_DownloadScriptExByNum(ctx, nullptr, 1); }, -41},
      {"GetOneLocalSocket ip", [&] { return GetOneLocalSocket(nullptr, &size); }, -2},

      // Exports whose null has a meaning of its own: nothing to close, nowhere to list,
      // nothing to convert, nothing to copy.
      {"KV_CloseUDPSocket", [&] { return KV_CloseUDPSocket(nullptr); }, 0},
      {"KV_GetCOMCommunicator ports",
       [&] { return KV_GetCOMCommunicator(nullptr, &size, 9600) == ComHandleTable.data() ? 0 : -1; }, 0},
      {"KV_GetCOMCommunicator count",
       [&] { return KV_GetCOMCommunicator(ports, nullptr, 9600) == ComHandleTable.data() ? 0 : -1; }, 0},
      {"SVC_DSP_2_HEX text", [&] { return SVC_DSP_2_HEX(nullptr, o, 4), 0; }, 0},
      {"SVC_DSP_2_HEX bytes", [&] { return SVC_DSP_2_HEX("0102A0B0", nullptr, 4), 0; }, 0},
      {"SVC_HEX_2_DSP bytes", [&] { return SVC_HEX_2_DSP(nullptr, text, 4); }, 0},
      {"SVC_HEX_2_DSP text", [&] { return SVC_HEX_2_DSP(o, nullptr, 4); }, 0},
      {"left dest", [&] { return left(nullptr, "abc", 2) == nullptr ? 0 : -1; }, 0},
  };

  const ReaderContext before = link.ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size = -7;
    other = -7;
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(std::vector<unsigned char>(kBufferSize, kGuardByte), out);
    EXPECT_EQ(std::vector<unsigned char>(kBufferSize, kGuardByte), more);
    EXPECT_EQ(0, std::memcmp(&before, &link.ctx, sizeof before)) << "the context was written";
    EXPECT_EQ(0u, link.reader->RequestCount());
  }

  for (int com = 0; com < COM_TABLE_SIZE; ++com) CloseCom(com);

  // A null source copies nothing and still ends dest.
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(dest, left(dest, nullptr, 3));
  EXPECT_EQ('\0', dest[0]);
}

}  // namespace
