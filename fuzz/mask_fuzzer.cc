// Fuzzes the masking of logged member values (json::maskMemberValues)
// against the reader it serves. For any bytes: once masked, every value the
// reader finds for "password", in any object it reaches through lookups and
// each value of, is the mask; and the values it found before are replaced
// where they stood, with nothing else changed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "fuzz/check.h"

namespace authsync {
namespace {

using json::Kind;
using json::Value;

constexpr std::string_view kKey = "password";
constexpr std::string_view kMask = R"("***")";
// Below the masking's own depth bound, which masks deeper containers whole.
constexpr int kMaxDepth = 48;

// A value the reader found for the key, by offsets into the text.
struct Found {
  size_t begin;
  size_t end;
};

struct Walk {
  std::string_view doc;
  // The values found in the widest views: member values as get() finds
  // them, array elements and values of members without a string key as
  // forEach() gives them.
  std::vector<Found> wide;
  // The values found in views cut shorter: the values of keyed members as
  // forEach() on an object gives them, and all below those.
  std::vector<Found> narrow;
  int visits_left = 4000;
  bool whole = true;  // every view was visited

  Found at(const Value& v) const {
    const std::string_view raw = v.raw();
    const auto begin = static_cast<size_t>(raw.data() - doc.data());
    return {begin, begin + raw.size()};
  }
};

bool sameValue(const Value& a, const Value& b) {
  return a.kind() == b.kind() && a.raw().data() == b.raw().data() &&
         a.raw().size() == b.raw().size();
}

// Visits every object the reader reaches from `v`, in each view it has.
void walk(Walk& w, const Value& v, int depth, bool wide) {
  if (v.kind() != Kind::kObject && v.kind() != Kind::kArray) return;
  if (w.visits_left-- <= 0 || depth > kMaxDepth) {
    w.whole = false;
    return;
  }
  if (v.kind() == Kind::kArray) {
    v.forEach([&](Value element) { walk(w, element, depth + 1, wide); });
    return;
  }
  // A lookup finds the first member of the key.
  const Value first = v.get(kKey);
  bool seen = false;
  std::vector<const char*> keyed;
  v.forEachMember([&](std::string_view name, Value value) {
    if (value.present()) keyed.push_back(value.raw().data());
    if (name != kKey) {
      walk(w, value, depth + 1, wide);
      return;
    }
    if (!seen) FUZZ_CHECK(sameValue(value, first));
    seen = true;
    if (value.present()) (wide ? w.wide : w.narrow).push_back(w.at(value));
  });
  if (!seen) FUZZ_CHECK(!first.present());
  // Each value of the object: cut short where a lookup also finds it, the
  // only view there is of a member whose key is not a string.
  v.forEach([&](Value value) {
    const bool looked_up = std::find(keyed.begin(), keyed.end(),
                                     value.raw().data()) != keyed.end();
    walk(w, value, depth + 1, wide && !looked_up);
  });
}

Walk walkText(std::string_view doc) {
  Walk w{.doc = doc};
  walk(w, Value::parse(doc), 0, true);
  return w;
}

std::string_view textOf(std::string_view doc, const Found& f) {
  return doc.substr(f.begin, f.end - f.begin);
}

// The found values that are not the mask yet, in text order.
std::vector<Found> unmasked(const Walk& w) {
  std::vector<Found> out;
  for (const Found& f : w.wide) {
    if (textOf(w.doc, f) != kMask) out.push_back(f);
  }
  std::sort(out.begin(), out.end(),
            [](const Found& a, const Found& b) { return a.begin < b.begin; });
  return out;
}

// `doc` with each of `found` (in text order) replaced by the mask; a value
// found inside another goes with it.
std::string replaced(std::string_view doc, const std::vector<Found>& found) {
  std::string out;
  size_t at = 0;
  for (const Found& f : found) {
    if (f.begin < at) {
      at = std::max(at, f.end);
      continue;
    }
    out.append(doc.substr(at, f.begin - at));
    out.append(kMask);
    at = f.end;
  }
  out.append(doc.substr(at));
  return out;
}

int testOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const Walk before = walkText(doc);
  // A view cut short sees no value that the widest views do not hold: that
  // is why masking those is enough.
  for (const Found& f : before.narrow) {
    FUZZ_CHECK(std::any_of(before.wide.begin(), before.wide.end(),
                           [&](const Found& wide) {
                             return wide.begin <= f.begin && f.end <= wide.end;
                           }));
  }

  const std::string masked = json::maskMemberValues(doc, kKey, kMask);

  // Whatever the reader finds for the key now, in any view, is the mask.
  const Walk after = walkText(masked);
  for (const auto* found : {&after.wide, &after.narrow}) {
    for (const Found& f : *found) FUZZ_CHECK(textOf(masked, f) == kMask);
  }

  // The values found before are replaced where they stood. When that alone
  // settles it, nothing else changes; when masking shows the reader values
  // it did not reach before, the text is the same up to the first of them.
  if (!before.whole) return 0;
  const std::vector<Found> first_round = unmasked(before);
  const std::string once = replaced(doc, first_round);
  const Walk again = walkText(once);
  if (!again.whole) return 0;
  const std::vector<Found> shown = unmasked(again);
  if (shown.empty()) {
    FUZZ_CHECK(masked == once);
  } else if (masked != kMask) {
    const auto differ =
        std::mismatch(masked.begin(), masked.end(), once.begin(), once.end());
    FUZZ_CHECK(static_cast<size_t>(differ.second - once.begin()) >=
               shown.front().begin);
  }
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
