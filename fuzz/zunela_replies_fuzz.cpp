// Fuzz target over Zunela's reply parser and the exports that read the reply data. The
// input picks the export, the card model, how the link cuts the bytes it delivers and the
// log level, then gives the export's arguments and the terminal's reactions on a fake TCP
// connection. Most reactions are built as reply frames with a correct CRC and the
// request's own head, cm and pm, so the fuzzer's bytes reach the data decoding. Outputs
// with a size the header names get exactly that room; outputs for "the whole answer" get
// room for any reply this input can make.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crc16.h"
#include "fake_link.h"
#include "fuzz_check.h"
#include "reader_replies.h"
#include "scratch_folder.h"
#include "zn_codes.h"
#include "zn_log.h"
#include "zunela/zunela.h"
#include "zunela/zunela_cards.h"
#include "zunela/zunela_hw.h"
#include "zunela/zunela_store.h"

namespace {

using reader_replies::Input;

void PutLe32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One reaction: a kind byte, then what the kind needs.
//   kind & 3 == 0: a count byte and that many raw bytes;
//   1: a "P" reply, 2: an "N" reply, 3: a reply of the type in the next byte; each with
//   status (two bytes), a 16-bit data count and the data.
//   kind & 4: cm and pm from the next two bytes instead of the request's;
//   kind & 8: the head from the next byte instead of the request's;
//   kind & 16: the length field from the next four bytes instead of the true one;
//   kind & 32: one byte, picked by the next byte, flipped after the CRC;
//   kind & 64: the reaction cut short by the next byte's count.
fake_link::Reactor TerminalReaction(Input& in) {
  const std::uint8_t kind = in.Byte();
  if ((kind & 3) == 0) {
    std::vector<std::uint8_t> raw = in.Take(in.Byte());
    return [raw](const std::vector<std::uint8_t>&) { return raw; };
  }
  std::uint8_t type = (kind & 3) == 1 ? 0x50 : 0x4E;
  if ((kind & 3) == 3) type = in.Byte();
  bool ownCmPm = (kind & 4) != 0;
  std::uint8_t cm = 0, pm = 0;
  if (ownCmPm) {
    cm = in.Byte();
    pm = in.Byte();
  }
  const bool ownHead = (kind & 8) != 0;
  const std::uint8_t head = ownHead ? in.Byte() : 0;
  const bool ownLength = (kind & 16) != 0;
  std::uint32_t length = 0;
  if (ownLength) {
    const std::vector<std::uint8_t> b = in.Take(4);
    for (std::size_t i = 0; i < b.size(); ++i) length |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  }
  const std::uint8_t flip = (kind & 32) != 0 ? in.Byte() : 0;
  const int cut = (kind & 64) != 0 ? in.Byte() : -1;
  const std::uint8_t statusLow = in.Byte();
  const std::uint8_t statusHigh = in.Byte();
  const std::vector<std::uint8_t> data = in.Take(in.Be16());
  return [=](const std::vector<std::uint8_t>& request) {
    std::vector<std::uint8_t> f(10 + data.size() + 2);
    f[0] = ownHead ? head : (request.empty() ? 0 : request[0]);
    PutLe32(f.data() + 1, ownLength ? length : static_cast<std::uint32_t>(f.size()));
    f[5] = type;
    f[6] = ownCmPm ? cm : (request.size() > 6 ? request[6] : 0);
    f[7] = ownCmPm ? pm : (request.size() > 7 ? request[7] : 0);
    f[8] = statusLow;
    f[9] = statusHigh;
    if (!data.empty()) std::memcpy(f.data() + 10, data.data(), data.size());
    const std::uint16_t crc = zunela::crc16(0, f.data(), static_cast<std::uint32_t>(f.size() - 2));
    f[f.size() - 2] = static_cast<std::uint8_t>(crc);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    if ((kind & 32) != 0) f[flip % f.size()] ^= 0x5A;
    if (cut >= 0 && static_cast<std::size_t>(cut) < f.size()) f.resize(static_cast<std::size_t>(cut));
    return f;
  };
}

void RunExport(std::uint8_t pick, Input& args, card_obj& obj, std::size_t anyReply) {
  std::vector<std::uint8_t> whole(anyReply);  // room for the whole answer
  std::uint8_t one = 0, two = 0;
  std::uint16_t len16 = 0;
  switch (pick % 40) {
    case 0: { int model = 0; card_getmodel(&obj, &model); break; }
    case 1: {
      std::vector<char> info(anyReply + 27);
      card_getinfo(&obj, info.data());
      break;
    }
    case 2: card_automodel(&obj); break;
    case 3: card_setfreq(&obj, args.Be16()); break;
    case 4: { std::uint16_t freq = 0; card_getfreq(&obj, &freq); break; }
    case 5: card_setmodel(&obj, args.Byte()); break;
    case 6: card_close(&obj); break;
    case 7: card_reqa(&obj, whole.data()); break;
    case 8: card_wupa(&obj, whole.data()); break;
    case 9: {
      std::uint8_t uid[4];
      card_anticol(&obj, uid, &len16, &one, &two);
      break;
    }
    case 10: {
      const std::vector<std::uint8_t> uid = args.Take(args.Byte());
      card_select(&obj, uid.empty() ? &one : uid.data(), static_cast<std::uint16_t>(uid.size()), &two);
      break;
    }
    case 11: card_halta(&obj); break;
    case 12: card_reqb(&obj, whole.data(), &one); break;
    case 13: card_wupb(&obj, whole.data(), &one); break;
    case 14: card_attrib(&obj, whole.data(), &len16); break;
    case 15: card_haltb(&obj); break;
    case 16: card_deselect(&obj); break;
    case 17: card_getdetect(&obj, &one); break;
    case 18: card_rats(&obj, whole.data(), &len16); break;
    case 19: {
      const std::uint8_t first = args.Byte();
      card_pps(&obj, first, args.Byte());
      break;
    }
    case 20: card_getid(&obj, whole.data(), &one); break;
    case 21: {
      const std::vector<std::uint8_t> inf = args.Take(args.Byte());
      card_setattribinf(&obj, inf.empty() ? &one : inf.data(), static_cast<std::uint16_t>(inf.size()));
      break;
    }
    case 22: card_getattribinf(&obj, whole.data(), &len16); break;
    case 23: {
      const std::uint8_t key[6] = {1, 2, 3, 4, 5, 6};
      const std::uint8_t uid[4] = {7, 8, 9, 10};
      const std::uint8_t first = args.Byte();
      card_authenticate(&obj, first, args.Byte(), key, uid);
      break;
    }
    case 24: {
      const std::vector<std::uint8_t> command = args.Take(args.Be16());
      card_pipe(&obj, command.empty() ? &one : command.data(), static_cast<std::uint16_t>(command.size()),
                whole.data(), &len16);
      break;
    }
    case 25: card_reset(&obj); break;
    case 26: card_on(&obj); break;
    case 27: card_off(&obj); break;
    case 28: {
      std::vector<std::uint8_t> block = args.Take(53);
      block.resize(53);
      card_pcfg(&obj, block.data());
      break;
    }
    case 29: {
      std::vector<std::uint8_t> block = args.Take(38);
      block.resize(38);
      card_cfg(&obj, block.data());
      break;
    }
    case 30: card_warm_reset(&obj); break;
    case 31: card_setvcc(&obj, args.Be16()); break;
    case 32: { std::uint16_t vcc = 0; card_getvcc(&obj, &vcc); break; }
    case 33: {
      const std::uint16_t first = args.Be16();
      const std::uint8_t second = args.Byte();
      card_os_test(&obj, first, second, args.Byte(), whole.data());
      break;
    }
    case 34: {
      std::vector<char> fields(4 * 16, '\0');
      card_hw_getipconfig(&obj, fields.data(), fields.data() + 16, fields.data() + 32, fields.data() + 48);
      break;
    }
    case 35: {
      const std::vector<char> ip = args.Text();
      card_hw_setipseg(&obj, ip.data());
      break;
    }
    case 36: {
      const std::vector<char> name = args.Text();
      if ((pick & 0x40) != 0) {
        ea_card_delscript(&obj, name.data());
      } else {
        ea_card_delpre(&obj, name.data());
      }
      break;
    }
    case 37: {
      const std::uint32_t size = args.Be16();
      // Exactly size bytes; new[] gives a guarded pointer for 0 too.
      const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
      std::uint32_t len = 0;
      if ((pick & 0x40) != 0) {
        ea_card_listscript(&obj, buffer.get(), size, &len);
      } else {
        ea_card_listpre(&obj, buffer.get(), size, &len);
      }
      break;
    }
    case 38: {
      const std::vector<char> pre = args.Text();
      const std::vector<char> script = args.Text();
      const std::vector<std::uint8_t> input = args.Take(args.Byte());
      std::uint32_t room = args.Be16();
      std::vector<std::uint8_t> out(room);
      std::uint32_t outLen = room;
      const std::uint8_t* in = input.empty() ? nullptr : input.data();
      std::uint8_t* o = out.empty() ? nullptr : out.data();
      if ((pick & 0x40) != 0) {
        ea_card_initpre(&obj, pre.data(), (pick & 0x80) != 0 ? nullptr : script.data(), in,
                        static_cast<std::uint32_t>(input.size()), o, &outLen);
      } else {
        ea_card_runpre(&obj, in, static_cast<std::uint32_t>(input.size()), o, &outLen);
      }
      break;
    }
    default: {
      const std::uint32_t room = args.Be16();
      std::vector<std::uint8_t> out(room);
      std::uint32_t outLen = room;
      ea_card_exitpre(&obj, out.empty() ? nullptr : out.data(), &outLen);
      break;
    }
  }
}

// The log folder, emptied after every input.
const std::filesystem::path& LogFolder() { return ScratchFolder("zunela_fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The export, the model, the read piece, the log level and peer closing, a 16-bit count
  // and that many argument bytes, then the reactions.
  Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::uint8_t model = in.Byte();
  const std::uint8_t piece = in.Byte();
  const std::uint8_t flags = in.Byte();
  const std::vector<std::uint8_t> argBytes = in.Take(in.Be16());
  Input args(argBytes.data(), argBytes.size());
  fake_link::Reset();
  fake_link::SetReadPiece(piece);
  fake_link::CloseWhenDone((flags & 1) != 0);
  // Errors and frame dumps, into a folder of the target's own.
  const bool logging = (flags & 2) != 0;
  zunela::log_sw = logging ? 2 : 0;
  if (logging) {
    const std::string folder = LogFolder().string();
    std::snprintf(zunela::log_path, sizeof zunela::log_path, "%s", folder.c_str());
  }
  while (!in.empty()) fake_link::AddReaction(TerminalReaction(in));

  card_obj obj{};
  obj.sock = static_cast<std::int32_t>(fake_link::kSocket);
  std::strcpy(obj.ip, "127.0.0.1");
  obj.model = model % 8;
  obj.timeout = 50;
  RunExport(pick, args, obj, size + zunela::kReplyOverhead);
  if (logging) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), ec))
      std::filesystem::remove_all(entry.path(), ec);
  }
  return 0;
}
