// The control records of the pipe between the app and the service: the
// command a client sends and the event the service answers or broadcasts,
// one compact JSON object per line.
//
// Writing is byte-exact and fixed: keys in field order, empty fields left
// out (except "type" and "event"), and '<', '>', '&' written as \u003c,
// \u003e, \u0026. Reading is forgiving in the usual JSON-decoder way: keys
// match without regard to letter case, the last of repeated keys wins,
// unknown keys are ignored, null leaves a field empty, and the line "null"
// is an empty record. Anything that is not exactly one JSON value, or whose
// values have the wrong kind, is an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ipc {

// The three vocabularies are plain texts, compared exactly (letter case
// included): a client's "Connect" is not a command the service knows.
using CmdType = std::string;
using EventType = std::string;
using State = std::string;

inline constexpr std::string_view CmdConnect = "connect";
inline constexpr std::string_view CmdDisconnect = "disconnect";
inline constexpr std::string_view CmdStatus = "status";

inline constexpr std::string_view EventState = "state";
inline constexpr std::string_view EventStatus = "status";
inline constexpr std::string_view EventError = "error";

inline constexpr std::string_view StateDisconnected = "disconnected";
inline constexpr std::string_view StateConnecting = "connecting";
inline constexpr std::string_view StateConnected = "connected";

// Client to service. JSON keys: "type", "voucherJwt", "serverEndpoint",
// "serverPubKey", "jwt", "id".
struct Command {
  ipc::CmdType Type;
  std::string VoucherJWT;
  std::string ServerEndpoint;
  std::string ServerPubKey;
  std::string JWT;  // carried, read by no command
  std::string ID;   // carried, read by no command

  friend bool operator==(const Command&, const Command&) = default;
};

// Service to client. JSON keys: "event", "state", "server", "voucher",
// "sessionId", "message".
struct Event {
  ipc::EventType Event;
  ipc::State State;
  std::string Server;
  std::string Voucher;  // never filled by the service
  std::string SessionID;
  std::string Message;

  friend bool operator==(const ipc::Event&, const ipc::Event&) = default;
};

// The longest line a reader accepts, a carriage return before the line
// feed included, the line feed not.
inline constexpr size_t MaxLineLen = 65535;

// The compact JSON text of a record, without the line feed. Text that is
// not valid UTF-8 is written with U+FFFD in place of each bad byte, so the
// line is always valid JSON.
std::string EncodeCommand(const Command& c);
std::string EncodeEvent(const ipc::Event& e);

// Reads one line (without its line feed; a trailing carriage return is the
// caller's to drop). The error text says what was wrong and is fit for a
// log line.
base::Result<Command> DecodeCommand(std::string_view line);
base::Result<ipc::Event> DecodeEvent(std::string_view line);

}  // namespace ipc
