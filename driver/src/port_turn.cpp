// The locks of the serial port table's entries, one each, as long-lived as the table.
#include "port_turn.h"

#include <array>

#include "common/com_table.h"
#include "links.h"

namespace velmara {
namespace {

std::array<std::mutex, COM_TABLE_SIZE> g_PortLocks;

std::mutex* LockOf(const ReaderContext* context) {
  if (!IsSerial(context->transport) || !ComNumberInTable(context->link)) return nullptr;
  return &g_PortLocks[static_cast<std::size_t>(context->link)];
}

}  // namespace

PortTurn::PortTurn(const ReaderContext* context) : lock_(LockOf(context)) {
  if (lock_ != nullptr) lock_->lock();
}

PortTurn::~PortTurn() {
  if (lock_ != nullptr) lock_->unlock();
}

}  // namespace velmara
