// File contents in test messages: line ends and zero bytes made visible, long ones cut.
#pragma once

#include <string>

namespace tarvolin::testing {

inline std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out.size() > 60 ? out.substr(0, 60) + "..." : out;
}

}  // namespace tarvolin::testing
