/*
 * Keeps one simulated contactless card and the field around it, and answers the reader commands
 * aimed at them. A request enters at Handle, which takes the lock, has Serve check its shape and
 * run one handler, puts a refusal in place of the answer if one is set, and wraps the result as an
 * acknowledgement and an answer. Handlers depend on earlier requests: card detect wakes the card,
 * authentication opens one sector, and block commands then work in that sector alone. Value
 * arithmetic goes through a register that Transfer writes back to a block. The setters and getters
 * take the same lock, while the handlers behind Serve expect it to be held already.
 */
#include "sim/contactless_model.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint8_t kCardDetect = 0x02;
constexpr std::uint8_t kSleep = 0x06;
constexpr std::uint8_t kFieldOff = 0x07;
constexpr std::uint8_t kAuth = 0x50;
constexpr std::uint8_t kReadBlock = 0x51;
// Two commands share this code and the data length tells them apart: no data identifies the card,
// a block number and a block's contents write that block.
constexpr std::uint8_t kInfoOrWrite = 0x52;
// Shared in the same way: no data asks for the ATS, five bytes (block number and a 4-byte value)
// format a value block.
constexpr std::uint8_t kAtsOrValue = 0x53;
constexpr std::uint8_t kPurse = 0x54;
constexpr std::uint8_t kRestore = 0x55;
constexpr std::uint8_t kTransfer = 0x56;
constexpr std::uint8_t kModifyCode = 0x5A;
constexpr std::uint8_t kReadPages = 0x5D;
constexpr std::uint8_t kWritePage = 0x5E;

constexpr std::uint8_t kKeyTypeA = 0x60;
constexpr std::uint8_t kKeyTypeB = 0x61;
constexpr std::uint8_t kKindTypeB = 0xBB;
// Stored between key A and key B in each trailer that Fresh and SetKeys fill. No handler evaluates
// these bytes; access to a block depends on authSector_ alone.
constexpr std::uint8_t kAccessBits[4] = {0xFF, 0x07, 0x80, 0x69};

// The last block of a sector is its trailer, which holds key A, the access bits and key B in that
// order.
bool IsTrailer(int block) { return block % ContactlessModel::kBlocksPerSector == ContactlessModel::kBlocksPerSector - 1; }
int SectorOf(int block) { return block / ContactlessModel::kBlocksPerSector; }
int TrailerOf(int sector) { return sector * ContactlessModel::kBlocksPerSector + ContactlessModel::kBlocksPerSector - 1; }

// Each byte is widened to unsigned before the shift, so a high byte of 0x80 or more does not shift
// into the sign bit of an int. Bytes 64 00 00 00 give 100, FF FF FF FF give -1.
std::int32_t LittleEndian(const std::uint8_t* b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                   static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

void PutLittleEndian(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

ContactlessModel::ContactlessModel() { Fresh(Family::Blocks); }

// Resets the whole card state, including the register and any authentication, and leaves refusals_
// alone, so a refusal outlives a card change. It takes no lock: the constructor needs none and the
// Insert methods already hold it.
void ContactlessModel::Fresh(Family family) {
  family_ = family;
  present_ = true;
  fieldOn_ = true;
  asleep_ = false;
  authSector_ = -1;
  register_ = 0;
  blocks_ = {};
  pages_ = {};
  ats_ = {0x75, 0x77, 0x81, 0x02, 0x80};
  if (family == Family::Blocks) {
    kind_ = 0xA0;
    atqa_ = {0x00, 0x04};
    sak_ = 0x08;
    uid_ = {0x1A, 0x2B, 0x3C, 0x4D};
    // Block 0 begins with the UID, which is why Write, MakeValue and Transfer refuse that block.
    std::memcpy(blocks_[0].data(), uid_.data(), uid_.size());
    for (int sector = 0; sector < kBlocks / kBlocksPerSector; ++sector) {
      auto& t = blocks_[static_cast<std::size_t>(TrailerOf(sector))];
      // Both keys of every sector start as all FF, so a fresh card can be authenticated with
      // either key type. The data blocks stay zero and do not count as value blocks, because their
      // second word is not the complement of the first.
      std::memset(t.data(), 0xFF, kKeySize);
      std::memcpy(t.data() + kKeySize, kAccessBits, sizeof kAccessBits);
      std::memset(t.data() + kKeySize + sizeof kAccessBits, 0xFF, kKeySize);
    }
  } else if (family == Family::Ultralight) {
    kind_ = 0xA0;
    atqa_ = {0x00, 0x44};
    sak_ = 0x00;
    uid_ = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The seven UID bytes are split over the first two pages, three and then four, with 0x00
    // filling page 0. WritePage protects these two pages.
    pages_[0] = {uid_[0], uid_[1], uid_[2], 0x00};
    pages_[1] = {uid_[3], uid_[4], uid_[5], uid_[6]};
  } else {
    kind_ = kKindTypeB;
    atqa_ = {0x00, 0x00};
    sak_ = 0x00;
    uid_ = {0xB1, 0xB2, 0xB3, 0xB4};
  }
}

void ContactlessModel::InsertBlocksCard() {
  std::lock_guard<std::mutex> g(lock_);
  Fresh(Family::Blocks);
}
void ContactlessModel::InsertUltralight() {
  std::lock_guard<std::mutex> g(lock_);
  Fresh(Family::Ultralight);
}
void ContactlessModel::InsertTypeB() {
  std::lock_guard<std::mutex> g(lock_);
  Fresh(Family::TypeB);
}
// Contents and identity stay in place, so Block and Page still return them after removal. Only
// another Insert call makes a card present again.
void ContactlessModel::Remove() {
  std::lock_guard<std::mutex> g(lock_);
  present_ = false;
  authSector_ = -1;
}

// Changes what the card reports, not how it behaves: family_ still decides which commands it
// serves, and the UID copy in block 0 or the first pages is not updated.
void ContactlessModel::SetIdentity(std::uint8_t kind, const Bytes& atqa, std::uint8_t sak, const Bytes& uid) {
  std::lock_guard<std::mutex> g(lock_);
  kind_ = kind;
  atqa_ = atqa;
  sak_ = sak;
  uid_ = uid;
}

void ContactlessModel::SetAts(const Bytes& ats) {
  std::lock_guard<std::mutex> g(lock_);
  ats_ = ats;
}

Bytes ContactlessModel::Block(int block) const {
  std::lock_guard<std::mutex> g(lock_);
  if (block < 0 || block >= kBlocks) return {};
  const auto& b = blocks_[static_cast<std::size_t>(block)];
  return Bytes(b.begin(), b.end());
}

// Bypasses authentication and the protection of block 0 and the trailers. A block out of range or
// contents of the wrong size are ignored silently.
void ContactlessModel::SetBlock(int block, const Bytes& bytes) {
  std::lock_guard<std::mutex> g(lock_);
  if (block < 0 || block >= kBlocks || bytes.size() != kBlockSize) return;
  std::memcpy(blocks_[static_cast<std::size_t>(block)].data(), bytes.data(), kBlockSize);
}

// An authentication already made stays valid; the new keys count from the next Authenticate.
// Nothing is stored unless the sector and both key lengths fit.
void ContactlessModel::SetKeys(int sector, const Bytes& keyA, const Bytes& keyB) {
  std::lock_guard<std::mutex> g(lock_);
  if (sector < 0 || sector >= kBlocks / kBlocksPerSector || keyA.size() != kKeySize || keyB.size() != kKeySize) return;
  auto& t = blocks_[static_cast<std::size_t>(TrailerOf(sector))];
  std::memcpy(t.data(), keyA.data(), kKeySize);
  std::memcpy(t.data() + kKeySize, kAccessBits, sizeof kAccessBits);
  std::memcpy(t.data() + kKeySize + sizeof kAccessBits, keyB.data(), kKeySize);
}

// Block takes the lock, so this method must not hold it as well: a std::mutex cannot be locked
// twice by one thread. A sector out of range gives an empty result. Unlike Read, this returns the
// real key.
Bytes ContactlessModel::KeyA(int sector) const {
  Bytes t = Block(TrailerOf(sector));
  return t.empty() ? t : Bytes(t.begin(), t.begin() + kKeySize);
}

Bytes ContactlessModel::KeyB(int sector) const {
  Bytes t = Block(TrailerOf(sector));
  return t.empty() ? t : Bytes(t.end() - kKeySize, t.end());
}

// The caller holds lock_. A value block stores the value, its complement and the value again, then
// an address byte and its complement, twice. Any mismatch gives nullopt. The address byte is
// checked against its own copies only, not against the block number.
std::optional<std::int32_t> ContactlessModel::ValueLocked(int block) const {
  if (block < 0 || block >= kBlocks || IsTrailer(block)) return std::nullopt;
  const std::uint8_t* b = blocks_[static_cast<std::size_t>(block)].data();
  const std::uint32_t v = static_cast<std::uint32_t>(LittleEndian(b));
  if (static_cast<std::uint32_t>(LittleEndian(b + 4)) != ~v || static_cast<std::uint32_t>(LittleEndian(b + 8)) != v)
    return std::nullopt;
  if (b[12] != static_cast<std::uint8_t>(~b[13]) || b[12] != b[14] || b[13] != b[15]) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> ContactlessModel::Value(int block) const {
  std::lock_guard<std::mutex> g(lock_);
  return ValueLocked(block);
}

std::int32_t ContactlessModel::Register() const {
  std::lock_guard<std::mutex> g(lock_);
  return register_;
}

Bytes ContactlessModel::Page(int page) const {
  std::lock_guard<std::mutex> g(lock_);
  if (page < 0 || page >= kPages) return {};
  const auto& p = pages_[static_cast<std::size_t>(page)];
  return Bytes(p.begin(), p.end());
}

void ContactlessModel::SetPage(int page, const Bytes& bytes) {
  std::lock_guard<std::mutex> g(lock_);
  if (page < 0 || page >= kPages || bytes.size() != kPageSize) return;
  std::memcpy(pages_[static_cast<std::size_t>(page)].data(), bytes.data(), kPageSize);
}

// The result is -1 while no sector is authenticated.
int ContactlessModel::AuthenticatedSector() const {
  std::lock_guard<std::mutex> g(lock_);
  return authSector_;
}

bool ContactlessModel::Asleep() const {
  std::lock_guard<std::mutex> g(lock_);
  return asleep_;
}

bool ContactlessModel::FieldOn() const {
  std::lock_guard<std::mutex> g(lock_);
  return fieldOn_;
}

// Replaces an earlier refusal of the same command. It lasts until Accept and applies only to
// requests whose length Serve recognises.
void ContactlessModel::Refuse(std::uint8_t command, std::uint8_t status, const Bytes& data) {
  std::lock_guard<std::mutex> g(lock_);
  refusals_[command] = Answer{status, data};
}

void ContactlessModel::Accept(std::uint8_t command) {
  std::lock_guard<std::mutex> g(lock_);
  refusals_.erase(command);
}

std::optional<Reaction> ContactlessModel::Handle(const Request& request) {
  std::lock_guard<std::mutex> g(lock_);
  std::optional<Answer> answer = Serve(request);
  // A request of unknown shape is left unanswered even when its command has a refusal set, so that
  // the caller can offer it to another model.
  if (!answer) return std::nullopt;
  auto refused = refusals_.find(request.command);
  if (refused != refusals_.end()) answer = refused->second;
  return AckThenAnswer(answer->status, answer->data);
}

// Serves a request of a shape this model knows. A refusal set by the test replaces the
// answer in Handle, so Serve must not change state then: it checks first.
std::optional<ContactlessModel::Answer> ContactlessModel::Serve(const Request& request) {
  const Bytes& d = request.data;
  const std::size_t n = d.size();
  const bool refused = refusals_.count(request.command) != 0;
  auto known = [&](std::size_t size) { return n == size; };
  // This first switch checks lengths only. The handlers below index into the data without further
  // checks, so a new command needs its exact size here as well as a case in the second switch.
  switch (request.command) {
    case kCardDetect:
      if (!known(0)) return std::nullopt;
      break;
    case kSleep:
    case kFieldOff:
      if (!known(0)) return std::nullopt;
      break;
    case kAuth:
      if (!known(2 + 2 * kKeySize)) return std::nullopt;
      break;
    case kReadBlock:
    case kRestore:
    case kTransfer:
    case kReadPages:
      if (!known(1)) return std::nullopt;
      break;
    case kInfoOrWrite:
    case kModifyCode:
      if (!known(0) && !known(1 + kBlockSize)) return std::nullopt;
      // This command has no empty form. Without this line the size check shared with kInfoOrWrite
      // would let an empty request through to d[0].
      if (request.command == kModifyCode && n == 0) return std::nullopt;
      break;
    case kAtsOrValue:
      if (!known(0) && !known(5)) return std::nullopt;
      break;
    case kPurse:
      if (!known(6)) return std::nullopt;
      break;
    case kWritePage:
      if (!known(1 + kPageSize)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // The blank answer only says that the shape is known; Handle overwrites it with the refusal.
  if (refused) return Answer{};

  switch (request.command) {
    case kCardDetect: return Activate();
    case kSleep:
      // A card already asleep is not reachable, so a second sleep request is refused. Card detect
      // is what wakes it.
      if (!Reachable()) return Refusal(kErrNoCard);
      asleep_ = true;
      authSector_ = -1;
      return Answer{};
    case kFieldOff:
      // Succeeds with or without a card. Every command that needs the card is then refused until
      // Activate turns the field on again.
      fieldOn_ = false;
      authSector_ = -1;
      return Answer{};
    case kAuth: return Authenticate(d);
    case kReadBlock: return Read(d[0]);
    case kInfoOrWrite: return n == 0 ? Identify() : Write(d[0], d.data() + 1, false);
    case kModifyCode: return Write(d[0], d.data() + 1, true);
    case kAtsOrValue: return n == 0 ? Ats() : MakeValue(d[0], d.data() + 1);
    case kPurse: return Purse(d[0], d[1], d.data() + 2);
    case kRestore: return Restore(d[0]);
    case kTransfer: return Transfer(d[0]);
    case kReadPages: return ReadPages(d[0]);
    case kWritePage: return WritePage(d[0], d.data() + 1);
    default: return std::nullopt;
  }
}

bool ContactlessModel::Reachable() const { return present_ && fieldOn_ && !asleep_; }

// The field comes on before the card is looked for, so it stays on even if none is found. Any
// earlier authentication ends here. A fresh blocks card answers A0 00 04 08 04 1A 2B 3C 4D: kind,
// ATQA, SAK, UID length, UID.
ContactlessModel::Answer ContactlessModel::Activate() {
  fieldOn_ = true;
  if (!present_) return Refusal(kErrNoCard);
  asleep_ = false;
  authSector_ = -1;
  Answer a;
  a.data.push_back(kind_);
  a.data.insert(a.data.end(), atqa_.begin(), atqa_.end());
  a.data.push_back(sak_);
  a.data.push_back(static_cast<std::uint8_t>(uid_.size()));
  a.data.insert(a.data.end(), uid_.begin(), uid_.end());
  return a;
}

ContactlessModel::Answer ContactlessModel::Identify() const {
  if (!Reachable()) return Refusal(kErrNoCard);
  Answer a;
  a.data = {0x3B, kind_};
  // A type B card leaves out ATQA and SAK, so a fresh one answers 3B BB 04 B1 B2 B3 B4. The family
  // decides this, not the kind byte that SetIdentity can change.
  if (family_ != Family::TypeB) {
    a.data.insert(a.data.end(), atqa_.begin(), atqa_.end());
    a.data.push_back(sak_);
  }
  a.data.push_back(static_cast<std::uint8_t>(uid_.size()));
  a.data.insert(a.data.end(), uid_.begin(), uid_.end());
  return a;
}

ContactlessModel::Answer ContactlessModel::Ats() const {
  if (!Reachable()) return Refusal(kErrNoCard);
  Answer a;
  a.data = {0x3B, static_cast<std::uint8_t>(ats_.size()), 0x00, 0x00};
  // The last byte is the XOR of the ATS bytes alone, without the four in front. The default 75 77
  // 81 02 80 gives 01.
  std::uint8_t check = 0;
  for (std::uint8_t b : ats_) {
    a.data.push_back(b);
    check ^= b;
  }
  a.data.push_back(check);
  return a;
}

ContactlessModel::Answer ContactlessModel::Authenticate(const Bytes& d) {
  if (!Reachable()) return Refusal(kErrNoCard);
  if (family_ != Family::Blocks) return Refusal(kErrWrongCard);
  const int block = d[0];
  const std::uint8_t type = d[1];
  if (block >= kBlocks || (type != kKeyTypeA && type != kKeyTypeB)) return Refusal(kErrBadBlock);
  // From here on a wrong key costs the earlier authentication, while the refusals above leave it
  // as it was.
  authSector_ = -1;
  const std::uint8_t* trailer = blocks_[static_cast<std::size_t>(TrailerOf(SectorOf(block)))].data();
  // The request has room for both keys, A first, and the type byte picks the one compared. The
  // stored key is picked to match, from the start or the end of the trailer.
  const std::uint8_t* given = d.data() + (type == kKeyTypeA ? 2 : 2 + kKeySize);
  const std::uint8_t* stored = trailer + (type == kKeyTypeA ? 0 : kBlockSize - kKeySize);
  if (std::memcmp(given, stored, kKeySize) != 0) return Refusal(kErrAuthFailed);
  authSector_ = SectorOf(block);
  Answer a;
  a.data.assign(uid_.begin(), uid_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, uid_.size())));
  return a;
}

// The common gate of the block handlers; nullopt means access is granted. The order of the checks
// decides which error is reported when several apply. With authSector_ at -1 no block passes,
// since block numbers come from a byte and are not negative.
std::optional<ContactlessModel::Answer> ContactlessModel::BlockAccess(int block) const {
  if (!Reachable()) return Refusal(kErrNoCard);
  if (family_ != Family::Blocks) return Refusal(kErrWrongCard);
  if (block >= kBlocks) return Refusal(kErrBadBlock);
  if (authSector_ != SectorOf(block)) return Refusal(kErrNotAuthenticated);
  return std::nullopt;
}

ContactlessModel::Answer ContactlessModel::Read(int block) const {
  if (auto refusal = BlockAccess(block)) return *refusal;
  const auto& b = blocks_[static_cast<std::size_t>(block)];
  Answer a;
  a.data.assign(b.begin(), b.end());
  // Key A is blanked in the answer only, and the stored trailer keeps it. Key B is returned as
  // stored.
  if (IsTrailer(block)) std::memset(a.data.data(), 0, kKeySize);
  return a;
}

// With trailerOnly set, just a sector's trailer is accepted; otherwise data blocks and trailers
// both are. Keys written here take effect at the next Authenticate.
ContactlessModel::Answer ContactlessModel::Write(int block, const std::uint8_t* bytes, bool trailerOnly) {
  if (auto refusal = BlockAccess(block)) return *refusal;
  if (block == 0 || (trailerOnly && !IsTrailer(block))) return Refusal(kErrBadBlock);
  std::memcpy(blocks_[static_cast<std::size_t>(block)].data(), bytes, kBlockSize);
  return Answer{};
}

// Writes the layout ValueLocked checks. Value 100 in block 5 becomes 64 00 00 00, 9B FF FF FF, 64
// 00 00 00, 05 FA 05 FA. Callers must have ruled out block 0 and trailers, as nothing is checked
// here.
void ContactlessModel::StoreValue(int block, std::int32_t value) {
  std::uint8_t* b = blocks_[static_cast<std::size_t>(block)].data();
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  PutLittleEndian(b, v);
  PutLittleEndian(b + 4, ~v);
  PutLittleEndian(b + 8, v);
  const std::uint8_t address = static_cast<std::uint8_t>(block);
  b[12] = address;
  b[13] = static_cast<std::uint8_t>(~address);
  b[14] = address;
  b[15] = static_cast<std::uint8_t>(~address);
}

ContactlessModel::Answer ContactlessModel::MakeValue(int block, const std::uint8_t* value) {
  if (auto refusal = BlockAccess(block)) return *refusal;
  if (block == 0 || IsTrailer(block)) return Refusal(kErrBadBlock);
  StoreValue(block, LittleEndian(value));
  return Answer{};
}

// Leaves the block itself unchanged. With 100 stored, a decrement by 30 puts 70 in the register,
// and the block still reads 100 until a Transfer.
ContactlessModel::Answer ContactlessModel::Purse(std::uint8_t operation, int block, const std::uint8_t* amount) {
  if (auto refusal = BlockAccess(block)) return *refusal;
  if (operation != kIncrement && operation != kDecrement) return Refusal(kErrBadBlock);
  auto value = ValueLocked(block);
  if (!value) return Refusal(kErrNotValueBlock);
  const std::uint32_t v = static_cast<std::uint32_t>(*value);
  const std::uint32_t a = static_cast<std::uint32_t>(LittleEndian(amount));
  // The sum is done unsigned so that it wraps instead of overflowing a signed integer.
  register_ = static_cast<std::int32_t>(operation == kIncrement ? v + a : v - a);
  return Answer{};
}

ContactlessModel::Answer ContactlessModel::Restore(int block) {
  if (auto refusal = BlockAccess(block)) return *refusal;
  auto value = ValueLocked(block);
  if (!value) return Refusal(kErrNotValueBlock);
  register_ = *value;
  return Answer{};
}

// The target may differ from the block the register was loaded from, which copies a value, and it
// need not be a value block beforehand. The register keeps its content, so a transfer can be
// repeated.
ContactlessModel::Answer ContactlessModel::Transfer(int block) {
  if (auto refusal = BlockAccess(block)) return *refusal;
  if (block == 0 || IsTrailer(block)) return Refusal(kErrBadBlock);
  StoreValue(block, register_);
  return Answer{};
}

ContactlessModel::Answer ContactlessModel::ReadPages(int page) const {
  if (!Reachable()) return Refusal(kErrNoCard);
  if (family_ != Family::Ultralight) return Refusal(kErrWrongCard);
  if (page >= kPages) return Refusal(kErrBadBlock);
  Answer a;
  // Reserved first: GCC 12 warns falsely (-Wstringop-overflow) on the inserts without it.
  a.data.reserve(4 * kPageSize);
  for (int i = 0; i < 4; ++i) {
    // The read wraps round: starting at the last page, it continues with page 0.
    const auto& p = pages_[static_cast<std::size_t>((page + i) % kPages)];
    a.data.insert(a.data.end(), p.begin(), p.end());
  }
  return a;
}

ContactlessModel::Answer ContactlessModel::WritePage(int page, const std::uint8_t* bytes) {
  if (!Reachable()) return Refusal(kErrNoCard);
  if (family_ != Family::Ultralight) return Refusal(kErrWrongCard);
  // The first two pages hold the UID and stay read-only to the host; SetPage can still change
  // them.
  if (page < 2 || page >= kPages) return Refusal(kErrBadBlock);
  std::memcpy(pages_[static_cast<std::size_t>(page)].data(), bytes, kPageSize);
  return Answer{};
}

}  // namespace sim
