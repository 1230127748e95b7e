// The script store on the terminal: uploading, deleting and listing pres and scripts, and
// the three steps of a pre run.
#include <algorithm>
#include <cstring>

#include "zn_bytes.h"
#include "zn_card.h"
#include "zn_file.h"
#include "zunela/zunela_store.h"

using namespace zunela;

namespace {

// Every request built here carries this cm, so pm alone tells the operations apart.
constexpr std::uint8_t kPreCm = 0xA1;
// These values go out in the request. Replacing has its own codes instead of a flag: Upload turns
// replace and script into one of the first four.
enum : std::uint8_t {
  kPmAddPre = 0x01,
  kPmAddScript = 0x02,
  kPmReplacePre = 0x03,
  kPmReplaceScript = 0x04,
  kPmDelPre = 0x05,
  kPmDelScript = 0x06,
  kPmListPre = 0x07,
  kPmListScript = 0x08,
  kPmInitPre = 0x09,
  kPmRunPre = 0x0A,
  kPmExitPre = 0x0B,
};
// Names travel behind a 16-bit length; a longer one is refused rather than cut.
constexpr std::size_t kMaxNameLength = 0xFFFF;

comm_cmd PreCommand(std::uint8_t pm) { return request_for(kPreCm, pm); }

std::uint8_t* PutBytes(std::uint8_t* at, const void* bytes, std::size_t n) {
  // memcpy with a null pointer is undefined even for zero bytes, and ea_card_initpre may pass a
  // null script or input with length 0.
  if (n != 0) std::memcpy(at, bytes, n);
  return at + n;
}

int Upload(card_obj* obj, const char* path, const char* name, std::uint8_t* out,
           std::uint8_t replace, bool script) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (path == nullptr || name == nullptr) return kMissingArgument;
  std::size_t n = std::strlen(name);
  if (n > kMaxNameLength) return kInvalidArgument;
  std::uint8_t pm = script ? (replace ? kPmReplaceScript : kPmAddScript)
                           : (replace ? kPmReplacePre : kPmAddPre);
  comm_cmd cmd = PreCommand(pm);
  int r = load_file_request(path, static_cast<std::uint32_t>(2 + n), &cmd);
  if (r != kOk) return r;
  PutBytes(PutLe16(cmd.data, static_cast<std::uint32_t>(n)), name, n);
  owned_resp resp;
  r = run_command(obj, head_pre, &cmd, &resp);
  if (r != kOk) return card_result(r);
  if (out != nullptr) PutBytes(out, resp.data, resp.len);
  return kOk;
}

int Delete(card_obj* obj, const char* name, std::uint8_t pm) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (name == nullptr) return kMissingArgument;
  std::size_t n = std::strlen(name);
  if (n > kMaxRequestData) return kOutOfMemory;
  comm_cmd cmd = PreCommand(pm);
  if (!alloc_request(&cmd, static_cast<std::uint32_t>(n))) return kOutOfMemory;
  PutBytes(cmd.data, name, n);
  owned_resp resp;
  return card_result(run_command(obj, head_pre, &cmd, &resp));
}

int List(card_obj* obj, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* len,
         std::uint8_t pm) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (buffer == nullptr || len == nullptr) return kMissingArgument;
  comm_cmd cmd = PreCommand(pm);
  owned_resp resp;
  int r = run_command(obj, head_pre, &cmd, &resp);
  if (r != kOk) return card_result(r);
  if (resp.negative) return kOk;  // refused with status 0: no output
  *len = resp.len;
  std::uint32_t copy = resp.len;
  if (resp.len > size) copy = size == 0 ? 0 : size - 1;
  PutBytes(buffer, resp.data, copy);
  return kOk;
}

// Sends a pre-run step and hands its output, of a "P" or an "N" reply, to the caller. room
// is what the caller said out holds, and bounds the copy; out_len gets the full length.
int RunStep(card_obj* obj, comm_cmd* cmd, std::uint8_t* out, std::uint32_t room,
            std::uint32_t* out_len) {
  owned_resp resp;
  int r = run_command(obj, head_pre, cmd, &resp, true);
  if ((r == kOk || resp.negative) && out != nullptr) {
    PutBytes(out, resp.data, std::min(resp.len, room));
    *out_len = resp.len;
  }
  return card_result(r);
}

// The input bytes and the output room that close every pre-run request but exitpre's.
std::uint8_t* PutInputAndRoom(std::uint8_t* at, const std::uint8_t* input, std::uint32_t input_len,
                              std::uint32_t room) {
  // Three input bytes and the two 32-bit numbers around them take 11 bytes, the 8 + input_len that
  // ea_card_runpre reserves.
  at = PutLe32(at, input_len);
  at = PutBytes(at, input, input_len);
  return PutLe32(at, room);
}

}  // namespace

extern "C" {

int ea_card_addpre(card_obj* obj, const char* path, const char* name, std::uint8_t* out,
                   std::uint8_t replace) {
  return Upload(obj, path, name, out, replace, false);
}

int ea_card_addscript(card_obj* obj, const char* path, const char* name, std::uint8_t* out,
                      std::uint8_t replace) {
  return Upload(obj, path, name, out, replace, true);
}

int ea_card_delpre(card_obj* obj, const char* name) { return Delete(obj, name, kPmDelPre); }

int ea_card_delscript(card_obj* obj, const char* name) { return Delete(obj, name, kPmDelScript); }

int ea_card_listpre(card_obj* obj, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* len) {
  return List(obj, buffer, size, len, kPmListPre);
}

int ea_card_listscript(card_obj* obj, std::uint8_t* buffer, std::uint32_t size,
                       std::uint32_t* len) {
  return List(obj, buffer, size, len, kPmListScript);
}

int ea_card_initpre(card_obj* obj, const char* pre, const char* script, const std::uint8_t* input,
                    std::uint32_t input_len, std::uint8_t* out, std::uint32_t* out_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (pre == nullptr || pre[0] == '\0') return kMissingArgument;
  if (out_len == nullptr || (input == nullptr && input_len != 0)) return kMissingArgument;
  std::size_t n = std::strlen(pre);
  // A null script is sent as length 0, the same as an empty one. An empty pre was refused above.
  std::size_t m = script == nullptr ? 0 : std::strlen(script);
  if (n > kMaxNameLength || m > kMaxNameLength) return kInvalidArgument;
  // The 12 are two 2-byte name lengths, the input length and the room. Pre "ab", no script and 3
  // input bytes give 12 + 2 + 0 + 3 = 17. The sum is 64 bits wide so that an input_len near the
  // 32-bit limit cannot wrap and pass the check.
  std::uint64_t total = 12 + n + m + static_cast<std::uint64_t>(input_len);
  if (total > kMaxRequestData) return kOutOfMemory;
  // Read before RunStep overwrites *out_len. The same value goes into the request and later bounds
  // the copy into out.
  std::uint32_t room = *out_len;
  comm_cmd cmd = PreCommand(kPmInitPre);
  if (!alloc_request(&cmd, static_cast<std::uint32_t>(total))) return kOutOfMemory;
  std::uint8_t* at = PutBytes(PutLe16(cmd.data, static_cast<std::uint32_t>(n)), pre, n);
  at = PutBytes(PutLe16(at, static_cast<std::uint32_t>(m)), script, m);
  PutInputAndRoom(at, input, input_len, room);
  return RunStep(obj, &cmd, out, room, out_len);
}

// The request names neither a pre nor a script; ea_card_initpre is the step that sends those.
int ea_card_runpre(card_obj* obj, const std::uint8_t* input, std::uint32_t input_len,
                   std::uint8_t* out, std::uint32_t* out_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (out_len == nullptr || (input == nullptr && input_len != 0)) return kMissingArgument;
  std::uint64_t total = 8 + static_cast<std::uint64_t>(input_len);
  if (total > kMaxRequestData) return kOutOfMemory;
  std::uint32_t room = *out_len;
  comm_cmd cmd = PreCommand(kPmRunPre);
  if (!alloc_request(&cmd, static_cast<std::uint32_t>(total))) return kOutOfMemory;
  PutInputAndRoom(cmd.data, input, input_len, room);
  return RunStep(obj, &cmd, out, room, out_len);
}

int ea_card_exitpre(card_obj* obj, std::uint8_t* out, std::uint32_t* out_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (out_len == nullptr) return kMissingArgument;
  std::uint32_t room = *out_len;
  comm_cmd cmd = PreCommand(kPmExitPre);
  // The 4 bytes are the room alone, as this step takes no input.
  if (!alloc_request(&cmd, 4)) return kOutOfMemory;
  PutLe32(cmd.data, room);
  return RunStep(obj, &cmd, out, room, out_len);
}

}  // extern "C"
