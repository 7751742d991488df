// The children of a wide root and the orders in which a test adds them:
// from one end, from the other, scattered, and high first, then low, each
// of which splits the root's blocks and grows its chain differently.
#pragma once

#include <string>

namespace orrelin {

// The token of child i, in the order of i for up to 10000 children.
inline std::string WideRootChild(int i) {
  std::string digits = std::to_string(10000 + i);
  return "w" + digits.substr(1);
}

struct ChildOrder {
  const char* name;
  int (*child)(int i, int children);  // the child added i-th
};

inline constexpr ChildOrder kChildOrders[] = {
    {"ascending", [](int i, int) { return i; }},
    {"descending", [](int i, int children) { return children - 1 - i; }},
    {"scattered", [](int i, int children) { return i * 7919 % children; }},
    {"high, then low", [](int i, int children) { return i < children / 2 ? children / 2 + i : children - 1 - i; }},
};

}  // namespace orrelin
