// The card object, the steps shared by every command, and the commands that open and
// close a terminal connection and set or read the terminal's own values.
#include "zn_card.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zn_bytes.h"
#include "zn_card_command.h"
#include "zn_log.h"

namespace zunela {

void init_card_obj(card_obj* obj) {
  obj->sock = kClosedSocket;
  std::memset(obj->ip, 0, sizeof obj->ip);
  obj->model = 0;
  std::memset(obj->atr, 0, sizeof obj->atr);
  obj->atr_len = 0;
  obj->sw1 = 0;
  obj->sw2 = 0;
  obj->timeout = log_timeout > 0 ? static_cast<std::uint32_t>(log_timeout) : kDefaultTimeout;
  obj->status = 0;
}

void relese_data(std::uint8_t** data) {
  if (data == nullptr || *data == nullptr) return;
  std::free(*data);
  *data = nullptr;
}

bool alloc_request(comm_cmd* cmd, std::uint32_t len) {
  // The length is set before the allocation is tried, so after false the record names data it does
  // not have and must not be sent.
  cmd->len = len;
  cmd->data = nullptr;
  if (len == 0) return true;
  cmd->data = static_cast<std::uint8_t*>(std::calloc(len, 1));
  return cmd->data != nullptr;
}

int run_command(card_obj* obj, std::uint8_t head, comm_cmd* cmd, comm_resp* resp,
                bool keepNegativeData) {
  *resp = comm_resp{};
  int r = comm_execute_cmd(obj->sock, head, *cmd, resp, obj->timeout);
  // A key the request carries does not stay behind in freed memory.
  wipe_request_key(cmd->data, *cmd);
  relese_data(&cmd->data);
  if (r != kOk) {
    obj->status = static_cast<std::uint16_t>(r);
    return r;
  }
  if (resp->negative) {
    int status = terminal_status(*resp);
    obj->status = static_cast<std::uint16_t>(status);
    if (!keepNegativeData) {
      // A refusal that carries status 0 reads as success to the caller: it must then find
      // no data, not the freed block.
      relese_data(&resp->data);
      resp->len = 0;
    }
    return status;
  }
  return kOk;
}

int require_reply_data(card_obj* obj, comm_resp* resp, std::uint32_t need) {
  // On failure len keeps its old value while data becomes null, so callers must return on a
  // nonzero code without using the reply.
  if (resp->len >= need) return kOk;
  relese_data(&resp->data);
  obj->status = kBadReply;
  return kBadReply;
}

}  // namespace zunela

using namespace zunela;

namespace {

enum : std::uint8_t {
  kPmOpen = 0x01,
  kPmClose = 0x02,
  kPmSetModel = 0x03,
  kPmGetModel = 0x04,
  kPmGetInfo = 0x05,
  kPmAutoModel = 0x06,
  kPmSetFreq = 0x07,
  kPmGetFreq = 0x08,
  kPmConnect = 0x09,
};
constexpr char kInfoSuffix[] = "\r\nLIBRARY(Windows)[%s]";
// The library's version, from the build (ZUNELA_VERSION in CMake), the same that names the
// .so and fills Zunela.dll's version resource. Hosts size the info buffer for the 27
// characters that "1.7.0.0" gives.
constexpr char kLibraryVersion[] = ZUNELA_VERSION_TEXT;

std::uint32_t UnixSeconds() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Both opens: a fresh object, a new connection and the opening frame. withModel selects
// the announcing form (model byte before the time).
int OpenTerminal(card_obj* obj, const char* ip, bool withModel, int model) {
  if (ip == nullptr) {
    obj->status = kNoTerminalIp;
    return kNoTerminalIp;
  }
  if (obj->sock > 0) close_comm(obj);
  init_card_obj(obj);
  int r = open_comm(ip, kTerminalPort, obj);
  if (r != kOk) {
    obj->status = static_cast<std::uint16_t>(r);
    return r;
  }
  std::snprintf(obj->ip, sizeof obj->ip, "%s", ip);

  comm_cmd cmd = device_command(withModel ? kPmOpen : kPmConnect);
  if (!alloc_request(&cmd, withModel ? 5 : 4)) {
    close_comm(obj);
    return kOutOfMemory;
  }
  std::uint8_t* at = cmd.data;
  if (withModel) *at++ = static_cast<std::uint8_t>(model);
  PutLe32(at, UnixSeconds());

  owned_resp resp;
  r = comm_execute_cmd(obj->sock, head_dev, cmd, &resp, obj->timeout);
  relese_data(&cmd.data);
  if (r != kOk) {
    close_comm(obj);
    obj->status = static_cast<std::uint16_t>(r);
    return r;
  }
  int result = kOk;
  if (resp.negative) {
    // The terminal refused, but the connection stays for the host to retry or close.
    result = terminal_status(resp);
    obj->status = static_cast<std::uint16_t>(result);
  }
  if (withModel) obj->model = model;
  return result;
}

// A command without request data whose "P" reply needs at least need data bytes.
int QueryDevice(card_obj* obj, std::uint8_t pm, std::uint32_t need, owned_resp* resp) {
  comm_cmd cmd = device_command(pm);
  int r = run_command(obj, head_dev, &cmd, resp);
  if (r != kOk) return r;
  // An "N" reply with status 0 returns 0 but carries nothing to read.
  if (resp->negative) return kNegativeStatusZero;
  return require_reply_data(obj, resp, need);
}

}  // namespace

extern "C" {

int card_open(card_obj* obj, int model, const char* ip) {
  if (obj == nullptr) return kInvalidArgument;
  return card_result(OpenTerminal(obj, ip, true, model));
}

int ea_card_connect(card_obj* obj, const char* ip) {
  if (obj == nullptr) return kInvalidArgument;
  return card_result(OpenTerminal(obj, ip, false, 0));
}

int card_close(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  comm_cmd cmd = device_command(kPmClose);
  owned_resp resp;
  int r = comm_execute_cmd(obj->sock, head_dev, cmd, &resp, obj->timeout);
  if (r != kOk) {
    if (r == kPeerClosed) {
      close_comm(obj);
      init_card_obj(obj);
    }
    obj->status = static_cast<std::uint16_t>(r);
    return r;
  }
  if (resp.negative) {
    int status = terminal_status(resp);
    obj->status = static_cast<std::uint16_t>(status);
    return card_result(status);
  }
  if (close_comm(obj) != kOk) {
    obj->status = kCloseFailed;
    return kCloseFailed;
  }
  init_card_obj(obj);
  return kOk;
}

// Closes the local socket without sending a frame, so it works even when the terminal no longer
// answers.
int ea_card_disconnect(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (close_comm(obj) != kOk) {
    obj->status = kCloseFailed;
    return kCloseFailed;
  }
  init_card_obj(obj);
  return kOk;
}

int card_setmodel(card_obj* obj, int model) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  comm_cmd cmd = device_command(kPmSetModel);
  if (!alloc_request(&cmd, 1)) return kOutOfMemory;
  cmd.data[0] = static_cast<std::uint8_t>(model);
  owned_resp resp;
  int r = run_command(obj, head_dev, &cmd, &resp);
  if (r != kOk) return card_result(r);
  if (resp.negative) return kOk;  // refused with status 0: the model stays
  obj->model = model;
  return kOk;
}

int card_getmodel(card_obj* obj, int* model) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (model == nullptr) return kInvalidArgument;
  owned_resp resp;
  int r = QueryDevice(obj, kPmGetModel, 1, &resp);
  if (r != kOk) return card_result(r);
  *model = resp.data[0];
  obj->model = resp.data[0];
  return kOk;
}

int card_getinfo(card_obj* obj, char* info) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (info == nullptr) return kInvalidArgument;
  owned_resp resp;
  // The library's text replaces the reply's last byte, its terminating zero: an empty
  // reply would put it before the caller's buffer.
  int r = QueryDevice(obj, kPmGetInfo, 1, &resp);
  if (r != kOk) return card_result(r);
  std::memcpy(info, resp.data, resp.len);
  char suffix[64];
  int n = std::snprintf(suffix, sizeof suffix, kInfoSuffix, kLibraryVersion);
  std::memcpy(info + resp.len - 1, suffix, static_cast<std::size_t>(n) + 1);
  return kOk;
}

int card_automodel(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  owned_resp resp;
  int r = QueryDevice(obj, kPmAutoModel, 1, &resp);
  if (r != kOk) return card_result(r);
  obj->model = resp.data[0];
  return kOk;
}

int card_setfreq(card_obj* obj, std::uint16_t freq) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  comm_cmd cmd = device_command(kPmSetFreq);
  if (!alloc_request(&cmd, 2)) return kOutOfMemory;
  PutLe16(cmd.data, freq);
  owned_resp resp;
  return card_result(run_command(obj, head_dev, &cmd, &resp));
}

int card_getfreq(card_obj* obj, std::uint16_t* freq) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (freq == nullptr) return kInvalidArgument;
  owned_resp resp;
  int r = QueryDevice(obj, kPmGetFreq, 2, &resp);
  if (r != kOk) return card_result(r);
  *freq = GetLe16(resp.data);
  return kOk;
}

}  // extern "C"
