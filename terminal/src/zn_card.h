// The card object and the steps that every exported command shares.
#pragma once
#include <cstdint>

#include "zn_comm.h"
#include "zunela/zunela.h"

namespace zunela {

void init_card_obj(card_obj* obj);
// Frees the block if there is one and clears the pointer.
void relese_data(std::uint8_t** data);

// A reply record that owns its data block: freed when the record goes out of scope, so a
// command may return on any path once it has the reply.
struct owned_resp : comm_resp {
  owned_resp() = default;
  owned_resp(const owned_resp&) = delete;
  owned_resp& operator=(const owned_resp&) = delete;
  ~owned_resp() { relese_data(&data); }
};

// A request record for cm and pm, its data still to come.
inline comm_cmd request_for(std::uint8_t cm, std::uint8_t pm) {
  comm_cmd cmd;
  cmd.cm = cm;
  cmd.pm = pm;
  return cmd;
}

// The terminal-level commands (head_dev) share one command byte; pm tells them apart.
inline constexpr std::uint8_t kDeviceCm = 0xA1;
inline comm_cmd device_command(std::uint8_t pm) { return request_for(kDeviceCm, pm); }

// A request data block of len bytes, zero-filled; false when memory is short.
bool alloc_request(comm_cmd* cmd, std::uint32_t len);

// Exchange, free the request data, record a failure. Returns 0 after a "P" reply (resp
// then holds its data, which the caller uses and frees, or leaves to an owned_resp);
// otherwise the exchange code or the terminal status, stored in status. An "N" reply's data are freed unless keepNegativeData.
int run_command(card_obj* obj, std::uint8_t head, comm_cmd* cmd, comm_resp* resp,
                bool keepNegativeData = false);
// After a "P" reply: refuses one with fewer than need data bytes (status set, data freed),
// so a command never reads past what the terminal sent.
int require_reply_data(card_obj* obj, comm_resp* resp, std::uint32_t need);

}  // namespace zunela
