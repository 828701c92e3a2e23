// The control pipe from a Windows client, for the data-path tests under Wine:
//
//   wine_pipe_lines.exe [--send LINE] --until TEXT [--timeout SECONDS]
//
// Opens the pipe, prints its first line, sends LINE (if given) over a second
// connection as the app would, then prints every line that arrives until one
// contains TEXT (exit 0). Exit 1 when the pipe ends or the time runs out
// first (default 60 s), 2 when the pipe cannot be opened.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <cstdlib>

#include "tests/windows/pipe_client.h"

int main(int argc, char** argv) {
  std::string send, until;
  int timeout = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--send") send = argv[i + 1];
    else if (k == "--until") until = argv[i + 1];
    else if (k == "--timeout") timeout = std::atoi(argv[i + 1]);
  }
  if (until.empty() || timeout <= 0) {
    std::fprintf(stderr, "usage: wine_pipe_lines.exe [--send LINE] --until TEXT [--timeout SECONDS]\n");
    return 2;
  }
  wintest::PipeClient events;
  if (!events.ok()) {
    std::fprintf(stderr, "cannot open the pipe (%lu)\n", events.openError());
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  };
  auto line = events.ReadLine(left());
  if (!line) {
    std::fprintf(stderr, "no first line\n");
    return 1;
  }
  std::printf("%s\n", line->c_str());
  std::fflush(stdout);
  if (line->find(until) != std::string::npos && send.empty()) return 0;
  if (!send.empty()) {
    wintest::PipeClient cmd;
    if (!cmd.ok() || !cmd.Send(send + "\n")) {
      std::fprintf(stderr, "cannot send the command\n");
      return 2;
    }
  }
  while (left().count() > 0) {
    line = events.ReadLine(left());
    if (!line) {
      if (left().count() <= 0) break;
      std::fprintf(stderr, "the pipe ended before a line with %s\n", until.c_str());
      return 1;
    }
    std::printf("%s\n", line->c_str());
    std::fflush(stdout);
    if (line->find(until) != std::string::npos) return 0;
  }
  std::fprintf(stderr, "no line with %s within %d s\n", until.c_str(), timeout);
  return 1;
}
