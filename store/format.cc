/*
 * Checks a header's signature and judges L, N and T in two stages, the range of each and then the
 * record sizes they give, answering with a list of faults.
 */
#include "store/format.h"

#include <cstring>

#include "platform/strings.h"

namespace orrelin {

bool HasSignature(const unsigned char* header) {
  return std::memcmp(header + kSignatureOffset, kSignature, sizeof kSignature) == 0;
}

std::vector<ParameterFault> CheckParameters(int32_t l, int32_t n, int32_t t) {
  std::vector<ParameterFault> faults;
  const struct {
    int32_t offset;
    const char* name;
    int32_t value;
  } parameters[] = {{kStringLengthOffset, "string length", l},
                    {kNodeStringsOffset, "node strings", n},
                    {kTransitionStringsOffset, "transition strings", t}};
  for (const auto& p : parameters) {
    if (p.value < 1 || p.value > kMaxParameter) {
      faults.push_back({ParameterFault::kOutOfRange, p.offset,
                        Format("the %s %d is out of range (1 to %d)", {p.name, p.value, kMaxParameter})});
    }
  }
  if (!faults.empty()) return faults;
  // Of multiplies in 32 bits: at 4096 each, a node takes 4096 * 4100 + 13 = 16793613 bytes, which
  // fits.
  const RecordSizes sizes = RecordSizes::Of(l, n, t);
  // A milestone record is 9 bytes smaller than a node, so the node's test covers it.
  if (sizes.node > kMaxRecordSize || sizes.block > kMaxRecordSize) {
    faults.push_back({ParameterFault::kRecordsTooLarge, kStringLengthOffset, {}});
  }
  return faults;
}

}  // namespace orrelin
