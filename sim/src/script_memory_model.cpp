/*
 * Models a reader's script and table memory and its batch runs, answering the commands that write,
 * erase, read and start them. Handle returns no value for a command outside its set, which leaves
 * that request to the caller; a known one passes the refusal check and then works on the stored
 * areas. Areas grow as writes need and read as kErased where nothing was written. Batch start,
 * state and result queries are tied together by stored flags and counters, and lock_ guards this
 * state against setters and getters on other threads.
 */
#include "sim/script_memory_model.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kScriptRead = 0x0D;
constexpr std::uint8_t kScriptBody = 0x0E;
constexpr std::uint8_t kScriptHead = 0x0F;
constexpr std::uint8_t kBatchStart = 0x0C;
constexpr std::uint8_t kBatchResult = 0x10;
constexpr std::uint8_t kScriptClear = 0x11;
constexpr std::uint8_t kBatchState = 0x15;
constexpr std::uint8_t kTableBatchStart = 0x1C;
constexpr std::uint8_t kTableErase = 0x25;
constexpr std::uint8_t kTableBody = 0x26;
constexpr std::uint8_t kTableHead = 0x27;

// A request the model cannot make sense of.
constexpr std::uint8_t kBadRequest = 0x01;
// Goes out as the data byte of a reply with status 0, not as a status.
constexpr std::uint8_t kBusy = 0x42;
// No area of the reader is larger than this.
constexpr std::size_t kAreaLimit = 0xE0000;

// Needs four bytes from at onward; Handle checks the sizes before it gets here.
std::uint32_t BigEndian32(const Bytes& data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) << 24 | static_cast<std::uint32_t>(data[at + 1]) << 16 |
         static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

}  // namespace

Reaction ScriptMemoryModel::Answer(std::uint8_t status, const Bytes& data) const { return AckThenAnswer(status, data); }

// at is where the 32-bit offset begins: 0 for the script, 1 for tables, whose first byte is the
// table number. What follows the offset is content, and the callers ensure at least one byte of
// it.
Reaction ScriptMemoryModel::Write(Bytes& area, const Bytes& data, std::size_t at) {
  const std::uint32_t offset = BigEndian32(data, at);
  const std::size_t count = data.size() - at - 4;
  // A write may end exactly at the limit: one byte at 0xDFFFF is accepted, two are refused with
  // the area unchanged.
  if (offset + count > kAreaLimit) return Answer(kBadRequest);
  // Growth fills gaps with kErased: 2 bytes at offset 10 of an empty area make it 12 long, with 0
  // to 9 erased.
  if (area.size() < offset + count) area.resize(offset + count, kErased);
  std::copy(data.begin() + static_cast<long>(at + 4), data.end(), area.begin() + offset);
  return Answer(0);
}

std::optional<Reaction> ScriptMemoryModel::Handle(const Request& request) {
  const std::uint8_t c = request.command;
  const Bytes& d = request.data;
  // Sorting out foreign commands first keeps them from touching the lock or the seen_ counters.
  switch (c) {
    case kScriptRead:
    case kScriptBody:
    case kScriptHead:
    case kBatchStart:
    case kBatchResult:
    case kScriptClear:
    case kBatchState:
    case kTableBatchStart:
    case kTableErase:
    case kTableBody:
    case kTableHead:
      break;
    default:
      return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // seen is the number of earlier requests with this command. With served 2, two pass and the
  // third and later ones are refused before they change any memory.
  const int seen = seen_[c]++;
  if (auto refusal = refusals_.find(c); refusal != refusals_.end() && seen >= refusal->second.served)
    return Answer(refusal->second.status);

  switch (c) {
    case kScriptBody:
    case kScriptHead:
      if (d.size() < 5) return Answer(kBadRequest);
      return Write(c == kScriptHead ? script_.head : script_.body, d, 0);
    case kTableBody:
    case kTableHead:
      if (d.size() < 6 || d[0] >= kTableCount) return Answer(kBadRequest);
      return Write(c == kTableHead ? tables_[d[0]].head : tables_[d[0]].body, d, 1);
    case kTableErase:
      if (d.size() != 1 || d[0] >= kTableCount) return Answer(kBadRequest);
      tables_[d[0]] = Area{};
      ++tableErases_[d[0]];
      return Answer(0);
    case kScriptClear:
      // -2 means no erase is under way, and the next clear loads the configured count. With 2, two
      // clears answer busy and the third erases. A count of -1 is never lowered, so clears stay
      // busy.
      if (eraseBusyLeft_ == -2) eraseBusyLeft_ = eraseBusyAnswers_;
      if (eraseBusyLeft_ != 0) {
        if (eraseBusyLeft_ > 0) --eraseBusyLeft_;
        return Answer(0, {kBusy});
      }
      eraseBusyLeft_ = -2;
      script_ = Area{};
      ++erases_;
      return Answer(0);
    case kScriptRead: {
      if (d.size() != 5) return Answer(kBadRequest);
      std::uint32_t address = BigEndian32(d, 0);
      // Both parts share one address range; from kHeadAreaAddress up, the address counts from the
      // start of the head.
      const Bytes* area = &script_.body;
      if (address >= kHeadAreaAddress) {
        area = &script_.head;
        address -= kHeadAreaAddress;
      }
      // d[4] is the length asked for. The floor of 0 matters when the cut is larger: 16 asked and
      // 20 short gives an empty reply.
      const int count = std::max(0, d[4] - readShortBy_);
      Bytes out(static_cast<std::size_t>(count), kErased);
      for (std::size_t i = 0; i < out.size(); ++i)
        if (address + i < area->size()) out[i] = (*area)[address + i];
      return Answer(0, out);
    }
    case kBatchStart:
    case kTableBatchStart: {
      if (d.size() != (c == kBatchStart ? 3u : 4u)) return Answer(kBadRequest);
      lastStart_ = d;
      ++batchStarts_;
      batchRunning_ = true;
      // Every start reloads the count, so each batch has its full run of silent queries.
      silentLeft_ = batchSilentQueries_;
      Reaction r = Answer(0);
      // Joins the same reaction, so it follows the answer after its delay without any query from
      // the host.
      if (!completionFrame_.empty()) r.push_back(Send{completionFrame_, completionDelayMs_});
      return r;
    }
    case kBatchState:
      // With a count of 2, two state queries get no reply and the third gets 'T'. A negative count
      // stays silent until another start reloads it.
      if (batchRunning_ && silentLeft_ != 0) {
        if (silentLeft_ > 0) --silentLeft_;
        return Silence();
      }
      batchRunning_ = false;
      return Answer(0, {'T'});
    case kBatchResult:
      return Answer(0, resultData_);
    default:
      return std::nullopt;
  }
}

// The count restarts here, so served is measured from this call and not from earlier requests.
void ScriptMemoryModel::Refuse(std::uint8_t command, std::uint8_t status, int served) {
  std::lock_guard<std::mutex> guard(lock_);
  refusals_[command] = Refusal{status, served};
  seen_[command] = 0;
}
// Read when the next erase begins; a countdown already running keeps its old value.
void ScriptMemoryModel::SetEraseBusyAnswers(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  eraseBusyAnswers_ = count;
}
void ScriptMemoryModel::SetReadShortBy(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  readShortBy_ = count;
}
void ScriptMemoryModel::SetBatchSilentQueries(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  batchSilentQueries_ = count;
}
// The number goes first, high byte leading: 0x0102 becomes 0x01 0x02. No lock is taken here
// because SetBatchResultData locks the same non-recursive mutex.
void ScriptMemoryModel::SetBatchResult(std::uint16_t number, const Bytes& statusWords) {
  Bytes data = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number & 0xFF)};
  data.insert(data.end(), statusWords.begin(), statusWords.end());
  SetBatchResultData(data);
}
void ScriptMemoryModel::SetBatchResultData(const Bytes& data) {
  std::lock_guard<std::mutex> guard(lock_);
  resultData_ = data;
}
void ScriptMemoryModel::SetCompletionFrame(const Bytes& frame, int delayMs) {
  std::lock_guard<std::mutex> guard(lock_);
  completionFrame_ = frame;
  completionDelayMs_ = delayMs;
}

ScriptMemoryModel::Area ScriptMemoryModel::Script() const {
  std::lock_guard<std::mutex> guard(lock_);
  return script_;
}
ScriptMemoryModel::Area ScriptMemoryModel::Table(int table) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An unknown table number gives an empty Area, just as an erased table does.
  return table >= 0 && table < kTableCount ? tables_[static_cast<std::size_t>(table)] : Area{};
}
int ScriptMemoryModel::Erases() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erases_;
}
int ScriptMemoryModel::TableErases(int table) const {
  std::lock_guard<std::mutex> guard(lock_);
  return table >= 0 && table < kTableCount ? tableErases_[static_cast<std::size_t>(table)] : 0;
}
int ScriptMemoryModel::BatchStarts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return batchStarts_;
}
Bytes ScriptMemoryModel::LastBatchStart() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastStart_;
}

}  // namespace sim
