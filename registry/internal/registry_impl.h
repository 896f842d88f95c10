// The insides of DeviceRegistry: a record as it is stored, the records with
// their orderings, and how a transaction undoes a change. Only the registry
// itself uses them.
//
// Thread safety: none of their own; the registry touches them only under its
// lock (see registry.h).
#ifndef AUTHSYNC_REGISTRY_INTERNAL_REGISTRY_IMPL_H_
#define AUTHSYNC_REGISTRY_INTERNAL_REGISTRY_IMPL_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/clock.h"
#include "registry/device.h"

namespace authsync {
namespace registry_internal {

// One record: its key and texts packed in one allocation, the flags and
// the expiry. The key is the Mac's bytes as given; the texts are stored
// valid UTF-8, the Mac text apart from the key only when the two differ.
// Records stay at one address for life, so the orderings hold pointers to
// them.
class Slot {
 public:
  Slot(const Device& device, std::chrono::sys_seconds expired_at, Time expiry);
  std::string_view key() const { return field(0); }
  std::string_view name() const { return field(1); }
  // The stored Mac text.
  std::string_view mac() const;
  void decodeInto(Device& device) const;
  // Whether the texts of `device` other than its Mac are those stored here.
  bool sameTexts(const Device& device) const;
  // Exchanges everything but the address with `other`.
  void swapContents(Slot& other);

  std::chrono::sys_seconds expired_at;  // ExpiredAt, read
  Time expiry;
  bool auth;
  bool online;

 private:
  std::string_view field(int index) const;

  // Six uint32 lengths, then the bytes of the key, Name, IP, Password,
  // ExpiredAt and, when it differs from the key, the Mac text.
  std::unique_ptr<char[]> texts_;
};
using SlotPtr = std::unique_ptr<Slot>;

struct MacHash {
  using is_transparent = void;
  size_t operator()(std::string_view mac) const;
  size_t operator()(const SlotPtr& slot) const { return (*this)(slot->key()); }
};
struct MacEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return macOf(a) == macOf(b);
  }
  static std::string_view macOf(std::string_view mac) { return mac; }
  static std::string_view macOf(const SlotPtr& slot) { return slot->key(); }
};
struct KeyOrder {
  using is_transparent = void;
  bool operator()(const Slot* a, const Slot* b) const {
    return a->key() < b->key();
  }
  bool operator()(const Slot* a, std::string_view key) const {
    return a->key() < key;
  }
  bool operator()(std::string_view key, const Slot* b) const {
    return key < b->key();
  }
};
struct NameOrder {
  using is_transparent = void;
  bool operator()(const Slot* a, const Slot* b) const;
  bool operator()(const Slot* a, std::string_view name) const;
  bool operator()(std::string_view name, const Slot* b) const;
};

// The records with their orderings. Moved whole into the undo log by a
// clear, so that a rollback can move it back.
struct Store {
  std::unordered_set<SlotPtr, MacHash, MacEqual> records;
  std::set<const Slot*, KeyOrder> by_key;
  std::set<const Slot*, NameOrder> by_name;
  // By the whole second of the expiry instant, which for an account
  // expiring in the future is its ExpiredAt and stays put across puts.
  std::set<std::pair<std::chrono::sys_seconds, const Slot*>> by_expiry;
};

// How to undo one change. Undone in reverse order, the changes give every
// record back at the address it had before each change, so an entry may
// point at a record that a later change of the transaction replaced.
// Changes after a clear need no entry, since undoing the clear discards
// them.
struct Undo {
  // A clear: the store as it was.
  std::unique_ptr<Store> cleared;
  // A put under a key that had no record: that key.
  std::string key;
  // A delete, or a put that replaced a record: the record taken out. A put
  // that changed `changed` whole: the contents it had.
  SlotPtr previous;
  // A put that changed this record where it stands: its flags and expiry
  // before (below) when `previous` is null, else all of it.
  Slot* changed = nullptr;
  Time expiry{};
  bool auth = false;
  bool online = false;
};

// An ordering made by DeviceRegistry::createIndex().
enum class Field { kMac, kAuth, kOnline, kName };
struct Index {
  std::string name;
  Field field;
};

}  // namespace registry_internal
}  // namespace authsync

#endif  // AUTHSYNC_REGISTRY_INTERNAL_REGISTRY_IMPL_H_
