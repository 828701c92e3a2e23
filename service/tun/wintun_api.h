// The wintun driver library's function table, as the adapter calls it.
// Strings are UTF-16. Failures are reported through the thread's last
// system error (GetLastError on Windows, errno with our Linux shim).
#pragma once

#include <cstdint>

extern "C" {

typedef struct WintunAdapterTag* WintunAdapterHandle;
typedef struct WintunSessionTag* WintunSessionHandle;

struct WintunGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

enum WintunLogLevel { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogErr = 2 };

typedef void (*WintunLoggerCallback)(WintunLogLevel level, uint64_t timestamp, const char16_t* message);

typedef WintunAdapterHandle (*WintunCreateAdapterFunc)(const char16_t* name, const char16_t* tunnelType,
                                                       const WintunGuid* requestedId);
typedef void (*WintunCloseAdapterFunc)(WintunAdapterHandle adapter);
typedef WintunSessionHandle (*WintunStartSessionFunc)(WintunAdapterHandle adapter, uint32_t capacity);
typedef void (*WintunEndSessionFunc)(WintunSessionHandle session);
typedef void* (*WintunGetReadWaitEventFunc)(WintunSessionHandle session);
typedef uint8_t* (*WintunReceivePacketFunc)(WintunSessionHandle session, uint32_t* packetSize);
typedef void (*WintunReleaseReceivePacketFunc)(WintunSessionHandle session, const uint8_t* packet);
typedef uint8_t* (*WintunAllocateSendPacketFunc)(WintunSessionHandle session, uint32_t packetSize);
typedef void (*WintunSendPacketFunc)(WintunSessionHandle session, const uint8_t* packet);
typedef void (*WintunSetLoggerFunc)(WintunLoggerCallback callback);
// The adapter's LUID, the system's 64-bit identifier of its interface.
typedef void (*WintunGetAdapterLUIDFunc)(WintunAdapterHandle adapter, uint64_t* luid);

}  // extern "C"

namespace tun {

// The driver's last-error codes the adapter acts on.
inline constexpr uint32_t kErrorHandleEOF = 38;     // the session is ending
inline constexpr uint32_t kErrorNoMoreItems = 259;  // the ring is empty

struct WintunFunctions {
  WintunCreateAdapterFunc CreateAdapter = nullptr;
  WintunCloseAdapterFunc CloseAdapter = nullptr;
  WintunStartSessionFunc StartSession = nullptr;
  WintunEndSessionFunc EndSession = nullptr;
  WintunGetReadWaitEventFunc GetReadWaitEvent = nullptr;
  WintunReceivePacketFunc ReceivePacket = nullptr;
  WintunReleaseReceivePacketFunc ReleaseReceivePacket = nullptr;
  WintunAllocateSendPacketFunc AllocateSendPacket = nullptr;
  WintunSendPacketFunc SendPacket = nullptr;
  WintunSetLoggerFunc SetLogger = nullptr;
  WintunGetAdapterLUIDFunc GetAdapterLUID = nullptr;
};

}  // namespace tun
