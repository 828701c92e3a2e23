// The loopback wire between the test-only wintun.dll and the system-program
// stand-ins in a Wine prefix (Windows side) and tools' wine-tun-relay (Linux
// side, in the same network namespace). All integers are little-endian.
//
// A connection opens with one kind byte:
//   'A' adapter: u32 name length, the adapter name (UTF-8). Answer: u32
//       interface index (0: failed), u32 errno. Then packets both ways, each
//       a u32 length and the packet, until either end closes; the device
//       goes with the connection.
//   'C' command: u32 argument count, then each argument as u32 length and
//       bytes (UTF-8); the first names the program (route, netsh or
//       powershell). Answer: frames of one tag byte and a u32 length, tag 1
//       standard output, tag 2 standard error (the bytes follow), tag 0 the
//       exit status in the length field, last.
//
// The port is in a file beside the Windows programs (kPortFile), one decimal
// number.
#pragma once

#include <cstdint>

namespace winetun {

inline constexpr char kAdapter = 'A';
inline constexpr char kCommand = 'C';
inline constexpr uint8_t kTagStatus = 0;
inline constexpr uint8_t kTagStdout = 1;
inline constexpr uint8_t kTagStderr = 2;
inline constexpr uint32_t kMaxPacket = 0xFFFF;
inline constexpr uint32_t kMaxArgs = 256;
inline constexpr uint32_t kMaxArg = 65536;
inline constexpr const char* kPortFileName = "vantel-tun-relay.port";

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace winetun
