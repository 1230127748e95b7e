// The steps of one card command: a request of a fixed form, its exchange, and a "P" reply
// checked to carry as many data bytes as the command takes out of it.
#pragma once
#include <cstdint>
#include <cstring>

#include "zn_card.h"
#include "zn_comm.h"

namespace zunela {

struct CommandForm {
  std::uint8_t head;
  std::uint8_t cm;
  std::uint8_t pm;
};

// No bound on a reply beyond the exchange's own.
inline constexpr std::uint32_t kAnyReplyLength = UINT32_MAX;
// A negative reply whose terminal status is 0: the command returns 0 but writes no
// output. Outside 16 bits, so that the exported result reduces it to 0.
inline constexpr int kNegativeStatusZero = 0x10000;
// What a 16-bit length output can report.
inline constexpr std::uint32_t kMaxReply16 = 0xFFFF;

// A request record of the form with a zero-filled data block of len bytes; false when
// memory is short.
inline bool start_card_command(comm_cmd* cmd, CommandForm form, std::uint32_t len) {
  cmd->cm = form.cm;
  cmd->pm = form.pm;
  return alloc_request(cmd, len);
}

// Runs the exchange. Returns 0 after a "P" reply, resp then holding between minReply and
// maxReply data bytes for the caller to use; otherwise the code, recorded in
// status, or kNegativeStatusZero. A reply too short to read from, or too long for where
// it goes, is refused as a bad reply.
inline int finish_card_command(card_obj* obj, CommandForm form, comm_cmd* cmd,
                               owned_resp* resp, std::uint32_t minReply,
                               std::uint32_t maxReply) {
  int r = run_command(obj, form.head, cmd, resp);
  if (r != kOk) return r;
  // run_command gives 0 for an "N" reply with status 0 too; its data are gone by now.
  if (resp->negative) return kNegativeStatusZero;
  r = require_reply_data(obj, resp, minReply);
  if (r != kOk) return r;
  if (resp->len > maxReply) {
    obj->status = kBadReply;
    return kBadReply;
  }
  return kOk;
}

// Both steps for a request whose data are len bytes from data (none when len is 0).
inline int card_command(card_obj* obj, CommandForm form, const std::uint8_t* data,
                        std::uint32_t len, owned_resp* resp, std::uint32_t minReply = 0,
                        std::uint32_t maxReply = kAnyReplyLength) {
  comm_cmd cmd;
  if (!start_card_command(&cmd, form, len)) return kOutOfMemory;
  if (len != 0) std::memcpy(cmd.data, data, len);
  return finish_card_command(obj, form, &cmd, resp, minReply, maxReply);
}

}  // namespace zunela
